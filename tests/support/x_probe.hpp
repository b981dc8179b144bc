// Test-side view of an X server: what the pointer and keyboard look like from the server,
// events that land on a full-screen window, clipboard owner changes, and X clients (xclip)
// run as child processes in their own process groups.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace vl_test::x11 {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using XcbPtr = std::unique_ptr<T, FreeDeleter>;

// Keysyms the tests look for.
// Reads events from `c` until `take` accepts one (true) or `limit` passes (false).
template <class Take>
bool wait_for_x_event(xcb_connection_t* c, std::chrono::milliseconds limit, Take take) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
      const bool hit = take(*ev);
      std::free(ev);
      if (hit) return true;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    if (left <= 0 || xcb_connection_has_error(c)) return false;
    pollfd pfd{xcb_get_file_descriptor(c), POLLIN, 0};
    ::poll(&pfd, 1, static_cast<int>(left));
  }
}

inline constexpr xcb_keysym_t kKeysymShiftL = 0xffe1;
inline constexpr xcb_keysym_t kKeysymSuperL = 0xffeb;
inline constexpr xcb_keysym_t kKeysymReturn = 0xff0d;
inline constexpr xcb_keysym_t kKeysymTab = 0xff09;

inline constexpr std::uint16_t kButton1Mask = XCB_BUTTON_MASK_1;
inline constexpr std::uint16_t kButton2Mask = XCB_BUTTON_MASK_2;
inline constexpr std::uint16_t kButton3Mask = XCB_BUTTON_MASK_3;
inline constexpr std::uint16_t kAnyButtonMask = XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_2 | XCB_BUTTON_MASK_3;

class Probe {
 public:
  explicit Probe(const std::string& display) {
    c_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c_)) throw std::runtime_error("probe cannot connect to " + display);
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    load_keymap();
  }
  ~Probe() { xcb_disconnect(c_); }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  xcb_connection_t* c() const { return c_; }
  xcb_window_t root() const { return screen_->root; }

  struct Pointer {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint16_t mask = 0;
  };
  Pointer pointer() {
    XcbPtr<xcb_query_pointer_reply_t> r(xcb_query_pointer_reply(c_, xcb_query_pointer(c_, root()), nullptr));
    if (!r) throw std::runtime_error("query_pointer failed");
    return {r->root_x, r->root_y, r->mask};
  }

  // Keycodes whose unshifted keysym is `sym`.
  std::vector<xcb_keycode_t> keycodes(xcb_keysym_t sym) const {
    std::vector<xcb_keycode_t> out;
    for (std::size_t i = 0; i * per_code_ < keysyms_.size(); ++i)
      if (keysyms_[i * per_code_] == sym) out.push_back(static_cast<xcb_keycode_t>(min_code_ + i));
    return out;
  }

  // Whether any key with unshifted keysym `sym` is held down.
  bool held(xcb_keysym_t sym) {
    XcbPtr<xcb_query_keymap_reply_t> r(xcb_query_keymap_reply(c_, xcb_query_keymap(c_), nullptr));
    if (!r) throw std::runtime_error("query_keymap failed");
    for (const xcb_keycode_t code : keycodes(sym))
      if (r->keys[code / 8] & (1u << (code % 8))) return true;
    return false;
  }

  // Every key currently held, as keycodes.
  std::vector<xcb_keycode_t> held_keys() {
    XcbPtr<xcb_query_keymap_reply_t> r(xcb_query_keymap_reply(c_, xcb_query_keymap(c_), nullptr));
    if (!r) throw std::runtime_error("query_keymap failed");
    std::vector<xcb_keycode_t> out;
    for (int code = 8; code < 256; ++code)
      if (r->keys[code / 8] & (1u << (code % 8))) out.push_back(static_cast<xcb_keycode_t>(code));
    return out;
  }

  xcb_keysym_t keysym(xcb_keycode_t code, bool shifted) const {
    const std::size_t i = (code - min_code_) * per_code_ + (shifted && per_code_ > 1 ? 1 : 0);
    return i < keysyms_.size() ? keysyms_[i] : 0;
  }

  // A mapped window over the whole screen that takes button and key events and the focus.
  void open_sink() {
    sink_ = xcb_generate_id(c_);
    const std::uint32_t values[] = {1, XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                           XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, sink_, root(), 0, 0, screen_->width_in_pixels,
                      screen_->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                      XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(c_, sink_);
    xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, sink_, XCB_CURRENT_TIME);
    sync();
    take_events();
  }

  // A round trip: every event the server made before it is queued here after it.
  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

  // Waits until the server has sent an event (kept for take_events); false when `limit`
  // passes first.
  bool wait_for_event(std::chrono::milliseconds limit) {
    return wait_for_x_event(c_, limit, [&](const xcb_generic_event_t& ev) {
      pending_.push_back(ev);
      return true;
    });
  }

  // The events queued so far (after a sync, everything the server sent before it).
  std::vector<xcb_generic_event_t> take_events() {
    sync();
    std::vector<xcb_generic_event_t> out = std::move(pending_);
    pending_.clear();
    while (xcb_generic_event_t* ev = xcb_poll_for_queued_event(c_)) {
      out.push_back(*ev);
      std::free(ev);
    }
    return out;
  }

  // Wheel buttons (4 up, 5 down) pressed on the sink since the last call.
  std::vector<int> wheel_presses() {
    std::vector<int> out;
    for (const auto& ev : take_events()) {
      if ((ev.response_type & 0x7f) != XCB_BUTTON_PRESS) continue;
      const auto& bp = reinterpret_cast<const xcb_button_press_event_t&>(ev);
      if (bp.detail == 4 || bp.detail == 5) out.push_back(bp.detail);
    }
    return out;
  }

  // The characters typed on the sink since the last call (modifier keys left out).
  std::string typed() {
    std::string out;
    for (const auto& ev : take_events()) {
      if ((ev.response_type & 0x7f) != XCB_KEY_PRESS) continue;
      const auto& kp = reinterpret_cast<const xcb_key_press_event_t&>(ev);
      const xcb_keysym_t sym = keysym(kp.detail, (kp.state & XCB_MOD_MASK_SHIFT) != 0);
      if (sym >= 0x20 && sym < 0x7f) out.push_back(static_cast<char>(sym));
      if (sym == kKeysymReturn) out.push_back('\n');
      if (sym == kKeysymTab) out.push_back('\t');
    }
    return out;
  }

 private:
  void load_keymap() {
    const xcb_setup_t* setup = xcb_get_setup(c_);
    min_code_ = setup->min_keycode;
    const auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    XcbPtr<xcb_get_keyboard_mapping_reply_t> r(
        xcb_get_keyboard_mapping_reply(c_, xcb_get_keyboard_mapping(c_, min_code_, count), nullptr));
    if (!r) throw std::runtime_error("get_keyboard_mapping failed");
    per_code_ = r->keysyms_per_keycode;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r.get());
    keysyms_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(r.get()));
  }

  xcb_connection_t* c_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  xcb_window_t sink_ = XCB_NONE;
  xcb_keycode_t min_code_ = 8;
  std::size_t per_code_ = 1;
  std::vector<xcb_keysym_t> keysyms_;
  std::vector<xcb_generic_event_t> pending_;
};

// Reports changes of the CLIPBOARD selection's owner through XFixes, so a test can wait
// for a child process to take the clipboard without polling.
class OwnerWatch {
 public:
  explicit OwnerWatch(const std::string& display) {
    c_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c_)) throw std::runtime_error("watch cannot connect to " + display);
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c_, &xcb_xfixes_id);
    if (!ext || !ext->present) throw std::runtime_error("no XFixes");
    first_event_ = ext->first_event;
    std::free(xcb_xfixes_query_version_reply(c_, xcb_xfixes_query_version(c_, 5, 0), nullptr));
    XcbPtr<xcb_intern_atom_reply_t> atom(
        xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, 9, "CLIPBOARD"), nullptr));
    clipboard_ = atom->atom;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    window_ = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_xfixes_select_selection_input(c_, window_, clipboard_,
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }
  ~OwnerWatch() { xcb_disconnect(c_); }
  OwnerWatch(const OwnerWatch&) = delete;
  OwnerWatch& operator=(const OwnerWatch&) = delete;

  // Waits for the next owner change; false when `limit` passes first.
  bool wait_for_new_owner(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return wait_for_x_event(c_, limit, [&](const xcb_generic_event_t& ev) {
      return (ev.response_type & 0x7f) == first_event_ + XCB_XFIXES_SELECTION_NOTIFY;
    });
  }

 private:
  xcb_connection_t* c_ = nullptr;
  xcb_atom_t clipboard_ = XCB_NONE;
  xcb_window_t window_ = XCB_NONE;
  std::uint8_t first_event_ = 0;
};

// A child process in its own process group on `display`, with its standard input fed from
// a pipe and its output collected; the group is killed when the object goes.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& display) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> env_storage;
    for (char** e = environ; *e != nullptr; ++e)
      if (std::strncmp(*e, "DISPLAY=", 8) != 0) env_storage.emplace_back(*e);
    env_storage.push_back("DISPLAY=" + display);
    std::vector<char*> envp;
    for (auto& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    const int rc = posix_spawnp(&pid_, argp[0], &actions, &attr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error("cannot start " + argv[0]);
    }
  }
  ~Child() {
    close_input();
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void write_input(const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::write(in_, data.data() + done, data.size() - done);
      if (n <= 0) throw std::runtime_error("write to child failed");
      done += static_cast<std::size_t>(n);
    }
  }
  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // Reads the output to its end and waits for the exit; the exit status.
  int finish(std::string& output) {
    close_input();
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) break;
      output.append(buf, static_cast<std::size_t>(n));
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

  // Like finish, but gives up once `limit` has passed: none then, and the group is killed
  // when the object goes.
  std::optional<int> finish_within(std::chrono::milliseconds limit, std::string& output) {
    close_input();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
              .count();
      if (left <= 0) return std::nullopt;
      pollfd pfd{out_, POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(left)) <= 0) continue;
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) break;
      output.append(buf, static_cast<std::size_t>(n));
    }
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      ::usleep(10'000);
    }
  }

  // Stops the group and waits until the child is stopped: it then does nothing until
  // resume().
  bool pause() {
    if (pid_ <= 0 || ::kill(-pid_, SIGSTOP) != 0) return false;
    int status = 0;
    return ::waitpid(pid_, &status, WUNTRACED) == pid_ && WIFSTOPPED(status);
  }
  void resume() {
    if (pid_ > 0) ::kill(-pid_, SIGCONT);
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
};

// Runs `xclip -o` on the clipboard and returns what it printed; none when it failed.
inline std::optional<std::string> xclip_read(const std::string& display) {
  Child xclip({"xclip", "-o", "-selection", "clipboard"}, display);
  std::string out;
  const int status = xclip.finish(out);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

// Starts xclip serving `data` as the clipboard (of type `target`) and waits until it owns
// the clipboard; it serves until the returned child goes.
inline std::unique_ptr<Child> xclip_serve(const std::string& display, const std::string& data,
                                          const std::string& target = "UTF8_STRING") {
  OwnerWatch watch(display);
  auto child = std::make_unique<Child>(
      std::vector<std::string>{"xclip", "-i", "-selection", "clipboard", "-t", target, "-quiet"}, display);
  child->write_input(data);
  child->close_input();
  if (!watch.wait_for_new_owner()) throw std::runtime_error("xclip did not take the clipboard");
  return child;
}

}  // namespace vl_test::x11
