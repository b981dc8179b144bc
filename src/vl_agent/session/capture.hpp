// The capture task of one session: turns the local screen into ScreenInfo and ScreenFrame
// messages at the technician's pace, throttled by their acknowledgements, and reports the
// secure desktop when the screen cannot be grabbed. Runs as a coroutine on the runtime;
// the grab, and the diff with the sealing of its frame, run on the blocking pool, one at a
// time.
//
// Secure-desktop reporting, on a "reported" flag:
//   not reported --(pass without an image, or a fallback pass)--> reported   [SecureDesktop true]
//   reported     --(first normal pass)------------------------> not reported [false, full frame]
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "vl_agent/platform/screen_source.hpp"
#include "vl_agent/runtime/heap.hpp"
#include "vl_agent/session/capture_ctl.hpp"
#include "vl_agent/session/capture_differ.hpp"
#include "vl_agent/session/send.hpp"

namespace vl_agent::capture {

// At most this many frames are unacknowledged at once.
constexpr std::uint64_t kMaxUnacked = 3;
// Re-check of a closed acknowledgement window: short, so an acknowledgement lets the next
// frame out quickly.
constexpr std::chrono::milliseconds kAckPoll{15};
// After this many passes without a change the pace drops to kIdleIntervalMs or slower.
constexpr std::uint32_t kIdlePasses = 10;
constexpr std::uint32_t kIdleIntervalMs = 200;
// After this many passes of one kind in a row (damage passes or whole grabs), the buffer only
// the other kind uses is given back.
constexpr std::uint32_t kUnusedBufferPasses = 10;
// The fallback capture is asked to refresh its source at most this often.
constexpr std::chrono::seconds kFallbackRefresh{30};

// Monotonic time and waiting for it; tests run the loop on virtual time.
class CaptureClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~CaptureClock() = default;
  virtual time_point now() = 0;
  // Completes at `when`; cancellable through the awaiting coroutine's cancellation slot.
  virtual boost::asio::awaitable<void> wait_until(time_point when) = 0;
};
std::shared_ptr<CaptureClock> steady_capture_clock();

// An image of a secure or locked desktop: RGBA pixels, rows of width times 4 bytes.
struct FallbackImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// The secure-desktop capture of this platform: there is no separate secure desktop to read,
// so it only marks the fallback idle (under the lock the secure-desktop input jobs share)
// and returns nothing.
std::optional<FallbackImage> fallback_grab(CaptureCtl& ctl, bool refresh);

struct CaptureDeps {
  std::shared_ptr<CaptureCtl> ctl;
  session::SendFn send;
  // Tells the front end about the secure desktop; called just before the matching message.
  std::function<void(bool active)> secure_desktop;
  // The session's stop signal; checked at the top of every pass and after every wait.
  // Cancelling the coroutine ends a wait at once.
  std::function<bool()> stopped;
  // True while sent frames wait for a hub that does not read: the loop holds, as when the
  // acknowledgement window is full. None: never.
  std::function<bool()> congested;
  // The blocking pool for grab and diff.
  boost::asio::any_io_executor blocking;
  std::function<vl_protocol::Result<std::unique_ptr<platform::ScreenSource>, platform::ScreenError>()>
      open_source = platform::open_screen_source;
  std::function<std::optional<FallbackImage>(CaptureCtl&, bool refresh)> fallback = fallback_grab;
  std::shared_ptr<CaptureClock> clock = steady_capture_clock();
  EncoderFactory encoder = make_jpeg_encoder;
  // Gives the heap's free memory back to the system; called on the pool when the screen
  // goes still after frames were sent.
  std::function<void()> release_heap = runtime::release_free_heap;
};

// The body of the capture task. Ends when the stop signal is set, the coroutine is cancelled
// or a diff cannot run; sends nothing when it ends.
boost::asio::awaitable<void> run(CaptureDeps deps);

}  // namespace vl_agent::capture
