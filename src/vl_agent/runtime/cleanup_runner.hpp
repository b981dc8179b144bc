// Where what file work held is let go of: an upload's partial file removed and its
// descriptor closed, a download's file closed, on a thread that no stuck file system holds,
// never the engine task, the shared pool or the main thread. Clean-ups run one at a time per
// file system, each file system's on a `cleanup` thread of its own, all watched by one
// `cleanup-watch` thread: clean-ups on other file systems never wait behind a hung one. One
// that makes no progress for the bound has its thread abandoned, counted among the stuck
// threads in the share of the one it cleans up for and marking its file system hung once
// still for the file work bound; the clean-ups behind it, on the same file system, wait
// for it to return. The threads end when nothing is left to run. Any thread posts.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "vl_agent/runtime/lane.hpp"
#include "vl_agent/runtime/mounts.hpp"
#include "vl_agent/runtime/stuck_threads.hpp"

namespace vl_agent::runtime {

class CleanupRunner {
 public:
  // A clean-up is a few system calls: one that moves nothing for this long hangs.
  static constexpr std::chrono::milliseconds kStall{5000};
  // How long an abandoned clean-up stands still before its file system counts as hung: the
  // bound of file work (EngineTimings::file_stall).
  static constexpr std::chrono::milliseconds kMarkStall{20000};

  struct Options {
    std::chrono::milliseconds stall = kStall;
    std::chrono::milliseconds mark_stall = kMarkStall;
    Lane::StartThread start_thread = [](std::function<void()> body) { return std::thread(std::move(body)); };
  };

  // Where a clean-up touches, and for whom: its stuck thread counts in that owner's share.
  struct For {
    FileSystemId fs;
    StuckThreads::Share owner;
  };

  // The process's runner; never destroyed, so that a clean-up may be posted at any time.
  static CleanupRunner& instance();

  explicit CleanupRunner(Options options);
  CleanupRunner(const CleanupRunner&) = delete;
  CleanupRunner& operator=(const CleanupRunner&) = delete;

  // Queues `job`, which ticks its progress through watched::tick, behind the clean-ups of
  // the same file system. When no thread can start, it waits for the next post.
  void post(std::function<void()> job, For where = {});
  // True once everything posted so far has run, been left to an abandoned thread, or waits
  // behind one; waits up to `limit`.
  bool wait_idle(std::chrono::milliseconds limit) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// `value` on the heap, handed to the process's clean-up runner when the last owner lets go:
// what it holds on a file system is let go of where a hang holds nothing else.
template <class T>
std::shared_ptr<T> cleaned_up_elsewhere(T value, CleanupRunner::For where = {}) {
  return std::shared_ptr<T>(new T(std::move(value)), [where = std::move(where)](T* held) {
    CleanupRunner::instance().post([held] { delete held; }, where);
  });
}

}  // namespace vl_agent::runtime
