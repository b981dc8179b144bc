// The process groups of the commands the agent started, so that the end of a session and
// the agent's orderly exit can kill whatever is still running in them (a cancelled or
// timed-out command kills only its own group). A group is named by its leader's pid, and
// the leader stays unreaped while it is registered, so the id cannot be reused for an
// unrelated group. Any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <vector>

namespace vl_agent::runtime {

// The longest the sweep after kill_all() waits for what it killed to end; whatever still
// runs then (another user's process started through sudo cannot be signalled) is logged.
inline constexpr std::chrono::milliseconds kSweepLimit{3000};

// The groups one kill_all() signalled, for the sweep that follows it.
struct Signalled {
  std::vector<pid_t> running;    // leaders their owners reap
  std::vector<pid_t> lingering;  // exited leaders the sweep reaps
  std::size_t size() const { return running.size() + lingering.size(); }
};

// What the sweep sees of the system and does to it; tests put in a fake process table.
namespace sweep {

struct Proc {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgrp = 0;
  pid_t session = 0;
  char state = '?';
};

struct System {
  pid_t self = 0;
  pid_t session = 0;  // the agent's own
  std::function<bool()> adopting;
  std::function<std::vector<Proc>()> processes;
  std::function<void(pid_t)> kill;  // SIGKILL to one process
  // Reaps a child without waiting: true once it is reaped, or is no child of ours.
  std::function<bool(pid_t)> reap;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};

System real_system();

// What must survive a sweep: the groups still registered, and the groups started for the
// user, which exist only in the agent's own session.
struct Shield {
  std::set<pid_t> registered;
  std::set<pid_t> spared;
};

// Reaps the lingering leaders, and once the agent adopts orphans kills and reaps every
// adopted process outside the shield, with what it started, until a pass finds none or
// `limit` has passed. Returns the processes still there when it gave up.
std::vector<pid_t> run(const System& system, const Signalled& signalled,
                       const std::function<Shield()>& shield, std::chrono::milliseconds limit);

}  // namespace sweep

class ProcessRegistry {
 public:
  // The one registry of the process; its first use arranges for kill_all() at normal exit.
  static ProcessRegistry& instance();

  // A freshly started leader of its own group.
  void add(pid_t leader);
  // The owner is done with the group: forget it and reap the leader (blocking; call only
  // once the leader has exited or was killed). Returns the wait status, or -1.
  int release(pid_t leader);
  // The leader has exited but other members of its group still run, or it was killed and
  // has not ended: the registry keeps the group and reaps the leader itself once it has
  // killed the group. Never waits.
  void linger(pid_t leader);

  std::vector<pid_t> groups() const;

  // A group the agent started for the user (a link opener, the update script): kill_all
  // spares it and what it left, even once the agent has adopted them.
  void protect(pid_t group);
  // Runs `start`, which forks and returns the leader of a new group to protect, under the
  // registry's lock, so kill_all never meets the child unprotected.
  pid_t start_protected(const std::function<pid_t()>& start);

  // Sends SIGKILL to every registered group and forgets them; lingering leaders are reaped
  // here, running ones by their owners. Once adopt_orphans() ran, it also kills and reaps
  // every adopted process outside the protected groups, with what it started: what a
  // command moved out of its group or session. Returns how many groups were signalled.
  // Takes at most about kSweepLimit: signal_all() then sweep().
  std::size_t kill_all();

  // kill_all() in two steps, for a caller that must not wait: signal_all() signals and
  // forgets at once; sweep() does the waiting, on any thread, one sweep at a time.
  Signalled signal_all();
  void sweep(const Signalled& signalled);

  // Starts a command through `start`, which returns the leader of its new group, and
  // registers it under the registry's lock, so no sweep meets it unregistered.
  pid_t start_registered(const std::function<pid_t()>& start);

  // Tests only: the system the sweeps act on from now on (nullptr: the real one).
  static void use_system_for_test(const sweep::System* system);

  // Reaps adopted processes of protected groups that have ended (a link opener that
  // handed over to the browser), so they do not linger as zombies.
  void reap_protected();

 private:
  ProcessRegistry() = default;
};

// Makes the agent the reaper of its orphaned descendants (a child subreaper), so nothing a
// session's commands start can leave the agent's tree by a double fork or setsid. Every
// mode, at start.
void adopt_orphans();

// From now on SIGTERM, SIGINT and SIGHUP (unless ignored when the agent started) kill every
// registered group before they end the agent as they would have: a closed terminal or a
// logout must not leave a technician's commands running. Idempotent.
void kill_all_on_termination_signals();

// One process as /proc shows it; nullopt once it is gone.
std::optional<sweep::Proc> read_process(pid_t pid);

// True when a process other than a zombie belongs to `group` (read from /proc).
bool group_has_live_members(pid_t group, pid_t except = 0);

}  // namespace vl_agent::runtime
