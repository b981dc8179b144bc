/*
 * Turns input actions into text lines in an InputLog shared with the test. Each injector call
 * formats one line and passes it to InputLog::add, which stores it, wakes waiting tests and then
 * blocks while the log is held. A test can thus stop an injector in the middle of an action and
 * look at what has been logged.
 */
#include "support/fake/input_fake.hpp"

#include <array>

#include "vl_protocol/utf8.hpp"

namespace vl_agent::platform::fake {

namespace {

using vl_protocol::Result;

// Indexed by the value of NamedKey, so the order must match its enumerators.
constexpr std::array<const char*, 31> kNames = {
    "Backspace", "Tab",    "Return",   "Shift", "Control", "Alt",  "CapsLock", "Escape",
    "Space",     "PageUp", "PageDown", "End",   "Home",    "Left", "Up",       "Right",
    "Down",      "Delete", "Meta",     "F1",    "F2",      "F3",   "F4",       "F5",
    "F6",        "F7",     "F8",       "F9",    "F10",     "F11",  "F12"};
// Catches a missing or extra name, but not two names swapped.
static_assert(kNames.size() == static_cast<std::size_t>(NamedKey::F12) + 1);

const char* button_name(MouseButton b) {
  return b == MouseButton::Right ? "right" : b == MouseButton::Middle ? "middle" : "left";
}

class FakeInjector final : public InputInjector {
 public:
  explicit FakeInjector(std::shared_ptr<InputLog> log) : log_(std::move(log)) {}
  // Goes through add() as well, so destroying an injector blocks while the log is held.
  ~FakeInjector() override { log_->add("released"); }
  FakeInjector(const FakeInjector&) = delete;
  FakeInjector& operator=(const FakeInjector&) = delete;

  Result<void> move_to(std::int32_t x, std::int32_t y) override {
    // A refused move leaves no line in the log.
    if (log_->fail_moves) return vl_protocol::err("pointer move refused");
    log_->add("move " + std::to_string(x) + " " + std::to_string(y));
    return {};
  }
  Result<void> button(MouseButton b, bool down) override {
    log_->add(std::string(down ? "down " : "up ") + button_name(b));
    return {};
  }
  Result<void> scroll(std::int32_t clicks) override {
    log_->add("scroll " + std::to_string(clicks));
    return {};
  }
  Result<void> key(const Key& k, bool down) override {
    log_->add(std::string(down ? "key down " : "key up ") + key_label(k));
    return {};
  }
  Result<void> type_text(std::string_view text) override {
    log_->add("type " + std::string(text));
    return {};
  }

 private:
  std::shared_ptr<InputLog> log_;
};

}  // namespace

void InputLog::add(std::string line) {
  std::unique_lock lock(mutex_);
  lines_.push_back(std::move(line));
  changed_.notify_all();
  // The line is already stored and announced here, so wait_for can see it while the caller is
  // still blocked. Waiting releases the mutex, which let_go needs.
  changed_.wait(lock, [&] { return !held_; });
}

void InputLog::hold() {
  std::lock_guard lock(mutex_);
  held_ = true;
}

void InputLog::let_go() {
  std::lock_guard lock(mutex_);
  held_ = false;
  // Blocked add() calls and wait_for share one condition variable, so everyone is woken and checks
  // their own condition.
  changed_.notify_all();
}

std::vector<std::string> InputLog::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

bool InputLog::wait_for(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return lines_.size() >= count; });
}

// A named key gives its table name, a character its UTF-8 form: U+00E9 becomes the two bytes C3
// A9.
std::string key_label(const Key& key) {
  if (const auto* named = std::get_if<NamedKey>(&key)) return kNames[static_cast<std::size_t>(*named)];
  std::string out;
  vl_protocol::utf8::append(out, std::get<char32_t>(key));
  return out;
}

std::unique_ptr<InputInjector> make_input_injector(std::shared_ptr<InputLog> log) {
  return std::make_unique<FakeInjector>(std::move(log));
}

// Injectors from one factory write to the same log, so their lines interleave in the order they
// were added.
InjectorFactory input_factory(std::shared_ptr<InputLog> log) {
  return [log]() -> Result<std::unique_ptr<InputInjector>> { return make_input_injector(log); };
}

}  // namespace vl_agent::platform::fake
