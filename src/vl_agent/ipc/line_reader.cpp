#include "vl_agent/ipc/line_reader.hpp"

#include <unistd.h>

#include <cerrno>

#include "vl_protocol/utf8.hpp"

namespace vl_agent::ipc {

namespace {
constexpr std::size_t kChunk = 64 * 1024;
}

bool LineReader::fill() {
  if (ended_) return false;
  char chunk[kChunk];
  while (true) {
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
}

std::optional<LineReader::Line> LineReader::next() {
  while (true) {
    const auto nl = buffer_.find('\n', scanned_);
    if (nl == std::string::npos) {
      scanned_ = buffer_.size();
      if (scanned_ > max_line_) {
        // Keep nothing of a runaway line; the rest of it is dropped as it arrives.
        skipping_ = true;
        buffer_.clear();
        scanned_ = 0;
      }
      if (fill()) continue;
      if (skipping_ || buffer_.empty()) return std::nullopt;
      // The last line, without a line end.
      Line last{std::move(buffer_), false};
      buffer_.clear();
      scanned_ = 0;
      if (!last.text.empty() && last.text.back() == '\r') last.text.pop_back();
      if (!vl_protocol::utf8::is_valid(last.text)) return std::nullopt;
      return last;
    }
    std::string text = buffer_.substr(0, nl);
    buffer_.erase(0, nl + 1);
    scanned_ = 0;
    if (skipping_) {
      skipping_ = false;
      return Line{{}, true};
    }
    if (text.size() > max_line_) return Line{{}, true};
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (!vl_protocol::utf8::is_valid(text)) {
      ended_ = true;
      buffer_.clear();
      return std::nullopt;
    }
    return Line{std::move(text), false};
  }
}

}  // namespace vl_agent::ipc
