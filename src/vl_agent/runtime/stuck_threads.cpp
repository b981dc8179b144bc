/*
 * Keeps a process-wide set of threads that were let go and have not ended, and works out from it,
 * at each call, the thread counts and whether a file system is hung. let_go inserts a thread,
 * ended erases it, and the queries walk the set under one mutex that also guards the threads' own
 * fields. A watch's own lock is taken while that mutex is held, so code holding a watch's lock
 * must not call in here.
 */
#include "vl_agent/runtime/stuck_threads.hpp"

#include <mutex>
#include <set>

namespace vl_agent::runtime {

namespace {

struct Registry {
  std::mutex mutex;
  std::set<const StuckThreads::Thread*> threads;  // let go of and not ended
};

// Never destroyed: a stuck thread may end after main has returned.
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

}  // namespace

namespace {

// Whether `watch` stands for work that hangs on `fs`; the caller holds the registry's lock.
bool hangs_on(const WorkWatch* watch, std::chrono::steady_clock::duration stall, const FileSystemId& fs) {
  if (!watch || watch->has_returned()) return false;
  // With a stall of 20 s, a last tick 25 s ago counts as hung and one 5 s ago does not; a stall of
  // zero makes unreturned work hang at once.
  if (WorkWatch::Clock::now() - watch->last_tick() < stall) return false;
  return watch->touched() == fs;
}

}  // namespace

struct StuckThreadsAccess {
  using Thread = StuckThreads::Thread;

  static bool hung_locked(const Registry& r, const FileSystemId& fs) {
    if (!fs.known()) return false;  // work that told nothing marks nothing
    for (const Thread* t : r.threads)
      if (hangs_on(t->watch_.get(), t->stall_, fs)) return true;
    return false;
  }

  // Counted toward the bounds: not stuck on a hung file system.
  static bool counts_locked(const Registry& r, const Thread* t) {
    if (!t->watch_) return true;
    const FileSystemId fs = t->watch_->touched();
    // Another thread's stalled work can mark fs, so a thread that ticked recently is left out as
    // well once its file system is hung.
    return !fs.known() || !hung_locked(r, fs);
  }

  static bool owned_by(const Thread* t, const StuckThreads::Share& owner) { return t->owner_ == owner; }

  template <class Pred>
  static std::size_t count(Pred pred) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    std::size_t n = 0;
    for (const Thread* t : r.threads)
      if (pred(r, t)) ++n;
    return n;
  }
};

std::size_t StuckThreads::running() {
  return StuckThreadsAccess::count([](const Registry&, const Thread*) { return true; });
}

std::size_t StuckThreads::running(const Share& owner) {
  return StuckThreadsAccess::count(
      [&](const Registry&, const Thread* t) { return StuckThreadsAccess::owned_by(t, owner); });
}

std::size_t StuckThreads::counted() {
  return StuckThreadsAccess::count(
      [](const Registry& r, const Thread* t) { return StuckThreadsAccess::counts_locked(r, t); });
}

std::size_t StuckThreads::counted(const Share& owner) {
  return StuckThreadsAccess::count([&](const Registry& r, const Thread* t) {
    return StuckThreadsAccess::owned_by(t, owner) && StuckThreadsAccess::counts_locked(r, t);
  });
}

bool StuckThreads::hung(const FileSystemId& fs) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return StuckThreadsAccess::hung_locked(r, fs);
}

void StuckThreads::Thread::let_go(const Share& owner, std::shared_ptr<const WorkWatch> watch,
                                  std::chrono::steady_clock::duration stall) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // A thread that ended first must not enter the set: its destructor's ended() would return early
  // and leave a dangling pointer there.
  if (ended_ || counted_) return;
  counted_ = true;
  owner_ = owner;
  watch_ = std::move(watch);
  stall_ = stall;
  r.threads.insert(this);
}

void StuckThreads::Thread::ended() {
  // Declared outside the locked block, so that if these are the last references, they are dropped
  // after the registry's lock is released.
  std::shared_ptr<const WorkWatch> watch;
  Share owner;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (ended_) return;
    ended_ = true;
    if (!counted_) return;
    r.threads.erase(this);
    watch = std::move(watch_);
    owner = std::move(owner_);
  }
}

bool StuckThreads::Thread::has_ended() const {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return ended_;
}

}  // namespace vl_agent::runtime
