// A value handed over once: the sender gives it (or is dropped without giving, which the
// receiver sees as closed); the receiver takes it without waiting, blocks for it, or is
// notified. Dropping the receiver makes the send fail. Any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vl_agent::runtime {

namespace detail {

template <class T>
struct OneShotState {
  void wake() {
    std::function<void()> n;
    {
      std::lock_guard lock(mutex);
      n = notify;
    }
    cv.notify_all();
    if (n) n();
  }

  std::mutex mutex;
  std::condition_variable cv;
  std::optional<T> value;
  bool sender_done = false;  // sent, or dropped without sending
  bool receiver_gone = false;
  std::function<void()> notify;
};

}  // namespace detail

template <class T>
class OneShotSender {
 public:
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() { release(); }

  // False when the receiver is gone or a value was already sent.
  bool send(T value) {
    if (!state_) return false;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receiver_gone || state_->sender_done) return false;
      state_->value = std::move(value);
      state_->sender_done = true;
    }
    state_->wake();
    return true;
  }

 private:
  void release() {
    if (!state_) return;
    bool changed = false;
    {
      std::lock_guard lock(state_->mutex);
      changed = !state_->sender_done;
      state_->sender_done = true;
    }
    if (changed) state_->wake();
    state_.reset();
  }
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
 public:
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneShotReceiver(const OneShotReceiver&) = delete;
  OneShotReceiver& operator=(const OneShotReceiver&) = delete;
  ~OneShotReceiver() { release(); }

  // The value when it has been sent (taken out); none otherwise.
  std::optional<T> try_take() {
    std::lock_guard lock(state_->mutex);
    return std::exchange(state_->value, std::nullopt);
  }
  // The sender has sent or is gone: nothing more will come.
  bool done() const {
    std::lock_guard lock(state_->mutex);
    return state_->sender_done;
  }
  // Blocks until sent or the sender is gone, at most `limit`.
  std::optional<T> wait_for(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait_for(lock, limit, [&] { return state_->sender_done; });
    return std::exchange(state_->value, std::nullopt);
  }
  void notify(std::function<void()> fn) {
    std::lock_guard lock(state_->mutex);
    state_->notify = std::move(fn);
  }

 private:
  void release() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    state_->notify = nullptr;
  }
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
struct OneShot {
  using Sender = OneShotSender<T>;
  using Receiver = OneShotReceiver<T>;

  static std::pair<Sender, Receiver> create() {
    auto state = std::make_shared<detail::OneShotState<T>>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace vl_agent::runtime
