/*
 * Turns the environment into openers for the screen, input, clipboard and datagrams. Only the
 * screen depends on the backend chosen; input and clipboard go through X11 in both cases. Nothing
 * is opened while composing: each connection is made when its opener is called.
 */
#include "vl_agent/platform/desktop.hpp"

#include <string>

#include "vl_agent/platform/posix/datagram.hpp"
#include "vl_agent/platform/wayland/screen.hpp"
#include "vl_agent/platform/x11/clipboard_xcb.hpp"
#include "vl_agent/platform/x11/input_xdo.hpp"
#include "vl_agent/platform/x11/screen.hpp"

namespace vl_agent::platform {

Desktop open_desktop(const runtime::Environment& env) {
  const auto backend = choose_screen_backend([&env](const char* name) { return env.var(name); });
  const std::string display = env.var("DISPLAY").value_or("");
  Desktop desktop;
  if (backend == ScreenBackend::Wayland) {
    // The openers hold copies of the display names, so `env` need not outlive the call; an unset
    // variable becomes an empty name.
    desktop.screen = [wayland_display = env.var("WAYLAND_DISPLAY").value_or("")] {
      return wayland::open_screen(wayland_display);
    };
  } else {
    desktop.screen = [display] { return x11::open_screen(display); };
  }
  desktop.input = [display] { return x11::open_xdo_injector(display); };
  desktop.clipboard = [display] { return x11::open_xcb_clipboard(display); };
  desktop.datagrams = posix::udp_factory();
  return desktop;
}

vl_protocol::Result<std::unique_ptr<ScreenSource>, ScreenError> open_screen_source() {
  return open_desktop(runtime::Environment::process()).screen();
}

vl_protocol::Result<std::unique_ptr<InputInjector>> open_input_injector() {
  return open_desktop(runtime::Environment::process()).input();
}

vl_protocol::Result<std::unique_ptr<Clipboard>, ClipboardError> open_clipboard() {
  return open_desktop(runtime::Environment::process()).clipboard();
}

}  // namespace vl_agent::platform
