/*
 * Runs the publisher with sources made of two functions, one that collects an inventory and one
 * that adds health values to it, and reads the results from a watch holding a sequence number and
 * an optional inventory. The watch starts at 0 with no inventory, and its closing tells a test
 * that the publishing has ended. The last test covers the separate BitLocker report, which goes
 * through a queue instead.
 */
#include "vl_agent/engine/inventory_publisher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>

namespace vl_agent::net {
namespace {

using namespace std::chrono_literals;
namespace msg = vl_protocol::messages;

TEST(InventoryPublisher, PublishesCollectedThenWithHealthEachCycle) {
  auto [tx, rx] = InventoryWatch::create({0, std::nullopt});
  std::atomic<int> cycles{0};
  // Called on the publisher's side while the test reads, hence the atomic counter.
  InventorySource source{[&] {
                           msg::Inventory inv;
                           inv.os_name = "cycle " + std::to_string(++cycles);
                           return inv;
                         },
                         [](msg::Inventory& inv) {
                           // A lower-case address and a charge above 100, so that the published
                           // copy must differ from what was set here.
                           inv.macs = {"aa-bb-cc-dd-ee-ff"};
                           inv.battery_percent = 180;
                         }};
  std::vector<InventoryValue> seen;
  {
    // The inner block ends the publisher before the closed watch is checked below.
    InventoryPublisher publisher(std::move(tx), source, 1ms);
    while (seen.size() < 4) {
      ASSERT_TRUE(rx.wait_changed_for(10s));
      seen.push_back(rx.take());
    }
  }
  // A slow reader may miss a publication but never sees one out of order.
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i].first, seen[i - 1].first);
  for (const auto& [seq, inv] : seen) {
    ASSERT_TRUE(inv);
    // Each cycle publishes twice, first without health and then with it. Cycle 2 gives numbers 3
    // and 4, and 4 / 2 leads back to "cycle 2".
    if (seq % 2 == 1) {
      EXPECT_TRUE(inv->macs.empty());
      EXPECT_FALSE(inv->battery_percent);
    } else {
      EXPECT_EQ(inv->macs, std::vector<std::string>{"AA:BB:CC:DD:EE:FF"}) << "the health copy is clipped";
      EXPECT_EQ(inv->battery_percent, 100);
      EXPECT_EQ(inv->os_name, "cycle " + std::to_string(seq / 2));
    }
  }
  EXPECT_TRUE(rx.closed()) << "the publisher's end closes the watch";
}

TEST(InventoryPublisher, AFailedCollectionEndsItAndKeepsTheLastValue) {
  auto [tx, rx] = InventoryWatch::create({0, std::nullopt});
  int calls = 0;
  InventorySource source{[&]() -> msg::Inventory {
                           if (++calls > 1) throw std::runtime_error("gone");
                           return msg::Inventory{};
                         },
                         [](msg::Inventory&) {}};
  InventoryPublisher publisher(std::move(tx), source, 1ms);
  while (!rx.closed()) rx.wait_changed_for(10s);
  // The first cycle published 1 and 2. The second threw before publishing, so 2 is still there to
  // read after the close.
  EXPECT_EQ(rx.take().first, 2u);
}

TEST(InventoryPublisher, ItsEndDoesNotWaitForACollectionThatHangs) {
  auto [tx, rx] = InventoryWatch::create({0, std::nullopt});
  struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool entered = false;
    bool open = false;
  };
  // Shared and captured by value, because the collecting thread may outlive the publisher and
  // still needs the gate.
  auto gate = std::make_shared<Gate>();
  const auto release = [gate] {
    {
      const std::lock_guard lock(gate->mutex);
      gate->open = true;
    }
    gate->cv.notify_all();
  };
  InventorySource source{[gate] {
                           std::unique_lock lock(gate->mutex);
                           gate->entered = true;
                           gate->cv.notify_all();
                           gate->cv.wait(lock, [&] { return gate->open; });
                           return msg::Inventory{};
                         },
                         [](msg::Inventory&) {}};
  // With an hour between cycles, a second collection cannot explain what is read at the end.
  auto publisher = std::make_unique<InventoryPublisher>(std::move(tx), source, 1h);
  {
    std::unique_lock lock(gate->mutex);
    // Makes sure the collection is already hanging when the publisher is destroyed.
    ASSERT_TRUE(gate->cv.wait_for(lock, 10s, [&] { return gate->entered; }));
  }
  // Destroyed on another thread, so a destructor that waits shows up as a timeout here. The result
  // is taken before release(), which has to come before ended.wait() or both sides could block for
  // good.
  auto ended = std::async(std::launch::async, [&publisher] { publisher.reset(); });
  const bool returned = ended.wait_for(10s) == std::future_status::ready;
  release();  // lets the collection, and an old destructor, finish
  EXPECT_TRUE(returned) << "the end waited for the hanging collection";
  ended.wait();
  // The thread left behind still ends on its own, after its last cycle.
  while (!rx.closed()) ASSERT_TRUE(rx.wait_changed_for(10s));
  // The released collection still publishes its two values, 1 and 2.
  EXPECT_EQ(rx.take().first, 2u);
}

TEST(BitLockerTask, ReportsAnEmptyListAndToleratesAClosedQueue) {
  auto [tx, rx] = runtime::BlockingQueue<BitLockerVolumes>::create();
  bitlocker_report_task(tx);
  EXPECT_EQ(rx.try_pop(), BitLockerVolumes{});
  { auto gone = std::move(rx); }
  // The receiver ended with the block above, so this call has nobody to report to and must simply
  // return.
  bitlocker_report_task(tx);
}

}  // namespace
}  // namespace vl_agent::net
