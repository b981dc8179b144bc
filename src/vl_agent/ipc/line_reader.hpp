// Reads the local channel's request lines from a descriptor (standard input). A line that
// is not valid UTF-8, or a failed read, ends the input like the end of the stream; a line
// longer than the limit is skipped whole, so that a runaway front end cannot exhaust memory.
// One thread: the channel's main thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace vl_agent::ipc {

// Longest request line kept; requests are small, pasted certificate chains the largest.
inline constexpr std::size_t kMaxLineBytes = 1024 * 1024;

class LineReader {
 public:
  explicit LineReader(int fd, std::size_t max_line = kMaxLineBytes) : fd_(fd), max_line_(max_line) {}

  struct Line {
    std::string text;       // without "\n" and without a "\r" before it
    bool too_long = false;  // skipped: `text` is empty
  };

  // The next line, or none once the input has ended. A last line without "\n" counts.
  std::optional<Line> next();

 private:
  bool fill();

  int fd_;
  std::size_t max_line_;
  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no "\n"
  bool skipping_ = false;    // inside a line that is too long
  bool ended_ = false;
};

}  // namespace vl_agent::ipc
