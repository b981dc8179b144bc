#include "vl_agent/runtime/cleanup_runner.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <utility>

#include "vl_agent/runtime/work_watch.hpp"

namespace vl_agent::runtime {

struct CleanupRunner::State : std::enable_shared_from_this<State> {
  explicit State(Options o) : options(std::move(o)) {}

  Options options;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::deque<std::function<void()>> jobs;
  bool watching = false;  // the watch thread runs
  bool busy = false;      // a clean-up runs and has not been abandoned
  std::size_t stuck = 0;  // abandoned clean-up threads still running
  std::shared_ptr<Lane> lane;

  // Starts the watch thread unless it runs; the caller holds the lock.
  void serve_locked() {
    if (watching || jobs.empty()) return;
    try {
      std::thread thread = options.start_thread([self = shared_from_this()] {
        name_this_thread("cleanup-watch");
        self->watch();
      });
      thread.detach();
      watching = true;
    } catch (const std::system_error&) {
      // the jobs wait for the next post
    }
  }

  // The watch thread: each clean-up in turn on the lane, watched for progress.
  void watch() {
    std::unique_lock lock(mutex);
    while (!jobs.empty()) {
      if (!lane) {
        changed.wait(lock, [&] { return stuck < kMaxStuck; });
        lane = Lane::start("cleanup", options.start_thread);
        if (!lane) break;  // the jobs wait for the next post
      }
      auto job = std::move(jobs.front());
      jobs.pop_front();
      if (!run(lock, std::move(job))) {
        // Its thread is left to it; what it stands for is counted until it returns.
        ++stuck;
        auto counted = std::shared_ptr<const void>(nullptr, [self = shared_from_this()](const void*) {
          {
            std::lock_guard relock(self->mutex);
            --self->stuck;
          }
          self->changed.notify_all();
        });
        std::exchange(lane, nullptr)->abandon({}, std::move(counted));
      }
    }
    if (lane) std::exchange(lane, nullptr)->close();
    watching = false;
    changed.notify_all();
  }

  // Runs `job` on the lane and waits while it moves; false when it stopped moving.
  bool run(std::unique_lock<std::mutex>& lock, std::function<void()> job) {
    auto watched = std::make_shared<WorkWatch>();
    busy = true;
    const bool posted = lane->post([self = shared_from_this(), watched, job = std::move(job)] {
      try {
        WorkWatch::Scope scope(*watched);
        job();
      } catch (...) {
        // a clean-up's failure is its own
      }
      watched->returned();
      {
        std::lock_guard relock(self->mutex);
        if (!watched->given_up()) self->busy = false;
      }
      self->changed.notify_all();
    });
    if (!posted) {
      busy = false;
      return true;
    }
    for (;;) {
      const auto deadline = watched->last_tick() + options.stall;
      if (changed.wait_until(lock, deadline, [&] { return !busy; })) return true;
      if (WorkWatch::Clock::now() < watched->last_tick() + options.stall) continue;
      if (watched->give_up() == WorkWatch::GiveUp::Failed) {
        busy = false;
        return false;
      }
      // It returned just now.
      changed.wait(lock, [&] { return !busy; });
      return true;
    }
  }
};

CleanupRunner& CleanupRunner::instance() {
  static auto* runner = new CleanupRunner(Options{});
  return *runner;
}

CleanupRunner::CleanupRunner(Options options) : state_(std::make_shared<State>(std::move(options))) {}

void CleanupRunner::post(std::function<void()> job) {
  std::lock_guard lock(state_->mutex);
  state_->jobs.push_back(std::move(job));
  state_->serve_locked();
}

bool CleanupRunner::wait_idle(std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return !state_->watching; });
}

}  // namespace vl_agent::runtime
