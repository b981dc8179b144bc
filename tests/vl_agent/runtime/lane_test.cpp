#include "vl_agent/runtime/lane.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "support/gate.hpp"

namespace vl_agent::runtime {
namespace {

using namespace std::chrono_literals;

std::thread plain_thread(std::function<void()> body) {
  return std::thread(std::move(body));
}

// Where a job's captures were let go, and whether it ran.
struct Trace {
  std::atomic<bool> ran{false};
  std::thread::id dropped_on;
};

struct Tracked {
  std::shared_ptr<Trace> trace;
  ~Tracked() {
    if (trace) trace->dropped_on = std::this_thread::get_id();
  }
};

// A closed lane runs what was queued before it ends; an abandoned one drops it instead, on
// its own thread once its hanging job returns, and counts as stuck in its owner's share
// until then, keeping what it was given to hold.
TEST(Lane, ClosedRunsWhatIsQueuedAbandonedDropsItOnItsOwnThread) {
  for (const bool abandon : {false, true}) {
    SCOPED_TRACE(abandon ? "abandoned" : "closed");
    vl_test::Gate gate;
    std::thread::id lane_thread;
    auto lane = Lane::start("files", plain_thread);
    ASSERT_TRUE(lane);
    ASSERT_TRUE(lane->post([&] {
      lane_thread = std::this_thread::get_id();
      gate.pass();
    }));
    gate.wait_entered();
    auto trace = std::make_shared<Trace>();
    auto tracked = std::make_shared<Tracked>();
    tracked->trace = trace;
    ASSERT_TRUE(lane->post([tracked = std::move(tracked)] { tracked->trace->ran = true; }));
    const std::size_t stuck_before = StuckThreads::running();
    const auto share = StuckThreads::new_share();
    auto held_trace = std::make_shared<Trace>();
    auto held = std::make_shared<Tracked>();
    held->trace = held_trace;
    if (abandon)
      lane->abandon({share, {}, {}, std::move(held)});
    else
      lane->close();
    held.reset();
    EXPECT_FALSE(lane->post([] {})) << "a lane let go of takes no further job";
    EXPECT_EQ(StuckThreads::running(), stuck_before + (abandon ? 1 : 0));
    EXPECT_EQ(StuckThreads::running(share), abandon ? 1u : 0u);
    EXPECT_FALSE(lane->wait_ended(50ms)) << "the hanging job holds its thread";
    EXPECT_EQ(held_trace->dropped_on, abandon ? std::thread::id() : std::this_thread::get_id());
    gate.release();
    ASSERT_TRUE(lane->wait_ended(10s));
    EXPECT_EQ(trace->ran.load(), !abandon);
    EXPECT_EQ(trace->dropped_on, lane_thread);
    if (abandon) {
      EXPECT_EQ(held_trace->dropped_on, lane_thread);
    }
    EXPECT_EQ(StuckThreads::running(), stuck_before);
    EXPECT_EQ(StuckThreads::running(share), 0u);
  }
}

TEST(Lane, AThreadThatCannotStartGivesNoLane) {
  EXPECT_FALSE(Lane::start("files", [](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  }));
}

}  // namespace
}  // namespace vl_agent::runtime
