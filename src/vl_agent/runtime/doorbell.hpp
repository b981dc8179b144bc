// The wake-up of a task that waits on many sources: producers on any thread ring it, the
// one waiting coroutine sleeps on it until rung or until a deadline. A ring that comes
// while nobody waits is kept for the next wait, so no wake-up is lost.
// The waiter's executor must be a strand (or a context run by one thread): rings are
// delivered through it. The doorbell must go before its executor's context does.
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
#include <mutex>

namespace vl_agent::runtime {

class Doorbell : public std::enable_shared_from_this<Doorbell> {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  static std::shared_ptr<Doorbell> create(boost::asio::any_io_executor executor) {
    return std::shared_ptr<Doorbell>(new Doorbell(std::move(executor)));
  }

  Doorbell(const Doorbell&) = delete;
  Doorbell& operator=(const Doorbell&) = delete;

  // Waits for a ring in flight on another thread to finish posting, so that no ring ever
  // reaches the executor after this.
  ~Doorbell() {
    std::lock_guard lock(link_->mutex);
    link_->bell = nullptr;
  }

  // Any thread; does nothing once the doorbell is gone. A ring never takes a share of the
  // doorbell: were it to hold the last one, the doorbell (and its timer) would be destroyed
  // on the ringing thread, possibly after the owner's io_context is gone.
  std::function<void()> ringer() {
    return [link = link_] {
      std::lock_guard lock(link->mutex);
      if (link->bell) link->bell->post_ring();
    };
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
  // What ringers hold instead of the doorbell.
  struct Link {
    std::mutex mutex;
    Doorbell* bell = nullptr;
  };

  explicit Doorbell(boost::asio::any_io_executor executor)
      : executor_(std::move(executor)), timer_(executor_), link_(std::make_shared<Link>()) {
    link_->bell = this;
  }

  // Under the link's lock, so the doorbell and its executor are alive.
  void post_ring() {
    boost::asio::post(executor_, [weak = weak_from_this()] {
      // On the waiter's executor: if this is the last share, the doorbell goes here, on its own context.
      if (auto self = weak.lock()) {
        self->rung_ = true;
        self->timer_.cancel();
      }
    });
  }

  boost::asio::any_io_executor executor_;
  boost::asio::steady_timer timer_;
  bool rung_ = false;
  std::shared_ptr<Link> link_;
};

}  // namespace vl_agent::runtime
