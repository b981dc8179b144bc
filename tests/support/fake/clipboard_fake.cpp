/*
 * Implements a clipboard on top of a ClipboardState that the test holds as well. The opener hands
 * out clipboards that share that state, so text set through one is read back through another.
 * Access here is under the state's mutex, and each set wakes wait_for_sets.
 */
#include "support/fake/clipboard_fake.hpp"

namespace vl_agent::platform::fake {

namespace {

using vl_protocol::err;
using vl_protocol::Result;

class FakeClipboard final : public Clipboard {
 public:
  explicit FakeClipboard(std::shared_ptr<ClipboardState> state) : state_(std::move(state)) {}

  Result<std::string, ClipboardError> get_text() override {
    std::lock_guard lock(state_->mutex);
    // A set read_error wins over any text present.
    if (state_->read_error) return err(*state_->read_error);
    if (!state_->text) return err(ClipboardError{ClipboardError::Kind::NoText, "the clipboard is empty"});
    return *state_->text;
  }

  Result<void, ClipboardError> set_text(std::string text) override {
    std::lock_guard lock(state_->mutex);
    state_->sets.push_back(text);
    state_->text = std::move(text);
    state_->changed.notify_all();
    return {};
  }

 private:
  std::shared_ptr<ClipboardState> state_;
};

}  // namespace

// Counts all sets since the state was created, so those made before the call count too.
bool ClipboardState::wait_for_sets(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex);
  return changed.wait_for(lock, limit, [&] { return sets.size() >= count; });
}

ClipboardOpener clipboard_opener(std::shared_ptr<ClipboardState> state) {
  return [state]() -> Result<std::unique_ptr<Clipboard>, ClipboardError> {
    {
      // Looked up on each opening, so a test can set or clear the error between two.
      std::lock_guard lock(state->mutex);
      if (state->open_error) return err(*state->open_error);
    }
    return std::unique_ptr<Clipboard>(new FakeClipboard(state));
  };
}

}  // namespace vl_agent::platform::fake
