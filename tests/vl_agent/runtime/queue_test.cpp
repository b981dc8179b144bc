/*
 * Exercises a thread-blocking and an awaitable queue through their sender and receiver ends. A
 * queue closes when its last sender goes or when one sender closes it for all; items already
 * queued are still delivered, and only then does pop() come back empty. An abort discards what is
 * queued instead. Many tests end a channel by moving one end into a short-lived local, so that the
 * close happens at a known point.
 */
#include "vl_agent/runtime/queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/async.hpp"
#include "vl_agent/runtime/async_queue.hpp"

namespace vl_agent::runtime {
namespace {

using namespace std::chrono_literals;

TEST(BlockingQueue, DeliversInOrderFromManyProducers) {
  auto [tx, rx] = BlockingQueue<int>::create();
  constexpr int kPerThread = 500;
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t)
    producers.emplace_back([tx = tx, t] {
      for (int i = 0; i < kPerThread; ++i) EXPECT_TRUE(tx.send(t * kPerThread + i));
    });
  { auto dropped = std::move(tx); }
  // The last value seen from each producer. -1 lies below producer 0's first value, 0, so the
  // first comparison holds for it too.
  std::vector<int> last(4, -1);
  int count = 0;
  // Ends only once every sender is gone: the four copies go with their threads' closures, and the
  // original was dropped above. With that one alive, the loop would not end.
  while (auto v = rx.pop()) {
    // Values are t * 500 + i, so the division gives the producer back: 1203 / 500 = 2, with 203 as
    // its item.
    const int t = *v / kPerThread;
    EXPECT_GT(*v, last[t]) << "items of one producer arrive in the order sent";
    last[t] = *v;
    ++count;
  }
  for (auto& p : producers) p.join();
  EXPECT_EQ(count, 4 * kPerThread);
  EXPECT_TRUE(rx.finished());
}

TEST(BlockingQueue, ClosesWhenTheLastSenderGoesButKeepsQueuedItems) {
  auto [tx, rx] = BlockingQueue<std::string>::create();
  auto copy = tx;
  tx.send("a");
  { auto gone = std::move(tx); }
  EXPECT_FALSE(rx.finished()) << "a copy of the sender is still alive";
  copy.send("b");
  { auto gone = std::move(copy); }
  EXPECT_EQ(rx.pop(), "a");
  EXPECT_EQ(rx.pop(), "b");
  EXPECT_EQ(rx.pop(), std::nullopt);
  EXPECT_TRUE(rx.finished());
}

TEST(BlockingQueue, SenderCloseEndsItForEverySender) {
  auto [tx, rx] = BlockingQueue<int>::create();
  auto other = tx;
  tx.send(1);
  tx.close();
  EXPECT_FALSE(other.send(2));
  EXPECT_EQ(rx.pop(), 1);
  EXPECT_EQ(rx.pop(), std::nullopt);
}

TEST(BlockingQueue, ReceiverGoneRefusesSendsAndFreesItems) {
  auto [tx, rx] = BlockingQueue<std::shared_ptr<int>>::create();
  auto item = std::make_shared<int>(7);
  // Watches the item without owning it, so it expires only when the queue's hold on the item has
  // ended as well.
  std::weak_ptr<int> watch = item;
  tx.send(std::move(item));
  { auto gone = std::move(rx); }
  EXPECT_TRUE(watch.expired()) << "queued items are released with the receiver";
  EXPECT_FALSE(tx.send(std::make_shared<int>(8)));
  EXPECT_TRUE(tx.closed());
}

TEST(BlockingQueue, AbortDropsQueuedItems) {
  auto [tx, rx] = BlockingQueue<int>::create();
  tx.send(1);
  tx.abort();
  EXPECT_EQ(rx.pop(), std::nullopt);
}

TEST(BlockingQueue, PopBlocksUntilAnItemOrTheLimit) {
  auto [tx, rx] = BlockingQueue<int>::create();
  // tx is still alive and nothing was sent, so only the 10 ms limit can end this call.
  EXPECT_EQ(rx.pop_for(10ms), std::nullopt);
  std::thread producer([tx = tx] { tx.send(5); });
  EXPECT_EQ(rx.pop(), 5);
  producer.join();
}

TEST(BlockingQueue, DetachedSenderRefusesEverything) {
  // A default-made sender belongs to no queue and has to answer like a closed one.
  Sender<int> none;
  EXPECT_FALSE(none.send(1));
  EXPECT_TRUE(none.closed());
}

// Both arguments are references and must outlive the coroutine. It completes when pop() yields
// nothing, which is once the queue is closed and emptied.
boost::asio::awaitable<void> drain(AsyncReceiver<int>& rx, std::vector<int>& got) {
  while (auto v = co_await rx.pop()) got.push_back(*v);
}

TEST(AsyncQueue, AwaitsItemsFromThreadsUntilClosed) {
  auto [tx, rx] = AsyncQueue<int>::create();
  std::vector<int> got;
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 1000; ++i) tx.send(i);
    auto gone = std::move(tx);
  });
  const auto run = vl_test::run_task(drain(rx, got), 10s, 100ms);
  // Joined before the ASSERT lines: one of them returning early with a joinable thread would
  // terminate the program.
  producer.join();
  ASSERT_TRUE(run.done);
  ASSERT_EQ(got.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], i);
}

TEST(AsyncQueue, WaitingReceiverWakesWhenTheLastSenderGoes) {
  auto [tx, rx] = AsyncQueue<int>::create();
  std::vector<int> got;
  std::thread closer([tx = std::move(tx)]() mutable {
    tx.send(1);
    // Gives the receiver a chance to be waiting again before the close. The expected result is the
    // same in either order.
    std::this_thread::yield();
    auto gone = std::move(tx);
  });
  const auto run = vl_test::run_task(drain(rx, got), 10s, 100ms);
  closer.join();
  EXPECT_TRUE(run.done);
  EXPECT_EQ(got, std::vector<int>{1});
}

TEST(AsyncQueue, DroppedReceiverRefusesSends) {
  auto [tx, rx] = AsyncQueue<int>::create();
  tx.send(1);
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(2));
}

TEST(AsyncQueue, RingsItsDoorbellOnPushAndClose) {
  auto [tx, rx] = AsyncQueue<int>::create();
  boost::asio::io_context ioc;
  auto bell = Doorbell::create(ioc.get_executor());
  rx.notify(bell);
  std::vector<bool> wakes;
  // The push and the close each happen in this same coroutine before the wait that follows them,
  // so the bell has to remember a ring that nobody was awaiting yet.
  boost::asio::co_spawn(
      ioc,
      [&, tx = std::move(tx)]() mutable -> boost::asio::awaitable<void> {
        // No ring yet: the deadline wins.
        wakes.push_back(co_await bell->wait_until(std::chrono::steady_clock::now() + 1ms));
        tx.send(3);
        wakes.push_back(co_await bell->wait_until(std::chrono::steady_clock::now() + 10s));
        { auto gone = std::move(tx); }
        wakes.push_back(co_await bell->wait_until(std::chrono::steady_clock::now() + 10s));
      },
      boost::asio::detached);
  ioc.run_for(10s);
  // The first wait times out, the second sees the push and the third the close.
  EXPECT_EQ(wakes, (std::vector<bool>{false, true, true}));
  EXPECT_EQ(rx.try_pop(), 3);
  EXPECT_TRUE(rx.finished());
}

}  // namespace
}  // namespace vl_agent::runtime
