// Producers that feed the connection loop with data that takes time to gather: the
// inventory publisher keeps the current machine inventory in a watch (two publications a
// cycle: as collected, then with MAC addresses and battery added), and the BitLocker task
// reports the volumes for key escrow. Both run off the engine's strand.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "vl_agent/runtime/queue.hpp"
#include "vl_agent/runtime/stop_signal.hpp"
#include "vl_agent/runtime/watch.hpp"
#include "vl_protocol/messages/bitlocker.hpp"
#include "vl_protocol/messages/inventory.hpp"

namespace vl_agent::net {

// (publication number, inventory); (0, none) before the first publication.
using InventoryValue = std::pair<std::uint64_t, std::optional<vl_protocol::messages::Inventory>>;
using InventoryWatch = runtime::Watch<InventoryValue>;

struct InventorySource {
  // Returns an already clipped inventory without health fields. Blocking.
  std::function<vl_protocol::messages::Inventory()> collect;
  // Fills MAC addresses and battery charge. Blocking.
  std::function<void(vl_protocol::messages::Inventory&)> add_health;
};

// Longest the publisher's end waits for its thread; a collection still running past it is
// left to finish on its own.
inline constexpr std::chrono::milliseconds kInventoryStopWait{100};

// Collects, publishes, adds health, publishes again, then sleeps one period; on its own
// thread. A collection that throws ends it: the watch closes and keeps the last value.
class InventoryPublisher {
 public:
  InventoryPublisher(InventoryWatch::Sender out, InventorySource source,
                     std::chrono::steady_clock::duration period);
  ~InventoryPublisher();
  InventoryPublisher(const InventoryPublisher&) = delete;
  InventoryPublisher& operator=(const InventoryPublisher&) = delete;

 private:
  struct Ended {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };

  runtime::StopSignal stop_;
  std::shared_ptr<Ended> ended_ = std::make_shared<Ended>();
  std::thread thread_;
};

using BitLockerVolumes = std::vector<vl_protocol::messages::BitLockerVolume>;

// One collection of the BitLocker volumes: there are none on this platform.
void bitlocker_report_task(const runtime::Sender<BitLockerVolumes>& out);

}  // namespace vl_agent::net
