// The wake-up of a task that waits on many sources: producers on any thread ring it, the
// one waiting coroutine sleeps on it until rung or until a deadline. A ring that comes
// while nobody waits is kept for the next wait, so no wake-up is lost.
// The waiter's executor must be a strand (or a context run by one thread): rings are
// delivered through it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>

namespace vl_agent::runtime {

class Doorbell : public std::enable_shared_from_this<Doorbell> {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  static std::shared_ptr<Doorbell> create(boost::asio::any_io_executor executor) {
    return std::shared_ptr<Doorbell>(new Doorbell(std::move(executor)));
  }

  // Any thread. Safe after the doorbell is gone.
  std::function<void()> ringer() {
    return [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->ring();
    };
  }

  void ring() {
    boost::asio::post(executor_, [self = shared_from_this()] {
      self->rung_ = true;
      self->timer_.cancel();
    });
  }

  // Returns true when rung, false when the deadline passed first.
  boost::asio::awaitable<bool> wait_until(TimePoint deadline) {
    if (!rung_) {
      timer_.expires_at(deadline);
      boost::system::error_code ec;
      co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
    const bool rung = rung_;
    rung_ = false;
    co_return rung;
  }

  boost::asio::awaitable<void> wait() { co_await wait_until(TimePoint::max()); }

  const boost::asio::any_io_executor& executor() const { return executor_; }

 private:
  explicit Doorbell(boost::asio::any_io_executor executor)
      : executor_(std::move(executor)), timer_(executor_) {}

  boost::asio::any_io_executor executor_;
  boost::asio::steady_timer timer_;
  bool rung_ = false;
};

}  // namespace vl_agent::runtime
