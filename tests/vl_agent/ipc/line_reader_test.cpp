#include "vl_agent/ipc/line_reader.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace vl_agent::ipc {
namespace {

// Every line the reader yields for `input` ("<skipped>" for an over-long one).
std::vector<std::string> lines_of(const std::string& input, std::size_t max_line) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);
  LineReader reader(fds[0], max_line);
  std::vector<std::string> out;
  while (auto line = reader.next()) out.push_back(line->too_long ? "<skipped>" : line->text);
  ::close(fds[0]);
  return out;
}

TEST(IpcLineReader, SplitsLinesAndEndsOnInvalidText) {
  struct Row {
    std::string input;
    std::vector<std::string> lines;
  };
  const Row table[] = {
      {"", {}},
      {"a\n\nb\r\n", {"a", "", "b"}},
      {"last without end", {"last without end"}},
      {"one\n" + std::string(40, 'x') + "\ntwo\n", {"one", "<skipped>", "two"}},
      {std::string(40, 'x'), {}},  // an over-long last line is dropped
      {"ok\n\xff\xfe\nnever\n", {"ok"}},
      {"ok\n\xc3", {"ok"}},
      {"\xe2\x82\xac euro\n", {"\xe2\x82\xac euro"}},
  };
  for (const auto& row : table) EXPECT_EQ(lines_of(row.input, 16), row.lines) << row.input;
}

}  // namespace
}  // namespace vl_agent::ipc
