#include "vl_agent/runtime/task_runtime.hpp"

#include <exception>
#include <system_error>

#include "vl_agent/runtime/thread_name.hpp"

namespace vl_agent::runtime {

namespace asio = boost::asio;

// The pool starts no threads of its own: ours name themselves and then serve it.
TaskRuntime::TaskRuntime() : blocking_(0), work_(asio::make_work_guard(ioc_)) {}

vl_protocol::Result<std::unique_ptr<TaskRuntime>> TaskRuntime::start(std::size_t blocking_threads) {
  std::unique_ptr<TaskRuntime> rt;
  try {
    rt.reset(new TaskRuntime());
  } catch (const std::exception& e) {
    return vl_protocol::err(std::string("cannot start the task runtime: ") + e.what());
  }
  for (unsigned i = 0; i < kIoThreads; ++i) {
    try {
      rt->threads_.emplace_back([r = rt.get()] {
        name_this_thread("engine");
        r->ioc_.run();
        r->thread_ended();
      });
    } catch (const std::system_error&) {
      break;  // run with the threads we have
    }
  }
  if (rt->threads_.empty()) return vl_protocol::err(std::string("cannot start the task runtime's threads"));
  for (std::size_t i = 0; i < blocking_threads; ++i) {
    try {
      rt->pool_threads_.emplace_back([r = rt.get()] {
        name_this_thread("pool");
        r->blocking_.attach();
      });
    } catch (const std::system_error&) {
      break;  // serve with the threads we have
    }
  }
  if (blocking_threads > 0 && rt->pool_threads_.empty())
    return vl_protocol::err(std::string("cannot start the task runtime's blocking threads"));
  return rt;
}

void TaskRuntime::thread_ended() {
  std::lock_guard lock(mutex_);
  ++io_finished_;
  changed_.notify_all();
}

bool TaskRuntime::shut_down(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  work_.reset();
  {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_until(lock, deadline, [&] { return io_finished_ == threads_.size(); })) {
      lock.unlock();
      ioc_.stop();
      return false;
    }
  }
  for (auto& t : threads_) t.join();
  threads_.clear();
  // Nothing waits for blocking work any more; what is queued is dropped, what runs ends.
  blocking_.stop();
  try {
    pool_joiner_ = std::thread([this] {
      name_this_thread("pool-join");
      join_pool();
      std::lock_guard lock(mutex_);
      pool_finished_ = true;
      changed_.notify_all();
    });
  } catch (const std::system_error&) {
    return false;
  }
  std::unique_lock lock(mutex_);
  if (!changed_.wait_until(lock, deadline, [&] { return pool_finished_; })) return false;
  lock.unlock();
  pool_joiner_.join();
  return true;
}

void TaskRuntime::abandon(std::unique_ptr<TaskRuntime> runtime) {
  if (!runtime) return;
  runtime->ioc_.stop();
  for (auto& t : runtime->threads_)
    if (t.joinable()) t.detach();
  for (auto& t : runtime->pool_threads_)
    if (t.joinable()) t.detach();
  if (runtime->pool_joiner_.joinable()) runtime->pool_joiner_.detach();
  // Threads may still use it until the process ends.
  (void)runtime.release();
}

TaskRuntime::~TaskRuntime() {
  work_.reset();
  ioc_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  blocking_.stop();
  if (pool_joiner_.joinable()) {
    pool_joiner_.join();
  } else {
    join_pool();
  }
  // No thread runs either context now. A coroutine dropped from one queue posts its
  // unwinding to its own executor once more, so a second round drops that as well.
  for (int round = 0; round < 2; ++round) {
    blocking_.shutdown();
    ioc_.shutdown();
  }
}

void TaskRuntime::join_pool() {
  for (auto& t : pool_threads_)
    if (t.joinable()) t.join();
}

}  // namespace vl_agent::runtime
