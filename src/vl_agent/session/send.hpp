// The one way a session service talks to the technician: a callable that seals and queues a
// session message. The engine binds it to the session's sealer; tests bind it to a recorder.
// Safe to call from any thread; it never blocks and never fails towards the caller.
#pragma once

#include <functional>

#include "vl_protocol/messages/session.hpp"

namespace vl_agent::session {

using SendFn = std::function<void(const vl_protocol::messages::SessionMsg&)>;

}  // namespace vl_agent::session
