/*
 * Checks a worker with a fixed number of threads and a bounded queue: it refuses jobs once both
 * are full, survives a job that throws, and finishes the jobs it took before its destructor
 * returns.
 */
#include "vl_agent/runtime/worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/gate.hpp"

namespace vl_agent::runtime {
namespace {

using vl_test::Gate;

TEST(BoundedWorker, RefusesJobsBeyondItsThreadsAndQueueThenServesAgain) {
  Gate gate;
  std::atomic<int> ran{0};
  std::atomic<int> started{0};
  {
    BoundedWorker worker(2, 3);
    ASSERT_EQ(worker.threads(), 2u);
    auto job = [&] {
      ++started;
      gate.pass();
      ++ran;
    };
    ASSERT_TRUE(worker.try_post(job));
    ASSERT_TRUE(worker.try_post(job));
    while (started.load() < 2) std::this_thread::yield();
    // A flood while both threads are busy: only the queue's 3 places are left.
    int taken = 2;
    // Each accepted job adds 1: 2 running plus 3 queued makes 5, and the other 97 are refused.
    for (int i = 0; i < 100; ++i) taken += worker.try_post(job);
    EXPECT_EQ(taken, 5);
    // Must come before the scope ends, or the destructor would wait for jobs still held at the
    // gate.
    gate.release();
  }
  EXPECT_EQ(ran.load(), 5) << "the destructor waits for taken jobs";
}

TEST(BoundedWorker, AThrowingJobDoesNotEndTheWorker) {
  std::atomic<int> ran{0};
  {
    BoundedWorker worker(1, 4);
    ASSERT_TRUE(worker.try_post([] { throw 1; }));
    ASSERT_TRUE(worker.try_post([&] { ++ran; }));
  }
  EXPECT_EQ(ran.load(), 1);
}

TEST(BoundedWorker, WithoutThreadsEveryJobIsRefused) {
  BoundedWorker worker(0, 4);
  EXPECT_FALSE(worker.try_post([] {}));
}

}  // namespace
}  // namespace vl_agent::runtime
