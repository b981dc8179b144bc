// Where a session's threads (its file work, its password checks) hand results to the engine
// task: closed when the session's stop signal fires, which it does as the session's record
// is dropped, also when the engine itself goes at shutdown. A closed mailbox takes nothing,
// and what was posted before runs as nothing: so no thread reaches an engine, or an
// executor, that is gone. Any thread posts; handlers run on the engine's executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <memory>
#include <mutex>

#include "vl_agent/runtime/stop_signal.hpp"

namespace vl_agent::runtime {

class Mailbox : public std::enable_shared_from_this<Mailbox> {
 public:
  // A mailbox to `executor` that closes when `stop` does.
  static std::shared_ptr<Mailbox> open(boost::asio::any_io_executor executor, const StopToken& stop) {
    auto mailbox = std::shared_ptr<Mailbox>(new Mailbox(std::move(executor)));
    // Taking the lock waits for a post under way: once stop() returns, none reaches the executor.
    stop.on_stop([weak = std::weak_ptr<Mailbox>(mailbox)] {
      if (auto m = weak.lock()) {
        std::lock_guard lock(m->mutex_);
        m->closed_ = true;
      }
    });
    return mailbox;
  }

  // Runs `handler` on the executor unless the mailbox is closed by then; false when it is
  // closed now, and `handler` goes with this call, on the calling thread.
  bool post(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    boost::asio::post(executor_, [self = shared_from_this(), handler = std::move(handler)] {
      if (!self->closed()) handler();
    });
    return true;
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  explicit Mailbox(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

  boost::asio::any_io_executor executor_;
  mutable std::mutex mutex_;
  bool closed_ = false;
};

}  // namespace vl_agent::runtime
