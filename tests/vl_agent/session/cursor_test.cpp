/*
 * Runs the cursor task on a clock that moves only when the task waits, so its timing can be
 * checked exactly and without real delays. The clock logs each wait in milliseconds since its
 * start, and the stop signal of the first test reads that same clock, so the task's own waits
 * bring its end nearer. The last test uses a real timer to cancel the task instead.
 */
#include "vl_agent/session/cursor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "support/async.hpp"

namespace vl_agent::cursor {
namespace {

namespace asio = boost::asio;
using capture::CaptureClock;

// Virtual time: a wait jumps straight to its instant and is remembered.
class VirtualClock final : public CaptureClock {
 public:
  time_point now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  asio::awaitable<void> wait_until(time_point when) override {
    {
      // The braces release the lock before the coroutine suspends below. An instant already past
      // leaves the time as it is, so the clock never runs backwards.
      std::lock_guard lock(mutex_);
      now_ = std::max(now_, when);
      waits_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(now_ - start_).count());
    }
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  std::vector<std::int64_t> waits_ms() {
    std::lock_guard lock(mutex_);
    return waits_;
  }
  std::int64_t elapsed_ms() {
    std::lock_guard lock(mutex_);
    return std::chrono::duration_cast<std::chrono::milliseconds>(now_ - start_).count();
  }

 private:
  std::mutex mutex_;
  const time_point start_ = std::chrono::steady_clock::now();
  time_point now_ = start_;
  std::vector<std::int64_t> waits_;
};

TEST(CursorTask, WatchesTheStopSignalEvery50msAndSendsNothing) {
  auto ctl = std::make_shared<capture::CaptureCtl>();
  ctl->cursor_resend = true;
  auto clock = std::make_shared<VirtualClock>();
  std::atomic<int> sent{0};
  // Stop turns true at 200 ms: the checks after 50, 100 and 150 still fail, the one after 200 ends
  // the task, which gives four waits.
  CursorDeps deps{ctl, [&](const auto&) { ++sent; }, [&] { return clock->elapsed_ms() >= 200; }, clock};
  const auto run_result = vl_test::run_task(run(std::move(deps)));
  EXPECT_TRUE(run_result.done);
  EXPECT_EQ(clock->waits_ms(), (std::vector<std::int64_t>{50, 100, 150, 200}));
  EXPECT_EQ(sent.load(), 0);
  EXPECT_TRUE(ctl->cursor_resend.load());
}

TEST(CursorTask, AStoppedSessionEndsWithoutWaiting) {
  auto clock = std::make_shared<VirtualClock>();
  CursorDeps deps{std::make_shared<capture::CaptureCtl>(), [](const auto&) {}, [] { return true; }, clock};
  EXPECT_TRUE(vl_test::run_task(run(std::move(deps))).done);
  EXPECT_TRUE(clock->waits_ms().empty());
}

TEST(CursorTask, CancellingTheTaskEndsItsWait) {
  using namespace asio::experimental::awaitable_operators;
  CursorDeps deps{std::make_shared<capture::CaptureCtl>(), [](const auto&) {}, [] { return false; }};
  // The coroutine reaches deps through this lambda's captures, so the lambda is a named local that
  // outlives the run.
  auto body = [&]() -> asio::awaitable<void> {
    asio::steady_timer other(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    // Whichever ends first cancels the other: the session's other work ends the cursor task.
    co_await (run(std::move(deps)) || other.async_wait(asio::use_awaitable));
  };
  EXPECT_TRUE(vl_test::run_task(body()).done);
}

}  // namespace
}  // namespace vl_agent::cursor
