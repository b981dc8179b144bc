// Session-service test helpers: a SendFn that records what a service sends and lets the
// test wait for a message, an io_context run by its own thread, and process checks.
#pragma once

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vl_agent/runtime/process_registry.hpp"
#include "vl_agent/session/send.hpp"
#include "vl_protocol/messages/session.hpp"

namespace vl_test {

class Recorder {
 public:
  vl_agent::session::SendFn sender() {
    return [this](const vl_protocol::messages::SessionMsg& msg) {
      std::lock_guard lock(mutex_);
      messages_.push_back(msg);
      changed_.notify_all();
    };
  }

  std::vector<vl_protocol::messages::SessionMsg> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }

  // Waits until `done` holds for the messages so far; false after `limit`.
  bool wait_for(const std::function<bool(const std::vector<vl_protocol::messages::SessionMsg>&)>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(messages_); });
  }

  // Waits until a message of type T has arrived.
  template <class T>
  bool wait_for_a(std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    return wait_for(
        [](const auto& msgs) {
          for (const auto& m : msgs)
            if (m.template get_if<T>()) return true;
          return false;
        },
        limit);
  }

  template <class T>
  std::vector<T> all() const {
    std::vector<T> out;
    for (const auto& m : messages())
      if (auto* p = m.template get_if<T>()) out.push_back(*p);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<vl_protocol::messages::SessionMsg> messages_;
};

// An io_context with one thread running it for the life of the object.
class IoThread {
 public:
  IoThread() : guard_(ioc_.get_executor()), thread_([this] { ioc_.run(); }) {}
  ~IoThread() {
    guard_.reset();
    ioc_.stop();
    thread_.join();
  }
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  boost::asio::any_io_executor executor() { return ioc_.get_executor(); }

 private:
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// True while `pid` exists and is not a zombie.
inline bool process_alive(long pid) {
  const auto proc = vl_agent::runtime::read_process(static_cast<pid_t>(pid));
  return proc && proc->state != 'Z' && proc->state != 'X';
}

// Waits until `pid` is gone or a zombie; false when it still runs after `limit`. A process
// descriptor becomes readable the moment the process ends.
inline bool wait_gone(long pid, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return errno == ESRCH || !process_alive(pid);
  pollfd p{fd, POLLIN, 0};
  int r;
  do r = ::poll(&p, 1, static_cast<int>(limit.count()));
  while (r < 0 && errno == EINTR);
  ::close(fd);
  return r > 0;
}

}  // namespace vl_test
