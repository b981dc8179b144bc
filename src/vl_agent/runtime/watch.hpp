// A single shared value with change notification: one writer replaces it whole, readers
// copy it and learn whether they have seen the latest version. When the writer is gone the
// watch reports itself closed and the last value stays readable. Any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace vl_agent::runtime {

namespace detail {

template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}

  void wake() {
    std::shared_ptr<std::function<void()>> n;
    {
      std::lock_guard lock(mutex);
      n = notify;
    }
    cv.notify_all();
    if (n && *n) (*n)();
  }

  mutable std::mutex mutex;
  std::condition_variable cv;
  T value;
  std::uint64_t version = 0;
  bool closed = false;
  std::shared_ptr<std::function<void()>> notify;
};

}  // namespace detail

template <class T>
class WatchReceiver;

// The writing end; dropping it closes the watch.
template <class T>
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender() { release(); }

  void publish(T value) {
    {
      std::lock_guard lock(state_->mutex);
      state_->value = std::move(value);
      ++state_->version;
    }
    state_->wake();
  }

 private:
  void release() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
    }
    state_->wake();
    state_.reset();
  }
  std::shared_ptr<detail::WatchState<T>> state_;
};

// A reading end; copies read independently (each keeps its own seen version).
template <class T>
class WatchReceiver {
 public:
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}

  // A copy of the current value; does not mark it seen.
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  // A copy of the current value, marked seen.
  T take() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }
  // A value was published since the last take().
  bool changed() const {
    std::lock_guard lock(state_->mutex);
    return state_->version != seen_;
  }
  bool closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }
  // Blocks until a value newer than the last take() exists or the writer is gone; true for a change.
  bool wait_changed_for(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait_for(lock, limit, [&] { return state_->version != seen_ || state_->closed; });
    return state_->version != seen_;
  }
  // Called after every publication and on closing, without the lock held. One per watch.
  void notify(std::function<void()> fn) {
    std::lock_guard lock(state_->mutex);
    state_->notify = std::make_shared<std::function<void()>>(std::move(fn));
  }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

template <class T>
struct Watch {
  using Sender = WatchSender<T>;
  using Receiver = WatchReceiver<T>;

  static std::pair<Sender, Receiver> create(T initial) {
    auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace vl_agent::runtime
