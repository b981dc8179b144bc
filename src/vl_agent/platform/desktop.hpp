// The desktop facilities of this machine, chosen in one place from the environment: the
// host composes them once at start-up and hands them down to the engine.
#pragma once

#include "vl_agent/platform/clipboard.hpp"
#include "vl_agent/platform/datagram.hpp"
#include "vl_agent/platform/input_injector.hpp"
#include "vl_agent/platform/screen_source.hpp"
#include "vl_agent/runtime/environment.hpp"

namespace vl_agent::platform {

struct Desktop {
  ScreenOpener screen;
  InjectorFactory input;
  ClipboardOpener clipboard;
  DatagramSenderFactory datagrams;
};

// The facilities of the desktop `env` describes: the screen of the backend
// choose_screen_backend picks; input and the clipboard through X11 on DISPLAY (XWayland on a
// Wayland desktop); datagrams over UDP.
Desktop open_desktop(const runtime::Environment& env);

}  // namespace vl_agent::platform
