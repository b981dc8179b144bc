/*
 * Checks that a stop reaches the tokens of a signal, whether by an explicit stop, by dropping the
 * signal or during a blocking wait, and that a token without a signal stays unstopped.
 */
#include "vl_agent/runtime/stop_signal.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace vl_agent::runtime {
namespace {

using namespace std::chrono_literals;

TEST(StopSignal, StopsEveryTokenAndRunsCallbacksOnce) {
  StopSignal signal;
  auto a = signal.token();
  auto b = a;
  int calls = 0;
  a.on_stop([&] { ++calls; });
  EXPECT_FALSE(b.stopped());
  signal.stop();
  // The repeated stop must not run the callback again: calls stays at 1.
  signal.stop();
  EXPECT_TRUE(a.stopped());
  EXPECT_TRUE(b.stopped());
  EXPECT_EQ(calls, 1);
  b.on_stop([&] { ++calls; });
  EXPECT_EQ(calls, 2) << "a callback added after the stop runs at once";
}

TEST(StopSignal, DroppingTheSignalStopsItsTokens) {
  StopToken token;
  {
    StopSignal signal;
    token = signal.token();
  }
  EXPECT_TRUE(token.stopped());
}

TEST(StopSignal, BlockingWaitEndsOnStop) {
  StopSignal signal;
  auto token = signal.token();
  // False means that the 5 ms passed without a stop.
  EXPECT_FALSE(token.wait_for(5ms));
  std::thread stopper([&signal] { signal.stop(); });
  EXPECT_TRUE(token.wait_for(10s));
  stopper.join();
}

TEST(StopSignal, TokenOfNoSignalNeverStops) {
  StopToken none;
  EXPECT_FALSE(none.stopped());
  EXPECT_FALSE(none.wait_for(1ms));
}

}  // namespace
}  // namespace vl_agent::runtime
