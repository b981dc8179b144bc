// The input thread: one plain thread for the whole process that injects the technician's
// pointer and keyboard events in the order the engine queued them. Senders may live on any
// thread; sending never blocks, and once the thread is gone messages are dropped. The queue
// is bounded, and what the user withdraws (view-only, end of session) is dropped at once,
// also a text being typed. The thread keeps track of the keys and buttons it holds down and
// lets go of them whenever input is dropped or refused and when it ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "vl_agent/platform/input_injector.hpp"
#include "vl_protocol/messages/session_records.hpp"
#include "vl_protocol/messages/session_screen.hpp"
#include "vl_protocol/result.hpp"

namespace vl_agent::capture {
class CaptureCtl;
}

namespace vl_agent::input {

// One pointer or key event, its position already in desktop coordinates.
struct Event {
  vl_protocol::messages::InputKind kind = vl_protocol::messages::InputKind::MouseMove;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t button = 0;  // 1 right, 2 middle, anything else left
  std::int32_t delta = 0;   // wheel, in multiples of 120 per click
  std::uint16_t virtual_key = 0;
  bool key_up = false;
};

struct Text {
  std::string text;
};

// Hands the running session's capture block to the thread (none between sessions).
struct SetCapture {
  std::shared_ptr<capture::CaptureCtl> capture;
};

using InputMsg = std::variant<Event, Text, SetCapture>;

// The queue message for a technician's InputEvent: its point mapped from the technician's
// picture to the desktop with the session's capture block, everything else as received.
Event desktop_event(const vl_protocol::messages::InputEvent& event, const capture::CaptureCtl& capture);

// The key for a Windows virtual-key code; none for codes without one.
std::optional<platform::Key> map_vk(std::uint16_t virtual_key);

platform::MouseButton map_button(std::int32_t button);

// Wheel clicks of one event at most: a hostile delta must not hold the thread for hours.
inline constexpr std::int32_t kMaxWheelClicks = 50;
// Pointer and key messages waiting at most; more are refused.
inline constexpr std::size_t kMaxQueuedMessages = 256;
// Bytes of text waiting to be typed at most; a text is still taken when none waits.
inline constexpr std::size_t kMaxQueuedTextBytes = 8 * 1024;
// Characters typed in one step; between steps the thread checks the text is still wanted.
inline constexpr std::size_t kTypeStepChars = 16;

// Wheel clicks for a delta: at least one per non-zero delta, upwards (negative) when the
// delta is positive, at most kMaxWheelClicks.
std::int32_t wheel_clicks(std::int32_t delta);

// Injects one event; the injector's errors are dropped, and a pointer move that fails skips
// the press or release of the same event.
void inject(platform::InputInjector& injector, const Event& event);

// The sending end of the input queue. Copies share one queue; the thread ends when every
// copy is gone and the queue is drained.
class InputSender {
 public:
  // A pointer or key message that does not fit the queue is refused with a log line, and
  // what the thread holds is let go once the messages before it have played.
  void send(InputMsg msg) const;
  // Drops every queued pointer and key message and stops the text being typed after its
  // current step; capture hand-overs stay. Then the thread releases every key it holds, in
  // the reverse order of pressing, and then every button. For the end of a session and
  // view-only.
  void drop_queued() const;
  // Releases what the thread holds once the messages queued before have played: for
  // input the engine discards, whose key-ups would otherwise never come.
  void release_held() const;

 private:
  friend vl_protocol::Result<InputSender> spawn(platform::InjectorFactory factory);
  struct Life;
  explicit InputSender(std::shared_ptr<Life> life) : life_(std::move(life)) {}
  std::shared_ptr<Life> life_;
};

// Starts the input thread (detached), which creates its injector with `factory`; without
// one it ends at once and every later send is dropped. Fails only when no thread can be
// started, with "failed to spawn thread".
vl_protocol::Result<InputSender> spawn(platform::InjectorFactory factory = platform::open_input_injector);

}  // namespace vl_agent::input
