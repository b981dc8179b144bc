// Input injection on an X11 display (or XWayland) through libxdo's XTEST requests.
// Used only by the input thread that opened it.
#pragma once

#include <memory>
#include <string>

#include "vl_agent/platform/input_injector.hpp"

namespace vl_agent::platform::x11 {

// Opens `display` (as in $DISPLAY); an empty name fails without touching the X libraries.
vl_protocol::Result<std::unique_ptr<InputInjector>> open_xdo_injector(const std::string& display);

// The keysym name libxdo is given for a key ("Shift_L", "U0061").
std::string keysym_name(const Key& key);

}  // namespace vl_agent::platform::x11
