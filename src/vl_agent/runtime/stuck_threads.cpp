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

void StuckThreads::Thread::ended() {
  std::lock_guard lock(mutex_);
  if (ended_) return;
  ended_ = true;
  if (!counted_) return;
  stuck_count.fetch_sub(1);
  if (owner_) owner_->fetch_sub(1);
}

bool StuckThreads::Thread::has_ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

}  // namespace vl_agent::runtime
