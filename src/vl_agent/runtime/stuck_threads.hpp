// The threads that outlive their work, and the file systems they mark hung. A thread is let
// go of by its owner (file work given up, a session's file thread at its end, a cancelled
// download, a clean-up that stopped moving) and counted until it ends, process-wide and in
// its owner's share (a session). With it goes the watch of its work: while that work has not
// returned, is touching a file system and has not moved for its bound, that file system is
// hung, and further work there is answered at once (watched::touching). Threads stuck on a
// hung file system multiply no further, so they do not count toward the bounds that refuse
// new threads; only the backstop on all of them does. Checked when asked: no timer. Any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "vl_agent/runtime/mounts.hpp"
#include "vl_agent/runtime/work_watch.hpp"

namespace vl_agent::runtime {

struct StuckThreadsAccess;

class StuckThreads {
 public:
  // One owner's share: who let a thread go. Only its identity matters.
  struct Owner {};
  using Share = std::shared_ptr<const Owner>;
  static Share new_share() { return std::make_shared<const Owner>(); }

  // Stuck threads of the whole process, and of one owner.
  static std::size_t running();
  static std::size_t running(const Share& owner);
  // Those that count toward the bounds on new threads: all but those stuck on a hung file
  // system. Of the whole process, and of one owner.
  static std::size_t counted();
  static std::size_t counted(const Share& owner);
  // Whether let-go work that has not returned is touching `fs` and has not moved for its bound.
  static bool hung(const FileSystemId& fs);

  // One thread whose owner may let it go before it ends: from then until it ends, it is
  // counted. Shared by the owner and the thread.
  class Thread {
   public:
    Thread() = default;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    ~Thread() { ended(); }

    // The owner's side, with the watch of the work it runs (none: it marks nothing) and how
    // long that work may stand still before its file system counts as hung. Counts nothing
    // once the thread has ended, or a second time.
    void let_go(const Share& owner, std::shared_ptr<const WorkWatch> watch = {},
                std::chrono::steady_clock::duration stall = {});
    // The thread's last step.
    void ended();
    bool has_ended() const;

   private:
    friend struct StuckThreadsAccess;
    // All guarded by the registry's lock.
    bool ended_ = false;
    bool counted_ = false;
    Share owner_;
    std::shared_ptr<const WorkWatch> watch_;
    std::chrono::steady_clock::duration stall_{};
  };
};

}  // namespace vl_agent::runtime
