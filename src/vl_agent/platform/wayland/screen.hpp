// Screen capture on wlroots compositors (sway and kin): outputs and their desktop positions
// from xdg-output, pixels through wlr-screencopy into wl_shm buffers that are reused between
// frames. One thread at a time per source.
#pragma once

#include <memory>
#include <string>

#include "vl_agent/platform/screen_source.hpp"
#include "vl_protocol/result.hpp"

namespace vl_agent::platform::wayland {

// Connects to `display` (a socket name or an absolute path), or to $WAYLAND_DISPLAY when empty.
vl_protocol::Result<std::unique_ptr<ScreenSource>, ScreenError> open_screen(const std::string& display = {});

}  // namespace vl_agent::platform::wayland
