// The two tasks of a hub connection: the writer sends what the engine queues, the reader
// keeps what arrives for the connection loop. The outgoing queue counts its bytes, and
// while far more waits for the hub than the backlog limit the loop gets no further hub
// frame and the reader reads no further: a hub that keeps asking without reading our
// answers would otherwise grow them without bound. Only answers have no producer of their
// own to hold back (sessions hold at the backlog limit), so holding the requests holds them.
// The same hold applies while the engine has more file work waiting than it takes.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "vl_agent/engine/frames.hpp"
#include "vl_agent/runtime/clock.hpp"
#include "vl_agent/runtime/queue.hpp"
#include "vl_protocol/dial/connection.hpp"

namespace vl_agent::net {

// Whether the hub's frames wait: on once the bytes owed to the hub pass twice the backlog
// limit, off again once they are under the limit, so that a hub reading slowly is not
// switched on and off frame by frame.
class ReadHold {
 public:
  ReadHold() = default;
  ReadHold(runtime::QueueGauge owed, std::size_t limit) : owed_(std::move(owed)), limit_(limit) {}

  // Looks at the bytes owed now; true while holding.
  bool check() {
    const std::size_t owed = owed_.bytes();
    if (owed > 2 * limit_)
      on_ = true;
    else if (owed < limit_)
      on_ = false;
    return on_;
  }
  bool on() const { return on_; }

 private:
  runtime::QueueGauge owed_;
  std::size_t limit_ = kOutBacklogLimit;
  bool on_ = false;
};

using HubFrame = vl_protocol::Result<vl_protocol::dial::Frame, vl_protocol::dial::LinkError>;

// What the reader has received, waiting for the loop. Strand only.
struct HubInbox {
  std::deque<HubFrame> frames;
  // The last sign of life from the hub, for the silence check: a frame, a pong, or, while
  // the hold is on and nothing is read, the hub taking one of our frames.
  runtime::Clock::Instant last_receive{};
  ReadHold hold;
  // True while the engine can take no further frame (its file queue is over its bound); the
  // engine rings the loop when that ends. None: never.
  std::function<bool()> engine_full;
  // Set once the writer has ended: the connection is going, and its end must be read.
  bool writer_ended = false;
  // Rings the reader while it waits for the hold to end.
  std::function<void()> wake_reader;

  // The next frame for the loop; none when there is none or while the hold is on.
  std::optional<HubFrame> take();
  // True while the reader must not read. Whoever finds the hold ended (the writer, the
  // loop looking for a frame, the reader) wakes a waiting reader: it is not told otherwise.
  bool holding() {
    if (!writer_ended && (hold.check() || (engine_full && engine_full()))) return true;
    if (wake_reader) std::exchange(wake_reader, nullptr)();
    return false;
  }
};

struct HubLink {
  OutSender out;
  std::shared_ptr<HubInbox> inbox;
};

// Spawns the writer and the reader of `conn` on `strand`, the loop's. `ring` wakes the loop
// when a frame arrives or the hold ends; `backlog` is the backlog limit.
HubLink open_hub_link(const boost::asio::any_io_executor& strand,
                      std::shared_ptr<vl_protocol::dial::Connection> conn,
                      std::shared_ptr<const runtime::Clock> clock, std::function<void()> ring,
                      std::size_t backlog);

}  // namespace vl_agent::net
