// The stop signal of one session: its owner stops it (or drops it, which stops it too)
// and every task, thread and job of the session watches a StopToken. Any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace vl_agent::runtime {

namespace detail {

struct StopState {
  void stop() {
    std::vector<std::function<void()>> run;
    {
      std::lock_guard lock(mutex);
      if (stopped.exchange(true)) return;
      run.swap(callbacks);
    }
    cv.notify_all();
    for (auto& fn : run) fn();
  }

  std::atomic<bool> stopped{false};
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::function<void()>> callbacks;
};

}  // namespace detail

class StopToken {
 public:
  StopToken() = default;
  explicit StopToken(std::shared_ptr<detail::StopState> state) : state_(std::move(state)) {}

  // A token of no signal never stops.
  bool stopped() const { return state_ && state_->stopped.load(); }

  // Blocks until stopped or `limit` passed; true when stopped.
  bool wait_for(std::chrono::steady_clock::duration limit) const {
    if (!state_) return false;
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_for(lock, limit, [&] { return state_->stopped.load(); });
  }

  // Runs `fn` once when the signal stops (at once, on this thread, when it already has).
  void on_stop(std::function<void()> fn) const {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->stopped.load()) {
        state_->callbacks.push_back(std::move(fn));
        return;
      }
    }
    fn();
  }

 private:
  std::shared_ptr<detail::StopState> state_;
};

class StopSignal {
 public:
  StopSignal() : state_(std::make_shared<detail::StopState>()) {}
  StopSignal(StopSignal&&) noexcept = default;
  StopSignal& operator=(StopSignal&& other) noexcept {
    if (this != &other) {
      stop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;
  ~StopSignal() { stop(); }

  void stop() {
    if (state_) state_->stop();
  }
  bool stopped() const { return state_ && state_->stopped.load(); }
  StopToken token() const { return StopToken(state_); }

 private:
  std::shared_ptr<detail::StopState> state_;
};

}  // namespace vl_agent::runtime
