#include "vl_agent/session/input.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "vl_agent/runtime/thread_name.hpp"
#include "vl_agent/session/capture_ctl.hpp"
#include "vl_agent/state/log.hpp"
#include "vl_protocol/utf8.hpp"

namespace vl_agent::input {

namespace {

namespace utf8 = vl_protocol::utf8;
using platform::NamedKey;
using vl_protocol::messages::InputKind;

// A wheel click is 120 units of delta on the technician's side.
constexpr std::int64_t kWheelDeltaPerClick = 120;

struct Queued {
  InputMsg msg;
  std::uint64_t epoch = 0;  // pointer and key messages only count while it is current
  // Not input: once what came before has played, let go of what the thread holds.
  bool release_held = false;
};

// Event and Text messages: what the bounds count and a drop removes.
bool is_input(const Queued& item) {
  return !item.release_held && !std::holds_alternative<SetCapture>(item.msg);
}

struct Queue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Queued> messages;
  // Raised by drop_queued: whatever was queued before is no longer wanted.
  std::uint64_t epoch = 0;
  std::size_t input_messages = 0;  // queued Event and Text messages
  std::size_t text_bytes = 0;      // queued text
  bool refusing = false;           // a refusal was logged since the queue last had room
  bool senders_gone = false;
  bool receiver_gone = false;

  bool current(std::uint64_t of) {
    std::lock_guard lock(mutex);
    return of == epoch;
  }

  // Queues a release after what waits; one is enough until more input comes.
  void queue_release() {
    if (!messages.empty() && messages.back().release_held) return;
    messages.push_back(Queued{Event{}, epoch, true});
    ready.notify_one();
  }
};

// What the thread has pressed and not let go, each in the order pressed. The technician's
// key-ups may never come (dropped, refused, the session gone): whatever is still down when
// control is withdrawn is released here, so the user's next keystroke is not a shortcut
// and the next click not a drag.
class Held {
 public:
  void press(const platform::Key& key) {
    if (std::find(keys_.begin(), keys_.end(), key) == keys_.end()) keys_.push_back(key);
  }
  // A key-up for a key the thread never pressed changes nothing here.
  void release(const platform::Key& key) { std::erase(keys_, key); }
  void press(platform::MouseButton button) {
    if (std::find(buttons_.begin(), buttons_.end(), button) == buttons_.end()) buttons_.push_back(button);
  }
  void release(platform::MouseButton button) { std::erase(buttons_, button); }

  // Keys last pressed first, then the buttons; the injector's errors are dropped.
  void release_all(platform::InputInjector& injector) {
    for (auto it = keys_.rbegin(); it != keys_.rend(); ++it) (void)injector.key(*it, false);
    for (auto it = buttons_.rbegin(); it != buttons_.rend(); ++it) (void)injector.button(*it, false);
    keys_.clear();
    buttons_.clear();
  }

 private:
  std::vector<platform::Key> keys_;
  std::vector<platform::MouseButton> buttons_;
};

std::size_t text_size(const InputMsg& msg) {
  const auto* text = std::get_if<Text>(&msg);
  return text ? text->text.size() : 0;
}

// Types `text` a few characters at a time while it is still wanted.
void type_in_steps(platform::InputInjector& injector, std::string_view text, Queue& queue,
                   std::uint64_t epoch) {
  while (!text.empty()) {
    if (!queue.current(epoch)) return;
    std::size_t end = 0;
    for (std::size_t chars = 0; end < text.size() && chars < kTypeStepChars; ++chars) {
      const auto d = utf8::decode(text.substr(end));
      end += d ? d->length : utf8::invalid_prefix_length(text.substr(end));
    }
    (void)injector.type_text(text.substr(0, end));
    text.remove_prefix(end);
  }
}

// Injects one event and notes what it presses or lets go.
void inject_held(platform::InputInjector& injector, const Event& e, Held& held) {
  switch (e.kind) {
    case InputKind::MouseMove:
      (void)injector.move_to(e.x, e.y);
      break;
    case InputKind::MouseDown:
    case InputKind::MouseUp:
      if (injector.move_to(e.x, e.y)) {
        const auto button = map_button(e.button);
        const bool down = e.kind == InputKind::MouseDown;
        (void)injector.button(button, down);
        if (down) {
          held.press(button);
        } else {
          held.release(button);
        }
      }
      break;
    case InputKind::Wheel:
      if (const std::int32_t clicks = wheel_clicks(e.delta); clicks != 0) (void)injector.scroll(clicks);
      break;
    case InputKind::Key:
      if (const auto key = map_vk(e.virtual_key)) {
        (void)injector.key(*key, !e.key_up);
        if (e.key_up) {
          held.release(*key);
        } else {
          held.press(*key);
        }
      }
      break;
  }
}

void run(std::shared_ptr<Queue> queue, platform::InjectorFactory factory) {
  runtime::name_this_thread("input");
  auto injector = factory ? factory()
                          : vl_protocol::Result<std::unique_ptr<platform::InputInjector>>(
                                vl_protocol::err("no input injection"));
  if (!injector) {
    std::lock_guard lock(queue->mutex);
    queue->receiver_gone = true;
    queue->messages.clear();
    return;
  }
  Held held;
  std::uint64_t epoch = 0;  // the last drop the thread has answered
  // Kept for the session's lifetime; nothing reads it on this desktop.
  std::shared_ptr<capture::CaptureCtl> capture;
  for (;;) {
    Queued item;
    {
      std::unique_lock lock(queue->mutex);
      queue->ready.wait(
          lock, [&] { return !queue->messages.empty() || queue->senders_gone || queue->epoch != epoch; });
      if (queue->epoch != epoch) {
        // A drop: the key-ups that waited are gone with the rest.
        epoch = queue->epoch;
        lock.unlock();
        held.release_all(**injector);
        continue;
      }
      if (queue->messages.empty()) {
        queue->receiver_gone = true;
        lock.unlock();
        held.release_all(**injector);
        return;
      }
      item = std::move(queue->messages.front());
      queue->messages.pop_front();
      if (is_input(item)) {
        --queue->input_messages;
        queue->text_bytes -= text_size(item.msg);
        if (item.epoch != queue->epoch) continue;
      }
    }
    if (item.release_held) {
      held.release_all(**injector);
    } else if (auto* event = std::get_if<Event>(&item.msg)) {
      inject_held(**injector, *event, held);
    } else if (auto* text = std::get_if<Text>(&item.msg)) {
      type_in_steps(**injector, text->text, *queue, item.epoch);
    } else {
      capture = std::move(std::get<SetCapture>(item.msg).capture);
    }
  }
}

}  // namespace

struct InputSender::Life {
  explicit Life(std::shared_ptr<Queue> q) : queue(std::move(q)) {}
  ~Life() {
    std::lock_guard lock(queue->mutex);
    queue->senders_gone = true;
    queue->ready.notify_all();
  }
  Life(const Life&) = delete;
  Life& operator=(const Life&) = delete;
  std::shared_ptr<Queue> queue;
};

Event desktop_event(const vl_protocol::messages::InputEvent& in, const capture::CaptureCtl& capture) {
  const auto at = capture.to_desktop(in.x, in.y);
  return Event{in.kind, at.x, at.y, in.button, in.delta, in.virtual_key, in.key_up};
}

std::optional<platform::Key> map_vk(std::uint16_t vk) {
  if (vk >= 48 && vk <= 57) return platform::Key(static_cast<char32_t>(vk));
  if (vk >= 65 && vk <= 90) return platform::Key(static_cast<char32_t>(vk + 32));
  if (vk >= 112 && vk <= 123)
    return platform::Key(static_cast<NamedKey>(static_cast<int>(NamedKey::F1) + (vk - 112)));
  switch (vk) {
    case 8:
      return NamedKey::Backspace;
    case 9:
      return NamedKey::Tab;
    case 13:
      return NamedKey::Return;
    case 16:
    case 160:
    case 161:
      return NamedKey::Shift;
    case 17:
    case 162:
    case 163:
      return NamedKey::Control;
    case 18:
    case 164:
    case 165:
      return NamedKey::Alt;
    case 20:
      return NamedKey::CapsLock;
    case 27:
      return NamedKey::Escape;
    case 32:
      return NamedKey::Space;
    case 33:
      return NamedKey::PageUp;
    case 34:
      return NamedKey::PageDown;
    case 35:
      return NamedKey::End;
    case 36:
      return NamedKey::Home;
    case 37:
      return NamedKey::Left;
    case 38:
      return NamedKey::Up;
    case 39:
      return NamedKey::Right;
    case 40:
      return NamedKey::Down;
    case 46:
      return NamedKey::Delete;
    case 91:
    case 92:
      return NamedKey::Meta;
    case 186:
      return platform::Key(U';');
    case 187:
      return platform::Key(U'=');
    case 188:
      return platform::Key(U',');
    case 189:
      return platform::Key(U'-');
    case 190:
      return platform::Key(U'.');
    case 191:
      return platform::Key(U'/');
    default:
      return std::nullopt;
  }
}

platform::MouseButton map_button(std::int32_t button) {
  if (button == 1) return platform::MouseButton::Right;
  if (button == 2) return platform::MouseButton::Middle;
  return platform::MouseButton::Left;
}

std::int32_t wheel_clicks(std::int32_t delta) {
  if (delta == 0) return 0;
  const std::int64_t steps =
      std::clamp<std::int64_t>(std::llabs(delta) / kWheelDeltaPerClick, 1, kMaxWheelClicks);
  return static_cast<std::int32_t>(delta > 0 ? -steps : steps);
}

void inject(platform::InputInjector& injector, const Event& e) {
  Held untracked;
  inject_held(injector, e, untracked);
}

void InputSender::send(InputMsg msg) const {
  if (!life_) return;
  Queue& q = *life_->queue;
  std::lock_guard lock(q.mutex);
  if (q.receiver_gone) return;
  if (!std::holds_alternative<SetCapture>(msg)) {
    const std::size_t bytes = text_size(msg);
    const bool full = q.input_messages >= kMaxQueuedMessages ||
                      (bytes > 0 && q.text_bytes > 0 && q.text_bytes + bytes > kMaxQueuedTextBytes);
    if (full) {
      if (!q.refusing) {
        log::input()->warn("input queue full: the technician's input is dropped");
        // The refused message may be the key-up of a key held down.
        q.queue_release();
      }
      q.refusing = true;
      return;
    }
    q.refusing = false;
    ++q.input_messages;
    q.text_bytes += bytes;
  }
  q.messages.push_back(Queued{std::move(msg), q.epoch});
  q.ready.notify_one();
}

void InputSender::drop_queued() const {
  if (!life_) return;
  Queue& q = *life_->queue;
  std::lock_guard lock(q.mutex);
  ++q.epoch;
  std::erase_if(q.messages, [](const Queued& item) { return !std::holds_alternative<SetCapture>(item.msg); });
  q.input_messages = 0;
  q.text_bytes = 0;
  q.refusing = false;
  // The thread lets go of what it holds as soon as it sees the new epoch, idle or not.
  q.ready.notify_one();
}

void InputSender::release_held() const {
  if (!life_) return;
  Queue& q = *life_->queue;
  std::lock_guard lock(q.mutex);
  if (!q.receiver_gone) q.queue_release();
}

vl_protocol::Result<InputSender> spawn(platform::InjectorFactory factory) {
  auto queue = std::make_shared<Queue>();
  try {
    std::thread(run, queue, std::move(factory)).detach();
  } catch (const std::system_error&) {
    return vl_protocol::err("failed to spawn thread");
  }
  return InputSender(std::make_shared<InputSender::Life>(std::move(queue)));
}

}  // namespace vl_agent::input
