#include "vl_agent/platform/clipboard.hpp"

#include <cstdlib>

#include "vl_agent/platform/x11/clipboard_xcb.hpp"

namespace vl_agent::platform {

vl_protocol::Result<std::unique_ptr<Clipboard>, ClipboardError> open_clipboard() {
  // Wayland desktops share their clipboard with XWayland, which sets DISPLAY.
  const char* display = std::getenv("DISPLAY");
  return x11::open_xcb_clipboard(display != nullptr ? display : "");
}

}  // namespace vl_agent::platform
