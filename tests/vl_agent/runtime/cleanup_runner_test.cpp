#include "vl_agent/runtime/cleanup_runner.hpp"

#include <gtest/gtest.h>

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

// A clean-up that hangs holds only its own thread: after the bound the ones behind it run on
// a fresh thread while it still hangs, and it counts as stuck until it returns.
TEST(CleanupRunner, OneThatHangsIsLeftToItsThreadAndTheRestMoveOn) {
  CleanupRunner cleanups(scaled());
  vl_test::Gate gate;
  std::thread::id hung_on;
  const std::size_t stuck_before = StuckThreads::running();
  cleanups.post([&] {
    hung_on = std::this_thread::get_id();
    gate.pass();
  });
  gate.wait_entered();
  std::promise<std::thread::id> behind;
  auto ran = behind.get_future();
  cleanups.post([&] { behind.set_value(std::this_thread::get_id()); });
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
