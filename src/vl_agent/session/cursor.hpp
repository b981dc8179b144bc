// The cursor task of one session (screen granted): it would send the local pointer shape,
// but this desktop offers no source for it, so it only waits for the session's end and
// leaves a resend request (`cursor_resend`) standing. Runs as a coroutine on the runtime.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "vl_agent/session/capture.hpp"
#include "vl_agent/session/capture_ctl.hpp"
#include "vl_agent/session/send.hpp"

namespace vl_agent::cursor {

// How often the stop signal is looked at: a stopped session's task ends within this.
constexpr std::chrono::milliseconds kPollInterval{50};

struct CursorDeps {
  std::shared_ptr<capture::CaptureCtl> ctl;
  // For the shape messages; nothing is sent on this desktop.
  session::SendFn send;
  // The session's stop signal; cancelling the coroutine ends a wait at once.
  std::function<bool()> stopped;
  std::shared_ptr<capture::CaptureClock> clock = capture::steady_capture_clock();
};

// The body of the cursor task; ends when the stop signal is set or the coroutine is cancelled.
boost::asio::awaitable<void> run(CursorDeps deps);

}  // namespace vl_agent::cursor
