/*
 * Lets several threads emit events to one stream, then reads it back to show that each line is
 * whole and each thread's lines keep their order. The text of an event carries its thread and
 * index for that check.
 */
#include "vl_agent/ipc/output.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vl_protocol/json.hpp"

namespace vl_agent::ipc {
namespace {

std::string contents(std::FILE* f) {
  std::string out;
  // C requires a reposition or a flush between writing and reading a stream; this does it and
  // returns to the start.
  std::rewind(f);
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

TEST(IpcOutput, LinesFromManyThreadsArriveWhole) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::tmpfile(), &std::fclose);
  ASSERT_NE(file, nullptr);
  // A small buffer makes a line that is not written under the lock split between writes.
  std::setvbuf(file.get(), nullptr, _IOFBF, 64);
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  const std::string long_text(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i)
        emit_to(file.get(), events::Activity{std::to_string(t) + ":" + std::to_string(i) + ":" + long_text});
    });
  }
  for (auto& th : threads) th.join();

  std::istringstream lines(contents(file.get()));
  std::map<int, int> next;  // each thread's lines in its own order
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    auto v = vl_protocol::json::parse(line);
    ASSERT_TRUE(v) << line.substr(0, 80);
    const std::string& text = v->find("text")->text;
    // stoi stops at the colon: "2:17:xxx" gives thread 2, and the part after the first colon gives
    // index 17.
    const int thread = std::stoi(text);
    const int index = std::stoi(text.substr(text.find(':') + 1));
    EXPECT_EQ(index, next[thread]++);
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace vl_agent::ipc
