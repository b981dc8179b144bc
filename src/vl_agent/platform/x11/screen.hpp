// Screen capture from an X server (also XWayland): monitors from RandR, pixels through
// MIT-SHM into segments that are reused between frames, xcb_get_image where shared memory is
// not available (a remote display), and what was drawn from DAMAGE. One thread at a time per
// source.
#pragma once

#include <memory>
#include <string>

#include "vl_agent/platform/screen_source.hpp"
#include "vl_protocol/result.hpp"

namespace vl_agent::platform::x11 {

struct ScreenOptions {
  // Off forces the xcb_get_image path.
  bool shared_memory = true;
  // Off leaves damage reports unused (every pass compares the whole screen).
  bool damage = true;
};

// Connects to `display` (":1"), or to $DISPLAY when empty.
vl_protocol::Result<std::unique_ptr<ScreenSource>, ScreenError> open_screen(const std::string& display = {},
                                                                            ScreenOptions options = {});

}  // namespace vl_agent::platform::x11
