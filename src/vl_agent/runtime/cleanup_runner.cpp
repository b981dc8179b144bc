#include "vl_agent/runtime/cleanup_runner.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include "vl_agent/runtime/work_watch.hpp"

namespace vl_agent::runtime {

struct CleanupRunner::State : std::enable_shared_from_this<State> {
  explicit State(Options o) : options(std::move(o)) {}

  struct Job {
    std::function<void()> run;
    StuckThreads::Share owner;
  };
  // The clean-ups of one file system, one at a time.
  struct Queue {
    std::deque<Job> jobs;
    std::shared_ptr<Lane> lane;
    std::shared_ptr<WorkWatch> running;  // the clean-up that runs and has not been abandoned
    StuckThreads::Share running_for;
    bool stuck = false;  // an abandoned one has not returned: the rest wait for it
  };

  Options options;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::map<FileSystemId, Queue> queues;
  bool watching = false;  // the watch thread runs

  // Starts the watch thread unless it runs; the caller holds the lock.
  void serve_locked() {
    if (watching) return;
    const bool runnable = std::any_of(queues.begin(), queues.end(), [](const auto& entry) {
      return !entry.second.stuck && !entry.second.jobs.empty();
    });
    if (!runnable) return;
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

  // The watch thread: each file system's clean-ups in turn on its lane, watched for progress,
  // until none runs.
  void watch() {
    std::unique_lock lock(mutex);
    for (;;) {
      auto deadline = WorkWatch::Clock::time_point::max();
      bool busy = false;
      for (auto it = queues.begin(); it != queues.end();) {
        Queue& q = it->second;
        if (!q.running && !q.stuck && !q.jobs.empty()) start(it->first, q);
        if (q.running) {
          const auto due = q.running->last_tick() + options.stall;
          if (WorkWatch::Clock::now() < due)
            deadline = std::min(deadline, due);
          else if (q.running->give_up() == WorkWatch::GiveUp::Failed)
            abandon(it->first, q);
          // else it returned just now and says so
        }
        if (q.running) busy = true;
        if (!q.running && !q.stuck && q.jobs.empty()) {
          if (q.lane) q.lane->close();
          it = queues.erase(it);
        } else {
          ++it;
        }
      }
      // What waits behind an abandoned clean-up goes on when it returns.
      if (!busy) break;
      changed.wait_until(lock, deadline);
    }
    watching = false;
    changed.notify_all();
  }

  // Runs the next clean-up of `q` on its lane; the caller holds the lock.
  void start(const FileSystemId& fs, Queue& q) {
    if (!q.lane) q.lane = Lane::start("cleanup", options.start_thread);
    if (!q.lane) return;  // the jobs wait for the next post
    Job job = std::move(q.jobs.front());
    q.jobs.pop_front();
    auto watched = std::make_shared<WorkWatch>();
    watched->touching(fs);
    const bool posted = q.lane->post([self = shared_from_this(), fs, watched, run = std::move(job.run)] {
      try {
        WorkWatch::Scope scope(*watched);
        run();
      } catch (...) {
        // a clean-up's failure is its own
      }
      watched->returned();
      {
        std::lock_guard relock(self->mutex);
        if (auto it = self->queues.find(fs); it != self->queues.end() && it->second.running == watched)
          it->second.running = nullptr;
      }
      self->changed.notify_all();
    });
    if (!posted) return;
    q.running = std::move(watched);
    q.running_for = std::move(job.owner);
  }

  // Leaves the running clean-up of `q` to its thread; the caller holds the lock.
  void abandon(const FileSystemId& fs, Queue& q) {
    q.stuck = true;
    auto returned = std::shared_ptr<const void>(nullptr, [self = shared_from_this(), fs](const void*) {
      std::lock_guard relock(self->mutex);
      if (auto it = self->queues.find(fs); it != self->queues.end()) it->second.stuck = false;
      self->serve_locked();
      self->changed.notify_all();
    });
    std::exchange(q.lane, nullptr)
        ->abandon({std::exchange(q.running_for, nullptr), std::exchange(q.running, nullptr),
                   options.mark_stall, std::move(returned)});
  }
};

CleanupRunner& CleanupRunner::instance() {
  static auto* runner = new CleanupRunner(Options{});
  return *runner;
}

CleanupRunner::CleanupRunner(Options options) : state_(std::make_shared<State>(std::move(options))) {}

void CleanupRunner::post(std::function<void()> job, For where) {
  std::lock_guard lock(state_->mutex);
  state_->queues[where.fs].jobs.push_back({std::move(job), std::move(where.owner)});
  state_->serve_locked();
  state_->changed.notify_all();
}

bool CleanupRunner::wait_idle(std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return !state_->watching; });
}

}  // namespace vl_agent::runtime
