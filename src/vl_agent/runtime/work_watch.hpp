// What blocking work tells the one who may give up on it: the work reports, through the
// thread it runs on, each time a system call returns, and asks before a step that cannot be
// undone; the watcher gives up only on work that has not moved for its bound, and a failure
// it answers never lands afterwards. Any thread; the work's side is reached through
// WorkWatch::Scope, so that file code needs no parameter for it.
//
// States: Running -> Committing (commit) -> Returned (returned)
//         Running -> GivenUp (give_up): the work's result is dropped when it returns
//         Committing -> GivenUpLate (give_up): its result is answered when it returns
//         Running | Committing -> Returned (returned)
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>

#include "vl_agent/runtime/mounts.hpp"

namespace vl_agent::runtime {

class WorkWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // What the watcher's give_up found.
  enum class GiveUp {
    Failed,    // the work had not committed: answer it failed; its result will be dropped
    Late,      // it is committing: its result is answered when it returns
    Returned,  // it has returned already: its result is on its way
  };
  // What the work's return finds.
  enum class Outcome {
    Answer,      // answer it as usual
    AnswerLate,  // given up while committing: answer it, outside the turn it had
    Drop,        // given up before committing: a failure was answered; undo, answer nothing
  };

  WorkWatch() : last_tick_(Clock::now().time_since_epoch().count()) {}
  WorkWatch(const WorkWatch&) = delete;
  WorkWatch& operator=(const WorkWatch&) = delete;

  // Something returned: the work moves.
  void tick() noexcept {
    last_tick_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }
  Clock::time_point last_tick() const noexcept {
    return Clock::time_point(Clock::duration(last_tick_.load(std::memory_order_relaxed)));
  }

  // The work is about to touch `fs` (until it says another): a watcher that gives up
  // charges it there. Unknown until the work says.
  void touching(FileSystemId fs);
  FileSystemId touched() const;
  // Whether returned() has been called: the work holds its thread no longer.
  bool has_returned() const;

  // The work is about to take a step that cannot be undone (a rename into place): true,
  // and from now on it is never answered failed, unless it has been given up already.
  bool commit();
  // Runs `step` (short, not touching the watched file system) unless the work has been
  // given up; give_up waits for it, so what it records comes before a failure's answer.
  bool unless_given_up(const std::function<void()>& step);
  // The work has returned; says what becomes of its result.
  Outcome returned();
  // The watcher's decision; a second call finds what the first left.
  GiveUp give_up();
  bool given_up() const;

  // Makes `watch` the calling thread's for the scope's life; scopes nest.
  class Scope {
   public:
    explicit Scope(WorkWatch& watch);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    WorkWatch* outer_;
  };

  // The calling thread's watch, or none outside a Scope.
  static WorkWatch* current() noexcept;

 private:
  enum class State { Running, Committing, Returned, GivenUp, GivenUpLate };

  std::atomic<Clock::rep> last_tick_;
  mutable std::mutex mutex_;
  State state_ = State::Running;
  bool returned_ = false;
  FileSystemId touched_;
};

// The work's side, on the calling thread's watch; without one they tick nothing, and
// commit and unless_given_up go ahead.
namespace watched {
void tick() noexcept;
// The work is about to touch `fs`; false, with nothing told, when stuck work has marked it
// hung: the step is answered timed out without touching it.
bool touching(const FileSystemId& fs);
bool commit();
bool unless_given_up(const std::function<void()>& step);
}  // namespace watched

}  // namespace vl_agent::runtime
