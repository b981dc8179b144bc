#include "vl_agent/runtime/stuck_threads.hpp"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <chrono>
#include <memory>

namespace vl_agent::runtime {
namespace {

using namespace std::chrono_literals;

// Only let-go work that has not returned, touches a file system and has stood still for its
// bound marks that file system; threads stuck on a marked one count toward no bound but the
// backstop, in the process and in their owner's share.
TEST(StuckThreads, OnlyWorkThatStoodStillForItsBoundMarksItsFileSystem) {
  const FileSystemId fs{makedev(0, 9001), {}};
  struct Case {
    const char* name;
    bool told;
    std::chrono::milliseconds stall;
    bool returned;
    bool hung;
  };
  const Case cases[] = {
      {"still for its bound", true, 0ms, false, true},
      {"still for less than its bound", true, 3600s, false, false},
      {"returned", true, 0ms, true, false},
      {"told nothing", false, 0ms, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto owner = StuckThreads::new_share();
    const std::size_t running = StuckThreads::running();
    const std::size_t counted = StuckThreads::counted();
    auto watch = std::make_shared<WorkWatch>();
    if (c.told) watch->touching(fs);
    if (c.returned) watch->returned();
    StuckThreads::Thread thread;
    thread.let_go(owner, watch, c.stall);
    EXPECT_EQ(StuckThreads::hung(fs), c.hung);
    EXPECT_FALSE(StuckThreads::hung(FileSystemId{makedev(0, 9002), {}}));
    EXPECT_EQ(StuckThreads::running(), running + 1);
    EXPECT_EQ(StuckThreads::running(owner), 1u);
    EXPECT_EQ(StuckThreads::counted(), counted + (c.hung ? 0 : 1));
    EXPECT_EQ(StuckThreads::counted(owner), c.hung ? 0u : 1u);
    EXPECT_EQ(watched::touching(fs), !c.hung) << "a step there is answered at once";
    thread.ended();
    EXPECT_FALSE(StuckThreads::hung(fs));
    EXPECT_EQ(StuckThreads::running(owner), 0u);
  }
}

// A thread moving on a file system another's stuck work has marked counts no more than that
// one: the mark stops both from multiplying.
TEST(StuckThreads, AThreadOnAFileSystemMarkedByAnotherDoesNotCount) {
  const FileSystemId fs{makedev(0, 9003), "share"};
  const auto owner = StuckThreads::new_share();
  auto moving = std::make_shared<WorkWatch>();
  moving->touching(fs);
  StuckThreads::Thread moving_thread;
  moving_thread.let_go(owner, moving, 3600s);
  EXPECT_EQ(StuckThreads::counted(owner), 1u);
  auto still = std::make_shared<WorkWatch>();
  still->touching(fs);
  StuckThreads::Thread still_thread;
  still_thread.let_go(owner, still, 0ms);
  EXPECT_EQ(StuckThreads::counted(owner), 0u);
  EXPECT_EQ(StuckThreads::running(owner), 2u);
  EXPECT_FALSE(StuckThreads::hung(FileSystemId{fs.dev, "other share"}));
}

}  // namespace
}  // namespace vl_agent::runtime
