/*
 * Settles, under one mutex per watch, the race between work that finishes and a watcher that gives
 * up on it: the order in which commit, returned and give_up arrive decides what each reports. Work
 * reaches its watch through a thread-local pointer set by Scope, so the watched functions act on
 * the calling thread's innermost scope. Ticks are atomic and stay outside the mutex.
 */
#include "vl_agent/runtime/work_watch.hpp"

#include "vl_agent/runtime/stuck_threads.hpp"

namespace vl_agent::runtime {

namespace {

thread_local WorkWatch* current_watch = nullptr;

}  // namespace

void WorkWatch::touching(FileSystemId fs) {
  std::lock_guard lock(mutex_);
  touched_ = std::move(fs);
}

FileSystemId WorkWatch::touched() const {
  std::lock_guard lock(mutex_);
  return touched_;
}

bool WorkWatch::has_returned() const {
  std::lock_guard lock(mutex_);
  return returned_;
}

bool WorkWatch::commit() {
  std::lock_guard lock(mutex_);
  if (state_ == State::GivenUp) return false;
  // After a late give-up the state stays as it is and the answer is still true, because that
  // result will be answered.
  if (state_ == State::Running) state_ = State::Committing;
  return true;
}

bool WorkWatch::unless_given_up(const std::function<void()>& step) {
  std::lock_guard lock(mutex_);
  if (state_ == State::GivenUp) return false;
  // The lock is held here and is not recursive: a step that calls commit, touching or another
  // locking method of this watch would deadlock.
  step();
  return true;
}

WorkWatch::Outcome WorkWatch::returned() {
  std::lock_guard lock(mutex_);
  // Kept apart from state_, which stays GivenUp or GivenUpLate after the return, so has_returned
  // can still tell.
  returned_ = true;
  switch (state_) {
    case State::GivenUp:
      return Outcome::Drop;
    case State::GivenUpLate:
      return Outcome::AnswerLate;
    case State::Running:
    case State::Committing:
    case State::Returned:
      break;
  }
  state_ = State::Returned;
  return Outcome::Answer;
}

WorkWatch::GiveUp WorkWatch::give_up() {
  std::lock_guard lock(mutex_);
  switch (state_) {
    case State::Running:
      state_ = State::GivenUp;
      return GiveUp::Failed;
    case State::GivenUp:
      return GiveUp::Failed;
    case State::Committing:
      state_ = State::GivenUpLate;
      return GiveUp::Late;
    case State::GivenUpLate:
      return GiveUp::Late;
    case State::Returned:
      break;
  }
  return GiveUp::Returned;
}

bool WorkWatch::given_up() const {
  std::lock_guard lock(mutex_);
  return state_ == State::GivenUp || state_ == State::GivenUpLate;
}

WorkWatch::Scope::Scope(WorkWatch& watch) : outer_(current_watch) {
  current_watch = &watch;
}

WorkWatch::Scope::~Scope() {
  current_watch = outer_;
}

WorkWatch* WorkWatch::current() noexcept {
  return current_watch;
}

namespace watched {

void tick() noexcept {
  if (current_watch) current_watch->tick();
}

bool touching(const FileSystemId& fs) {
  // Asked before the watch's lock is taken, since hung holds the registry's lock while it locks
  // watches.
  if (fs.known() && StuckThreads::hung(fs)) return false;
  if (current_watch) {
    current_watch->touching(fs);
    current_watch->tick();
  }
  return true;
}

bool commit() {
  return current_watch ? current_watch->commit() : true;
}

bool unless_given_up(const std::function<void()>& step) {
  if (current_watch) return current_watch->unless_given_up(step);
  step();
  return true;
}

}  // namespace watched

}  // namespace vl_agent::runtime
