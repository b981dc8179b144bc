// Reads the local channel's request lines from a descriptor (standard input). A line that
// is not valid UTF-8, or a failed read, ends the input like the end of the stream; a line
// longer than the limit is skipped whole, so that a runaway front end cannot exhaust memory.
// Lines may carry passwords: what the reader has read is wiped from its storage as soon as
// it is handed on or dropped. One thread: the channel's main thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vl_agent/state/wipe.hpp"

namespace vl_agent::ipc {

// Longest request line kept; requests are small, pasted certificate chains the largest.
inline constexpr std::size_t kMaxLineBytes = 1024 * 1024;

class LineReader {
 public:
  explicit LineReader(int fd, std::size_t max_line = kMaxLineBytes);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  struct Line {
    secret::Wiped text;     // without "\n" and without a "\r" before it
    bool too_long = false;  // skipped: `text` is empty
  };

  // The next line, or none once the input has ended. A last line without "\n" counts.
  std::optional<Line> next();

  // Tests only: every byte of the reader's storage, spare room included.
  std::vector<std::string_view> storage_for_test() const {
    return {{buffer_.data(), buffer_.capacity()}, {chunk_.data(), chunk_.size()}};
  }

 private:
  bool fill();
  // Adds read bytes, growing the buffer so that no copy of them is freed unwiped.
  void append(const char* bytes, std::size_t n);
  // Removes the first `n` bytes and wipes the room they leave.
  void drop_front(std::size_t n);
  void clear();

  int fd_;
  std::size_t max_line_;
  std::vector<char> chunk_;  // one read
  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no "\n"
  bool skipping_ = false;    // inside a line that is too long
  bool ended_ = false;
};

}  // namespace vl_agent::ipc
