// The count of threads that outlive their work: file work given up on a mount that does not
// answer, a cancelled download still blocked in a read, a clean-up that hangs. Counted
// process-wide and in the share of the owner that let them go (a session), so that new
// threads are refused before stuck ones exhaust the process, and one session cannot use up
// what later ones need. Any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>

namespace vl_agent::runtime {

class StuckThreads {
 public:
  // One owner's stuck threads, shared with the threads it counts.
  using Share = std::shared_ptr<std::atomic<std::size_t>>;
  static Share new_share() { return std::make_shared<std::atomic<std::size_t>>(0); }

  // Stuck threads of the whole process.
  static std::size_t running();

  // One thread whose owner may let it go before it ends: from then until it ends, it is
  // counted, process-wide and in the owner's share. Shared by the owner and the thread.
  class Thread {
   public:
    Thread() = default;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    ~Thread() { ended(); }

    // The owner's side; counts nothing once the thread has ended, or a second time.
    void let_go(const Share& owner);
    // The thread's last step.
    void ended();
    bool has_ended() const;

   private:
    mutable std::mutex mutex_;
    bool ended_ = false;
    bool counted_ = false;
    Share owner_;
  };
};

}  // namespace vl_agent::runtime
