// Holds the threads that pass it until released, and tells when one has arrived: a test
// keeps a job, a task or a thread in place while it looks at what the others do.
#pragma once

#include <condition_variable>
#include <mutex>

namespace vl_test {

struct Gate {
  // Waits here until released.
  void pass() {
    std::unique_lock lock(mutex_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  // Waits until a thread has reached pass().
  void wait_entered() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return entered_; });
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool open_ = false;
};

}  // namespace vl_test
