// The process's asynchronous runtime, sized to its one hub connection: an io_context run by
// two `engine` threads (the engine task and the hub link on one strand, session tasks,
// tunnels and commands on others; nothing there blocks, so more threads would only idle),
// and a pool of two `pool` threads for blocking work (screen grab, tile diff and frame
// sealing, file listings and upload chunks). The tile encoders are the capture's own threads.
// Host::start builds it in both modes and Host::stop shuts it down when the front end has
// gone. Built, shut down and destroyed on one thread (the main thread); its executors may be
// used from any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "vl_protocol/result.hpp"

namespace vl_agent::runtime {

class TaskRuntime {
 public:
  // Threads for blocking work, beside the io_context's own.
  static constexpr std::size_t kBlockingThreads = 2;
  // Threads running the io_context: a second one keeps a strand's turn from waiting on a
  // handler of another that is still running.
  static constexpr unsigned kIoThreads = 2;

  // Starts the threads; an error when not one io thread could be started.
  static vl_protocol::Result<std::unique_ptr<TaskRuntime>> start(
      std::size_t blocking_threads = kBlockingThreads);
  // Stops whatever still runs and waits for it without a limit.
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  boost::asio::io_context& context() { return ioc_; }
  boost::asio::any_io_executor blocking() { return blocking_.get_executor(); }
  std::size_t io_threads() const { return threads_.size(); }

  // Lets the tasks end by themselves (no new work is kept waiting for), then stops the
  // blocking pool; true when every thread ended within `limit`. When it did not, the
  // io_context is stopped and false comes back: threads may still use the runtime, so
  // the caller leaves it to the end of the process (abandon) instead of destroying it.
  bool shut_down(std::chrono::milliseconds limit);

  // Lets the process end without waiting: the runtime is never destroyed.
  static void abandon(std::unique_ptr<TaskRuntime> runtime);

 private:
  TaskRuntime();
  void thread_ended();
  // Waits for the blocking pool's threads; the pool must have been stopped.
  void join_pool();

  // Each context's queued work may hold the other's executor, so the destructor drops
  // the queued work of both (shutdown) while both still live, before either is destroyed.
  struct Pool : boost::asio::thread_pool {
    using thread_pool::shutdown;
    using thread_pool::thread_pool;
  };
  struct Context : boost::asio::io_context {
    using io_context::shutdown;
  };

  Pool blocking_;
  Context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::vector<std::thread> pool_threads_;
  std::thread pool_joiner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t io_finished_ = 0;
  bool pool_finished_ = false;
};

}  // namespace vl_agent::runtime
