/*
 * Splits the bytes of a descriptor into lines. next searches the buffer for a line end and calls
 * fill for another chunk when there is none; a found line is copied out and drop_front moves the
 * rest forward. Several lines that came in one read are thus handed out one per call without
 * reading again.
 */
#include "vl_agent/ipc/line_reader.hpp"

#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "vl_agent/state/wipe.hpp"
#include "vl_protocol/utf8.hpp"

namespace vl_agent::ipc {

namespace {
// Also bounds the overshoot: the length is checked between reads, so at most the line limit plus
// one chunk is buffered.
constexpr std::size_t kChunk = 64 * 1024;
}

LineReader::LineReader(int fd, std::size_t max_line) : fd_(fd), max_line_(max_line), chunk_(kChunk) {}

LineReader::~LineReader() {
  secret::wipe(buffer_);
  OPENSSL_cleanse(chunk_.data(), chunk_.size());
}

void LineReader::append(const char* bytes, std::size_t n) {
  if (buffer_.size() + n > buffer_.capacity()) {
    // Grown by hand, so the storage it leaves is wiped before it is freed.
    std::string grown;
    // The reserve must come before the copy. With capacity 100, 90 bytes held and 20 arriving, 200
    // are reserved, so neither the copy nor the append reallocates.
    grown.reserve(std::max(buffer_.capacity() * 2, buffer_.size() + n));
    grown.assign(buffer_);
    secret::wipe(buffer_);
    buffer_.swap(grown);
  }
  buffer_.append(bytes, n);
}

void LineReader::drop_front(std::size_t n) {
  const std::size_t size = buffer_.size();
  const std::size_t rest = size - n;
  std::memmove(buffer_.data(), buffer_.data() + n, rest);
  OPENSSL_cleanse(buffer_.data() + rest, size - rest);
  buffer_.resize(rest);
}

void LineReader::clear() {
  secret::wipe(buffer_);
  scanned_ = 0;
}

bool LineReader::fill() {
  if (ended_) return false;
  while (true) {
    const ssize_t n = ::read(fd_, chunk_.data(), chunk_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    append(chunk_.data(), static_cast<std::size_t>(n));
    OPENSSL_cleanse(chunk_.data(), static_cast<std::size_t>(n));
    return true;
  }
}

std::optional<LineReader::Line> LineReader::next() {
  while (true) {
    const auto nl = buffer_.find('\n', scanned_);
    if (nl == std::string::npos) {
      // The next search starts at the new bytes, so a long line is not scanned again after every
      // read.
      scanned_ = buffer_.size();
      if (scanned_ > max_line_) {
        // Keep nothing of a runaway line; the rest of it is dropped as it arrives.
        skipping_ = true;
        clear();
      }
      if (fill()) continue;
      // A runaway line cut off by the end of input is not reported at all.
      if (skipping_ || buffer_.empty()) return std::nullopt;
      // The last line, without a line end.
      Line last;
      last.text.assign(buffer_);
      clear();
      if (!last.text.empty() && last.text.back() == '\r') last.text.pop_back();
      if (!vl_protocol::utf8::is_valid(last.text)) return std::nullopt;
      return last;
    }
    secret::Wiped text;
    text.assign(buffer_, 0, nl);
    drop_front(nl + 1);
    // The search stopped at the line end just removed, so what follows it is still unsearched.
    scanned_ = 0;
    if (skipping_) {
      skipping_ = false;
      return Line{{}, true};
    }
    // Catches a long line whose end arrived before the check above saw it. The "\r" still counts
    // here: with a limit of 10, ten characters and "\r" are too long.
    if (text.size() > max_line_) return Line{{}, true};
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (!vl_protocol::utf8::is_valid(text)) {
      // Later calls find an empty buffer and fill refuses to read, so they return none too.
      ended_ = true;
      clear();
      return std::nullopt;
    }
    return Line{std::move(text), false};
  }
}

}  // namespace vl_agent::ipc
