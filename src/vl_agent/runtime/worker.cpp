#include "vl_agent/runtime/worker.hpp"

#include <system_error>

#include "vl_agent/runtime/thread_name.hpp"

namespace vl_agent::runtime {

BoundedWorker::BoundedWorker(std::size_t threads, std::size_t queue_limit) : queue_limit_(queue_limit) {
  for (std::size_t i = 0; i < threads; ++i) {
    try {
      threads_.emplace_back([this] {
        name_this_thread("worker");
        serve();
      });
    } catch (const std::system_error&) {
      break;  // serve with the threads we have; with none, every job is refused
    }
  }
}

BoundedWorker::~BoundedWorker() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

bool BoundedWorker::try_post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || threads_.empty() || jobs_.size() >= queue_limit_) return false;
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
  return true;
}

void BoundedWorker::serve() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    try {
      job();
    } catch (...) {
      // a job's failure is its own; the worker serves the next one
    }
  }
}

}  // namespace vl_agent::runtime
