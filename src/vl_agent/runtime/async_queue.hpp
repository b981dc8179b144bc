// The receiving end of a queue read by a coroutine (see queue.hpp for the sending side).
// It either rings a doorbell of its owner's choosing (the engine's many-source wait) or
// awaits one item at a time with pop(). One reading coroutine, on a strand.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <optional>
#include <utility>

#include "vl_agent/runtime/doorbell.hpp"
#include "vl_agent/runtime/queue.hpp"

namespace vl_agent::runtime {

template <class T>
class AsyncReceiver {
 public:
  AsyncReceiver() = default;
  explicit AsyncReceiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}
  AsyncReceiver(AsyncReceiver&&) noexcept = default;
  AsyncReceiver& operator=(AsyncReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  AsyncReceiver(const AsyncReceiver&) = delete;
  AsyncReceiver& operator=(const AsyncReceiver&) = delete;
  ~AsyncReceiver() { release(); }

  // Rings `bell` after every push and on closing.
  void notify(const std::shared_ptr<Doorbell>& bell) { state_->set_notify(bell->ringer()); }

  std::optional<T> try_pop() { return state_->try_pop(); }
  // Closed and nothing left to read.
  bool finished() const { return !state_ || state_->finished(); }
  std::size_t size() const { return state_->size(); }

  // The next item; none once the queue is closed and empty. Must be awaited on a strand.
  // The doorbell lives only while waiting, so the receiver may outlive the io_context.
  boost::asio::awaitable<std::optional<T>> pop() {
    if (auto item = state_->try_pop()) co_return item;
    auto bell = Doorbell::create(co_await boost::asio::this_coro::executor);
    notify(bell);
    for (;;) {
      if (auto item = state_->try_pop()) co_return item;
      if (state_->finished()) co_return std::nullopt;
      co_await bell->wait();
    }
  }

  // Refuses every later send and drops what is queued.
  void close() {
    if (state_) state_->discard();
  }

 private:
  void release() {
    if (state_) {
      state_->set_notify({});
      state_->discard();
    }
  }
  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
struct AsyncQueue {
  using Sender = runtime::Sender<T>;
  using Receiver = AsyncReceiver<T>;

  static std::pair<Sender, Receiver> create() {
    auto state = std::make_shared<detail::QueueState<T>>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace vl_agent::runtime
