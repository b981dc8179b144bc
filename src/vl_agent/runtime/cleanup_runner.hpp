// Where what file work held is let go of: an upload's partial file removed and its
// descriptor closed, a download's file closed, on a thread that no stuck file system holds,
// never the engine task, the shared pool or the main thread. Clean-ups run one at a time on
// a `cleanup` thread, watched by a `cleanup-watch` thread; one that makes no progress for
// the bound has its thread abandoned (counted among the stuck threads) and the rest move on
// to a fresh one. Both threads end when nothing is left. Any thread posts.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "vl_agent/runtime/lane.hpp"

namespace vl_agent::runtime {

class CleanupRunner {
 public:
  // A clean-up is a few system calls: one that moves nothing for this long hangs.
  static constexpr std::chrono::milliseconds kStall{5000};
  // Abandoned clean-up threads beyond which the next clean-up waits for one of them to end.
  static constexpr std::size_t kMaxStuck = 8;

  struct Options {
    std::chrono::milliseconds stall = kStall;
    Lane::StartThread start_thread = [](std::function<void()> body) { return std::thread(std::move(body)); };
  };

  // The process's runner; never destroyed, so that a clean-up may be posted at any time.
  static CleanupRunner& instance();

  explicit CleanupRunner(Options options);
  CleanupRunner(const CleanupRunner&) = delete;
  CleanupRunner& operator=(const CleanupRunner&) = delete;

  // Queues `job`, which ticks its progress through watched::tick. When no thread can start,
  // it waits for the next post.
  void post(std::function<void()> job);
  // True once everything posted so far has run or been left to an abandoned thread; waits
  // up to `limit`.
  bool wait_idle(std::chrono::milliseconds limit) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// `value` on the heap, handed to the process's clean-up runner when the last owner lets go:
// what it holds on a file system is let go of where a hang holds nothing else.
template <class T>
std::shared_ptr<T> cleaned_up_elsewhere(T value) {
  return std::shared_ptr<T>(new T(std::move(value)),
                            [](T* held) { CleanupRunner::instance().post([held] { delete held; }); });
}

}  // namespace vl_agent::runtime
