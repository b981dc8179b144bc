// Turns the engine's events into the local channel's event lines. Pure; any thread.
#pragma once

#include <optional>

#include "vl_agent/engine/ui_messages.hpp"
#include "vl_agent/ipc/messages.hpp"

namespace vl_agent::ipc {

// The event line of the same meaning, with the grouped id and fingerprint and the trust
// entries computed here.
Out from_ui(const net::UiEvent& event);

// The engine command a request stands for; none for the requests the channel serves itself.
std::optional<net::UiCmd> to_command(const In& request);

}  // namespace vl_agent::ipc
