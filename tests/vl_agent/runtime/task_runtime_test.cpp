#include "vl_agent/runtime/task_runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "support/gate.hpp"

namespace vl_agent::runtime {
namespace {

namespace asio = boost::asio;

using vl_test::Gate;

// A task that hands one job to the blocking pool, waits for it and notes that it went on.
void spawn_task(TaskRuntime& rt, Gate& gate, std::atomic<bool>& finished) {
  asio::co_spawn(
      rt.context(),
      [&gate, &finished, pool = rt.blocking()]() -> asio::awaitable<void> {
        co_await asio::co_spawn(
            pool,
            [&gate]() -> asio::awaitable<void> {
              gate.pass();
              co_return;
            },
            asio::use_awaitable);
        finished = true;
      },
      asio::detached);
}

TEST(TaskRuntime, ShutDownLetsRunningTasksAndTheirBlockingWorkFinish) {
  auto started = TaskRuntime::start();
  ASSERT_TRUE(started) << started.error();
  auto rt = std::move(started).value();
  EXPECT_EQ(rt->io_threads(), TaskRuntime::kIoThreads);
  Gate gate;
  std::atomic<bool> finished{false};
  spawn_task(*rt, gate, finished);
  gate.wait_entered();

  auto stopped = std::async(std::launch::async, [&] { return rt->shut_down(std::chrono::minutes(1)); });
  gate.release();
  EXPECT_TRUE(stopped.get());
  EXPECT_TRUE(finished) << "the task was cut off instead of being let finish";
}

TEST(TaskRuntime, ShutDownGivesUpOnWorkThatOverrunsTheLimit) {
  auto started = TaskRuntime::start();
  ASSERT_TRUE(started) << started.error();
  auto rt = std::move(started).value();
  Gate gate;
  std::atomic<bool> finished{false};
  spawn_task(*rt, gate, finished);
  gate.wait_entered();

  EXPECT_FALSE(rt->shut_down(std::chrono::milliseconds(20)));
  EXPECT_FALSE(finished);
  // Destroying the runtime while the released job hands its continuation back must not
  // touch either context after it is gone.
  gate.release();
  rt.reset();
}

}  // namespace
}  // namespace vl_agent::runtime
