/*
 * Checks a latest-value channel: a publication replaces the one before it, the reader tracks
 * whether it took the current value, and the last value stays readable after the writer goes.
 */
#include "vl_agent/runtime/watch.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <utility>

namespace vl_agent::runtime {
namespace {

using namespace std::chrono_literals;

TEST(Watch, ReaderSeesOnlyTheLatestValueAndTracksWhatItTook) {
  auto [tx, rx] = Watch<std::pair<int, int>>::create({0, 0});
  // The initial value counts as seen.
  EXPECT_FALSE(rx.changed());
  tx.publish({1, 10});
  tx.publish({2, 20});
  EXPECT_TRUE(rx.changed());
  EXPECT_EQ(rx.borrow(), std::make_pair(2, 20));
  EXPECT_TRUE(rx.changed()) << "borrow does not mark the value seen";
  EXPECT_EQ(rx.take(), std::make_pair(2, 20));
  EXPECT_FALSE(rx.changed());
}

TEST(Watch, WriterGoneClosesButKeepsTheLastValue) {
  auto [tx, rx] = Watch<int>::create(0);
  int notified = 0;
  rx.notify([&] { ++notified; });
  tx.publish(5);
  { auto gone = std::move(tx); }
  EXPECT_TRUE(rx.closed());
  EXPECT_EQ(rx.take(), 5);
  EXPECT_EQ(notified, 2) << "one wake for the publication, one for the close";
}

TEST(Watch, BlockingWaitReturnsOnPublication) {
  auto [tx, rx] = Watch<int>::create(0);
  EXPECT_FALSE(rx.wait_changed_for(5ms));
  // Captured by reference, so the writer end outlives the thread: the wake comes from the
  // publication, not from a close.
  std::thread writer([&sender = tx] { sender.publish(9); });
  EXPECT_TRUE(rx.wait_changed_for(10s));
  writer.join();
  EXPECT_EQ(rx.take(), 9);
}

}  // namespace
}  // namespace vl_agent::runtime
