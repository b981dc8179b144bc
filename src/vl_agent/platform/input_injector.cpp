#include "vl_agent/platform/input_injector.hpp"

#include <cstdlib>

#include "vl_agent/platform/x11/input_xdo.hpp"

namespace vl_agent::platform {

vl_protocol::Result<std::unique_ptr<InputInjector>> open_input_injector() {
  // Wayland desktops inject through XWayland, which sets DISPLAY like an X11 session.
  const char* display = std::getenv("DISPLAY");
  return x11::open_xdo_injector(display != nullptr ? display : "");
}

}  // namespace vl_agent::platform
