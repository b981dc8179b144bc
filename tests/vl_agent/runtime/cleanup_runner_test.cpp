#include "vl_agent/runtime/cleanup_runner.hpp"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/gate.hpp"
#include "vl_agent/runtime/work_watch.hpp"

namespace vl_agent::runtime {
namespace {

using namespace std::chrono_literals;

constexpr auto kStall = 200ms;

CleanupRunner::Options scaled() {
  CleanupRunner::Options options;
  options.stall = kStall;
  return options;
}

// A clean-up that hangs holds only its own thread: the ones of other file systems run on
// threads of their own, and after the bound it is left to its thread, counted as stuck until
// it returns.
TEST(CleanupRunner, OneThatHangsIsLeftToItsThreadAndTheRestMoveOn) {
  CleanupRunner cleanups(scaled());
  vl_test::Gate gate;
  std::thread::id hung_on;
  const std::size_t stuck_before = StuckThreads::running();
  cleanups.post(
      [&] {
        hung_on = std::this_thread::get_id();
        gate.pass();
      },
      {FileSystemId{makedev(0, 9104), {}}, {}});
  gate.wait_entered();
  std::promise<std::thread::id> behind;
  auto ran = behind.get_future();
  cleanups.post([&] { behind.set_value(std::this_thread::get_id()); },
                {FileSystemId{makedev(0, 9105), {}}, {}});
  ASSERT_EQ(ran.wait_for(20 * kStall), std::future_status::ready) << "held behind the hung clean-up";
  EXPECT_NE(ran.get(), hung_on);
  EXPECT_TRUE(cleanups.wait_idle(10s));
  EXPECT_EQ(StuckThreads::running(), stuck_before + 1);

  gate.release();
  for (int i = 0; i < 10'000 && StuckThreads::running() > stuck_before; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(StuckThreads::running(), stuck_before);
}

// A clean-up that keeps moving is never given up, however long it takes: the next one runs
// after it, on the same thread.
TEST(CleanupRunner, OneThatKeepsMovingIsWaitedFor) {
  CleanupRunner cleanups(scaled());
  const std::size_t stuck_before = StuckThreads::running();
  std::vector<std::thread::id> threads;
  std::mutex mutex;
  const auto record = [&] {
    std::lock_guard lock(mutex);
    threads.push_back(std::this_thread::get_id());
  };
  cleanups.post([&] {
    record();
    for (int i = 0; i < 12; ++i) {
      std::this_thread::sleep_for(kStall / 4);
      watched::tick();
    }
  });
  cleanups.post(record);
  ASSERT_TRUE(cleanups.wait_idle(20s));
  EXPECT_EQ(StuckThreads::running(), stuck_before);
  std::lock_guard lock(mutex);
  ASSERT_EQ(threads.size(), 2u);
  EXPECT_EQ(threads[0], threads[1]);
}

// Whether `ran` is set within `limit`.
bool within(const std::atomic<bool>& ran, std::chrono::milliseconds limit) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (ran.load()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return ran.load();
}

// Clean-ups on other file systems never wait behind one that hangs, not even for the bound;
// those on its own file system wait for it, and are not run beside it.
TEST(CleanupRunner, AHangingCleanUpHoldsOnlyItsOwnFileSystem) {
  CleanupRunner::Options options;
  options.stall = 60s;  // longer than the test: only another lane can run the others
  CleanupRunner cleanups(options);
  const FileSystemId hung{makedev(0, 9101), {}};
  const FileSystemId healthy{makedev(0, 9102), {}};
  vl_test::Gate gate;
  cleanups.post([&] { gate.pass(); }, {hung, {}});
  gate.wait_entered();
  std::atomic<bool> elsewhere{false};
  std::atomic<bool> behind{false};
  cleanups.post([&] { behind = true; }, {hung, {}});
  cleanups.post([&] { elsewhere = true; }, {healthy, {}});
  EXPECT_TRUE(within(elsewhere, 10s)) << "held behind a clean-up on another file system";
  EXPECT_FALSE(behind.load()) << "run beside the one that hangs on its file system";
  gate.release();
  EXPECT_TRUE(within(behind, 10s));
  EXPECT_TRUE(cleanups.wait_idle(10s));
}

// A clean-up abandoned for its bound counts among the stuck threads of the one it cleans up
// for, marks its file system once still for the file work bound, and holds the clean-ups
// behind it on that file system until it returns.
TEST(CleanupRunner, AnAbandonedCleanUpCountsForItsOwnerAndMarksItsFileSystem) {
  CleanupRunner::Options options = scaled();
  options.mark_stall = 2 * kStall;
  CleanupRunner cleanups(options);
  const FileSystemId fs{makedev(0, 9103), "share"};
  const auto owner = StuckThreads::new_share();
  vl_test::Gate gate;
  std::atomic<bool> behind{false};
  cleanups.post([&] { gate.pass(); }, {fs, owner});
  gate.wait_entered();
  cleanups.post([&] { behind = true; }, {fs, owner});
  EXPECT_TRUE(cleanups.wait_idle(10s)) << "idle once the rest waits behind the abandoned one";
  EXPECT_EQ(StuckThreads::running(owner), 1u);
  for (int i = 0; i < 10'000 && !StuckThreads::hung(fs); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(StuckThreads::hung(fs));
  EXPECT_FALSE(behind.load());
  gate.release();
  EXPECT_TRUE(within(behind, 10s));
  EXPECT_TRUE(cleanups.wait_idle(10s));
  for (int i = 0; i < 10'000 && StuckThreads::running(owner) > 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(StuckThreads::running(owner), 0u);
  EXPECT_FALSE(StuckThreads::hung(fs));
}

// What cleaned_up_elsewhere holds is destroyed on a clean-up thread, not where the last owner
// let go.
TEST(CleanupRunner, TheLastOwnerLetsGoWithoutRunningTheCleanUp) {
  struct Tracked {
    explicit Tracked(std::shared_ptr<std::promise<std::thread::id>> d) : destroyed(std::move(d)) {}
    Tracked(Tracked&& other) noexcept : destroyed(std::move(other.destroyed)) {}
    ~Tracked() {
      if (destroyed) destroyed->set_value(std::this_thread::get_id());
    }
    std::shared_ptr<std::promise<std::thread::id>> destroyed;
  };
  auto destroyed = std::make_shared<std::promise<std::thread::id>>();
  auto on = destroyed->get_future();
  cleaned_up_elsewhere(Tracked(destroyed)).reset();
  ASSERT_EQ(on.wait_for(10s), std::future_status::ready);
  EXPECT_NE(on.get(), std::this_thread::get_id());
}

}  // namespace
}  // namespace vl_agent::runtime
