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
  while (auto line = reader.next()) out.push_back(line->too_long ? std::string("<skipped>") : line->text);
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

// Passwords typed into the front end come in on these lines: once the reader has handed a
// line on or dropped it, no byte of it stays in the reader. 'Z' stands for the password's
// bytes and appears nowhere else.
TEST(IpcLineReader, KeepsNoByteOfALineItHasHandedOnOrDropped) {
  const std::string secret(40, 'Z');
  struct Row {
    const char* name;
    std::string input;
    std::size_t max_line;
    std::size_t lines_taken;
    std::string kept;  // what the reader still holds of the next line
  };
  const Row table[] = {
      {"a line", R"({"password":")" + secret + "\"}\n{\"type\":\"status\"}", kMaxLineBytes, 1, "status"},
      {"the last line, without an end", "{\"a\":1}\n{\"password\":\"" + secret + "\"}", kMaxLineBytes, 2, ""},
      {"a line that is too long", secret + "\nnext-line", 16, 1, "next-line"},
      {"a line before text that is no UTF-8", secret + "\n\xff\n", kMaxLineBytes, 2, ""},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], row.input.data(), row.input.size()), static_cast<ssize_t>(row.input.size()));
    ::close(fds[1]);
    LineReader reader(fds[0], row.max_line);
    for (std::size_t i = 0; i < row.lines_taken; ++i) {
      auto line = reader.next();
      if (line) secret::wipe(line->text);  // as the channel does once it served the line
    }
    std::string storage;
    for (const auto part : reader.storage_for_test()) storage.append(part);
    EXPECT_EQ(storage.find('Z'), std::string::npos);
    if (!row.kept.empty()) {
      EXPECT_NE(storage.find(row.kept), std::string::npos) << "the reader's storage is seen";
    }
    ::close(fds[0]);
  }
}

}  // namespace
}  // namespace vl_agent::ipc
