#include "vl_agent/engine/inventory_publisher.hpp"

#include <system_error>

#include "vl_agent/runtime/thread_name.hpp"

namespace vl_agent::net {

namespace {

void publish_cycles(InventoryWatch::Sender out, const InventorySource& source,
                    std::chrono::steady_clock::duration period, const runtime::StopToken& stop) {
  std::uint64_t seq = 0;
  while (!stop.stopped()) {
    vl_protocol::messages::Inventory collected;
    try {
      collected = source.collect();
    } catch (...) {
      return;
    }
    out.publish({++seq, collected});
    try {
      source.add_health(collected);
    } catch (...) {
      return;
    }
    out.publish({++seq, std::move(collected).sanitized()});
    if (stop.wait_for(period)) return;
  }
}

}  // namespace

InventoryPublisher::InventoryPublisher(InventoryWatch::Sender out, InventorySource source,
                                       std::chrono::steady_clock::duration period) {
  try {
    // The thread owns all it uses: it may outlive the publisher.
    thread_ = std::thread([out = std::move(out), source = std::move(source), period, stop = stop_.token(),
                           ended = ended_]() mutable {
      runtime::name_this_thread("inventory");
      publish_cycles(std::move(out), source, period, stop);
      {
        const std::lock_guard lock(ended->mutex);
        ended->done = true;
      }
      ended->cv.notify_all();
    });
  } catch (const std::system_error&) {
    // Without its thread the publisher has ended: the watch is closed and stays at (0, none).
  }
}

InventoryPublisher::~InventoryPublisher() {
  stop_.stop();
  if (!thread_.joinable()) return;
  // A collection that hangs must not hold up the engine's end.
  bool done = false;
  {
    std::unique_lock lock(ended_->mutex);
    done = ended_->cv.wait_for(lock, kInventoryStopWait, [this] { return ended_->done; });
  }
  if (done) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

void bitlocker_report_task(const runtime::Sender<BitLockerVolumes>& out) {
  out.send(BitLockerVolumes{});
}

}  // namespace vl_agent::net
