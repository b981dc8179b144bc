// A small bounded pool for work that would otherwise get a thread of its own per request
// (update requests, clipboard reads): a flood of requests can fill it, never exhaust the
// process. A job that does not fit is refused, and the caller answers the request with an
// error. Any thread may post; the destructor waits for running and queued jobs.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vl_agent::runtime {

class BoundedWorker {
 public:
  // Threads that serve jobs at once.
  static constexpr std::size_t kDefaultThreads = 2;
  // Jobs that may wait for a thread; beyond that requests are refused.
  static constexpr std::size_t kDefaultQueue = 32;

  explicit BoundedWorker(std::size_t threads = kDefaultThreads, std::size_t queue_limit = kDefaultQueue);
  ~BoundedWorker();
  BoundedWorker(const BoundedWorker&) = delete;
  BoundedWorker& operator=(const BoundedWorker&) = delete;

  // False when the job was not taken (queue full, no thread could be started, shutting down).
  bool try_post(std::function<void()> job);

  std::size_t threads() const { return threads_.size(); }

 private:
  void serve();

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::size_t queue_limit_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace vl_agent::runtime
