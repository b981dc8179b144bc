#include "vl_agent/session/input.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace vl_agent::input {

namespace {

using platform::NamedKey;
using vl_protocol::messages::InputKind;

// A wheel click is 120 units of delta on the technician's side.
constexpr std::int64_t kWheelDeltaPerClick = 120;

struct Queue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<InputMsg> messages;
  bool senders_gone = false;
  bool receiver_gone = false;
};

void run(std::shared_ptr<Queue> queue, platform::InjectorFactory factory) {
  auto injector = factory ? factory()
                          : vl_protocol::Result<std::unique_ptr<platform::InputInjector>>(
                                vl_protocol::err("no input injection"));
  if (!injector) {
    std::lock_guard lock(queue->mutex);
    queue->receiver_gone = true;
    queue->messages.clear();
    return;
  }
  // Kept for the session's lifetime; nothing reads it on this desktop.
  std::shared_ptr<capture::CaptureCtl> capture;
  for (;;) {
    InputMsg msg;
    {
      std::unique_lock lock(queue->mutex);
      queue->ready.wait(lock, [&] { return !queue->messages.empty() || queue->senders_gone; });
      if (queue->messages.empty()) {
        queue->receiver_gone = true;
        return;
      }
      msg = std::move(queue->messages.front());
      queue->messages.pop_front();
    }
    if (auto* event = std::get_if<Event>(&msg)) {
      inject(**injector, *event);
    } else if (auto* text = std::get_if<Text>(&msg)) {
      if (!text->text.empty()) (void)(*injector)->type_text(text->text);
    } else {
      capture = std::move(std::get<SetCapture>(msg).capture);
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
  const std::int64_t steps = std::max<std::int64_t>(std::llabs(delta) / kWheelDeltaPerClick, 1);
  return static_cast<std::int32_t>(delta > 0 ? -steps : steps);
}

void inject(platform::InputInjector& injector, const Event& e) {
  switch (e.kind) {
    case InputKind::MouseMove:
      (void)injector.move_to(e.x, e.y);
      break;
    case InputKind::MouseDown:
    case InputKind::MouseUp:
      if (injector.move_to(e.x, e.y))
        (void)injector.button(map_button(e.button), e.kind == InputKind::MouseDown);
      break;
    case InputKind::Wheel:
      if (const std::int32_t clicks = wheel_clicks(e.delta); clicks != 0) (void)injector.scroll(clicks);
      break;
    case InputKind::Key:
      if (const auto key = map_vk(e.virtual_key)) (void)injector.key(*key, !e.key_up);
      break;
  }
}

void InputSender::send(InputMsg msg) const {
  if (!life_) return;
  Queue& q = *life_->queue;
  std::lock_guard lock(q.mutex);
  if (q.receiver_gone) return;
  q.messages.push_back(std::move(msg));
  q.ready.notify_one();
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
