#include "vl_agent/runtime/lane.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <utility>

namespace vl_agent::runtime {

struct Lane::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::function<void()>> jobs;
  bool let_go = false;     // no further job is taken
  bool abandoned = false;  // what is queued is dropped, not run; counted while the thread runs
  bool ended = false;
  StuckThreads::Thread stuck;
  std::shared_ptr<const void> held;

  // The thread's body: jobs in order until let go of and, unless abandoned, drained.
  void serve() {
    for (;;) {
      std::function<void()> job;
      // Destroyed out of the lock: what dropped jobs held is let go on this thread.
      std::deque<std::function<void()>> dropped;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return let_go || !jobs.empty(); });
        if (abandoned) dropped.swap(jobs);
        if (jobs.empty()) break;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      try {
        job();
      } catch (...) {
        // a job's failure is its own; the lane serves the next one
      }
    }
    // What the thread held goes before it stops counting, so that whoever sees it counted
    // no more sees that gone too.
    std::shared_ptr<const void> release;
    {
      std::lock_guard lock(mutex);
      release.swap(held);
    }
    release.reset();
    {
      std::lock_guard lock(mutex);
      stuck.ended();
      release.swap(held);  // given by an abandon just now
      ended = true;
    }
    changed.notify_all();
  }
};

std::shared_ptr<Lane> Lane::start_named(const char* name, const StartThread& start_thread) {
  auto state = std::make_shared<State>();
  try {
    std::thread thread = start_thread([state, name] {
      set_thread_name(name);
      state->serve();
    });
    thread.detach();
  } catch (const std::system_error&) {
    return nullptr;
  }
  return std::shared_ptr<Lane>(new Lane(std::move(state)));
}

Lane::~Lane() {
  close();
}

bool Lane::post(std::function<void()> job) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->let_go) return false;
    state_->jobs.push_back(std::move(job));
  }
  state_->changed.notify_all();
  return true;
}

void Lane::close() {
  let_go(false, Abandon{});
}

void Lane::abandon() {
  let_go(true, Abandon{});
}

void Lane::abandon(Abandon how) {
  let_go(true, std::move(how));
}

void Lane::let_go(bool abandon, Abandon how) {
  {
    std::lock_guard lock(state_->mutex);
    if (abandon && !state_->abandoned && !state_->ended) {
      state_->abandoned = true;
      state_->stuck.let_go(how.owner, std::move(how.watch), how.stall);
      state_->held = std::move(how.held);
    }
    state_->let_go = true;
  }
  state_->changed.notify_all();
}

bool Lane::wait_ended(std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return state_->ended; });
}

}  // namespace vl_agent::runtime
