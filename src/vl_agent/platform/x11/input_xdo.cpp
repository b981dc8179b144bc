#include "vl_agent/platform/x11/input_xdo.hpp"

#include <X11/Xlib.h>
#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <utility>

extern "C" {
#include <xdo.h>
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VL_LEAK_CHECKS 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VL_LEAK_CHECKS 1
#endif
#ifdef VL_LEAK_CHECKS
#include <sanitizer/lsan_interface.h>
#endif

namespace vl_agent::platform::x11 {

namespace {

using vl_protocol::err;
using vl_protocol::Result;

// Pause libxdo makes between characters of typed text: a character missing from the
// keymap is typed by rebinding a spare key, and clients need a moment to see each binding.
constexpr useconds_t kTypeDelayUs = 4000;

constexpr int kButtonLeft = 1;
constexpr int kButtonMiddle = 2;
constexpr int kButtonRight = 3;
constexpr int kButtonWheelUp = 4;
constexpr int kButtonWheelDown = 5;

constexpr std::array<const char*, 31> kNamedKeysyms = {
    "BackSpace", "Tab",    "Return",  "Shift_L", "Control_L", "Alt_L", "Caps_Lock", "Escape",
    "space",     "Prior",  "Next",    "End",     "Home",      "Left",  "Up",        "Right",
    "Down",      "Delete", "Super_L", "F1",      "F2",        "F3",    "F4",        "F5",
    "F6",        "F7",     "F8",      "F9",      "F10",       "F11",   "F12"};
static_assert(kNamedKeysyms.size() == static_cast<std::size_t>(NamedKey::F12) + 1);

// Xlib's default handlers end the process on a protocol error or a lost connection; the
// agent must outlive its desktop's hiccups, so errors are ignored and reported by result.
int ignore_x_error(Display*, XErrorEvent*) {
  return 0;
}

void install_error_handler_once() {
  static std::once_flag once;
  std::call_once(once, [] { XSetErrorHandler(ignore_x_error); });
}

struct LeakCheckPause {
#ifdef VL_LEAK_CHECKS
  LeakCheckPause() {
    __lsan_disable();
  }
  ~LeakCheckPause() {
    __lsan_enable();
  }
#else
  LeakCheckPause() = default;
#endif
  LeakCheckPause(const LeakCheckPause&) = delete;
  LeakCheckPause& operator=(const LeakCheckPause&) = delete;
};

void note_connection_lost(Display*, void* user_data) {
  static_cast<std::atomic<bool>*>(user_data)->store(true);
}

class XdoInjector final : public InputInjector {
 public:
  explicit XdoInjector(xdo_t* xdo) : xdo_(xdo) {
    XSetIOErrorExitHandler(xdo_->xdpy, note_connection_lost, &lost_);
  }
  ~XdoInjector() override { xdo_free(xdo_); }
  XdoInjector(const XdoInjector&) = delete;
  XdoInjector& operator=(const XdoInjector&) = delete;

  Result<void> move_to(std::int32_t x, std::int32_t y) override {
    return check(xdo_move_mouse(xdo_, x, y, XDefaultScreen(xdo_->xdpy)), "pointer move");
  }

  Result<void> button(MouseButton button, bool down) override {
    const int number = button == MouseButton::Right    ? kButtonRight
                       : button == MouseButton::Middle ? kButtonMiddle
                                                       : kButtonLeft;
    return check(
        down ? xdo_mouse_down(xdo_, CURRENTWINDOW, number) : xdo_mouse_up(xdo_, CURRENTWINDOW, number),
        "button");
  }

  Result<void> scroll(std::int32_t clicks) override {
    const int number = clicks < 0 ? kButtonWheelUp : kButtonWheelDown;
    for (std::int32_t i = 0; i < clicks || i < -clicks; ++i) {
      if (auto r = check(xdo_click_window(xdo_, CURRENTWINDOW, number), "wheel"); !r) return r;
    }
    return {};
  }

  Result<void> key(const Key& key, bool down) override {
    const std::string name = keysym_name(key);
    if (name.empty()) return err("no key for that character");
    const int rc = down ? xdo_send_keysequence_window_down(xdo_, CURRENTWINDOW, name.c_str(), 0)
                        : xdo_send_keysequence_window_up(xdo_, CURRENTWINDOW, name.c_str(), 0);
    return check(rc, "key");
  }

  Result<void> type_text(std::string_view text) override {
    // libxdo types a line feed as Linefeed, which applications ignore; a line break is Return.
    while (!text.empty()) {
      const std::size_t end = text.find('\n');
      const std::string line(text.substr(0, end));
      if (!line.empty()) {
        if (auto r = check(xdo_enter_text_window(xdo_, CURRENTWINDOW, line.c_str(), kTypeDelayUs), "typing");
            !r)
          return r;
      }
      if (end == std::string_view::npos) break;
      if (auto r = key(NamedKey::Return, true); !r) return r;
      if (auto r = key(NamedKey::Return, false); !r) return r;
      text.remove_prefix(end + 1);
    }
    return {};
  }

 private:
  // Waits until the server has taken the request, so events arrive in order and a lost
  // display shows up on the call that met it.
  Result<void> check(int rc, const char* what) {
    if (!lost_.load()) XSync(xdo_->xdpy, False);
    if (lost_.load()) return err("the X display connection was lost");
    if (rc != XDO_SUCCESS) return err(fmt::format("{} injection failed", what));
    return {};
  }

  xdo_t* xdo_;
  std::atomic<bool> lost_{false};
};

}  // namespace

std::string keysym_name(const Key& key) {
  if (const auto* named = std::get_if<NamedKey>(&key)) return kNamedKeysyms[static_cast<std::size_t>(*named)];
  const char32_t ch = std::get<char32_t>(key);
  // Xlib reads "U" and the hex code point as the keysym of that character; control
  // characters and values past Unicode have none.
  if (ch < 0x20 || (ch >= 0x7f && ch < 0xa0) || ch > 0x10FFFF || (ch >= 0xD800 && ch <= 0xDFFF)) return {};
  return fmt::format("U{:04X}", static_cast<std::uint32_t>(ch));
}

Result<std::unique_ptr<InputInjector>> open_xdo_injector(const std::string& display) {
  if (display.empty()) return err("no X display");
  install_error_handler_once();
  Display* dpy = XOpenDisplay(display.c_str());
  if (dpy == nullptr) return err(fmt::format("cannot open the X display {}", display));
  xdo_t* xdo = nullptr;
  {
    // libxdo leaks its keyboard description once per instance (one per process): keep
    // that out of the leak reports of sanitizer builds.
    [[maybe_unused]] LeakCheckPause pause;
    xdo = xdo_new_with_opened_display(dpy, display.c_str(), 1);
  }
  if (xdo == nullptr) {
    XCloseDisplay(dpy);
    return err("cannot start input injection on the X display");
  }
  xdo->quiet = 1;
  return std::unique_ptr<InputInjector>(new XdoInjector(xdo));
}

}  // namespace vl_agent::platform::x11
