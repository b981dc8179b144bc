#include "vl_agent/runtime/stuck_threads.hpp"

namespace vl_agent::runtime {

namespace {

std::atomic<std::size_t> stuck_count{0};

}  // namespace

std::size_t StuckThreads::running() {
  return stuck_count.load();
}

void StuckThreads::Thread::let_go(const Share& owner) {
  std::lock_guard lock(mutex_);
  if (ended_ || counted_) return;
  counted_ = true;
  owner_ = owner;
  stuck_count.fetch_add(1);
  if (owner_) owner_->fetch_add(1);
}

void StuckThreads::Thread::hold(std::shared_ptr<const void> held) {
  {
    std::lock_guard lock(mutex_);
    if (!ended_) held_.swap(held);
  }
  held.reset();
}

void StuckThreads::Thread::ended() {
  // What it held goes before it stops counting, so that whoever sees it counted no more
  // sees that gone too.
  std::shared_ptr<const void> release;
  {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    release.swap(held_);
  }
  release.reset();
  std::lock_guard lock(mutex_);
  if (ended_) return;
  ended_ = true;
  release.swap(held_);  // given by a hold just now; goes after the lock
  if (!counted_) return;
  stuck_count.fetch_sub(1);
  if (owner_) owner_->fetch_sub(1);
}

bool StuckThreads::Thread::has_ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

}  // namespace vl_agent::runtime
