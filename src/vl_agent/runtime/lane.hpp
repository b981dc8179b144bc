// A thread of its own that runs one owner's blocking jobs in order: a session's file work,
// which a file system that never answers (a dead network mount, a pipe) can hold without
// end, or its password checks, which must not wait behind that. The owner abandons a lane
// that is stuck and starts another; the stuck thread ends when its job returns, and what
// was queued behind it is dropped there, on that thread, so that whatever the jobs held (an
// open file, a partial upload) is let go where it may block. An abandoned lane whose thread
// still runs is one of the stuck threads (runtime::StuckThreads), in its owner's share, with
// the watch of the job it runs. Any thread may use a lane.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>

#include "vl_agent/runtime/stuck_threads.hpp"
#include "vl_agent/runtime/thread_name.hpp"

namespace vl_agent::runtime {

class Lane {
 public:
  // Starts a thread; throws std::system_error when the system cannot (as std::thread does).
  using StartThread = std::function<std::thread(std::function<void()> body)>;

  // A lane whose thread names itself `name`; none when the thread cannot start.
  template <std::size_t N>
  static std::shared_ptr<Lane> start(const char (&name)[N], const StartThread& start_thread) {
    static_assert(N - 1 <= kMaxThreadName, "thread names have at most 15 characters");
    return start_named(name, start_thread);
  }
  // Lets go as close() does.
  ~Lane();
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  // Queues a job behind the others; false once the lane has been let go of.
  bool post(std::function<void()> job);
  // The thread runs what is queued, then ends.
  void close();
  // The thread ends once its running job returns; what is queued is dropped there. Until
  // then it counts among `owner`'s stuck threads with `watch`, its running job's (which
  // marks the file system that job touches once it has stood still for `stall`), and keeps
  // `held` (what its job stands for).
  struct Abandon {
    StuckThreads::Share owner;
    std::shared_ptr<const WorkWatch> watch;
    std::chrono::steady_clock::duration stall{};
    std::shared_ptr<const void> held;
  };
  void abandon();
  void abandon(Abandon how);
  // True once the thread has ended; waits up to `limit` for it.
  bool wait_ended(std::chrono::milliseconds limit) const;

  struct State;

 private:
  explicit Lane(std::shared_ptr<State> state) : state_(std::move(state)) {}
  static std::shared_ptr<Lane> start_named(const char* name, const StartThread& start_thread);
  void let_go(bool abandon, Abandon how);

  std::shared_ptr<State> state_;
};

}  // namespace vl_agent::runtime
