/*
 * Checks a one-shot channel from both ends: a value is accepted once and taken once, a dropped
 * sender counts as done without a value, and a dropped receiver makes the send fail.
 */
#include "vl_agent/runtime/oneshot.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace vl_agent::runtime {
namespace {

using namespace std::chrono_literals;

TEST(OneShot, DeliversOneValueOnce) {
  auto [tx, rx] = OneShot<std::string>::create();
  EXPECT_FALSE(rx.done());
  EXPECT_TRUE(tx.send("x"));
  EXPECT_FALSE(tx.send("y")) << "a one-shot takes one value";
  EXPECT_TRUE(rx.done());
  EXPECT_EQ(rx.try_take(), "x");
  EXPECT_EQ(rx.try_take(), std::nullopt);
}

TEST(OneShot, SenderDroppedWithoutSendingIsSeenAsDone) {
  auto [tx, rx] = OneShot<int>::create();
  int notified = 0;
  rx.notify([&] { ++notified; });
  { auto gone = std::move(tx); }
  EXPECT_TRUE(rx.done());
  // done() already holds here, so an empty result means that no value was sent, not that the 10 s
  // ran out.
  EXPECT_EQ(rx.wait_for(10s), std::nullopt);
  EXPECT_EQ(notified, 1);
}

TEST(OneShot, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = OneShot<int>::create();
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(1));
}

TEST(OneShot, BlockingWaitTakesAValueFromAnotherThread) {
  auto [tx, rx] = OneShot<int>::create();
  std::thread sender([tx = std::move(tx)]() mutable { tx.send(42); });
  EXPECT_EQ(rx.wait_for(10s), 42);
  sender.join();
}

}  // namespace
}  // namespace vl_agent::runtime
