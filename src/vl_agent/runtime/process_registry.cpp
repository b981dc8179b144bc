#include "vl_agent/runtime/process_registry.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vl_agent/runtime/thread_name.hpp"

namespace vl_agent::runtime {
namespace {

struct Entries {
  std::mutex mutex;
  std::map<pid_t, bool> lingering;  // leader -> owned by the registry
  std::set<pid_t> protected_groups;
  const sweep::System* system_for_test = nullptr;
  std::mutex sweeping;  // one sweep at a time
};

Entries& entries() {
  static Entries e;
  return e;
}

using sweep::Proc;

std::optional<Proc> read_proc(const char* name) {
  char* end = nullptr;
  const long pid = std::strtol(name, &end, 10);
  if (end == name || *end != '\0' || pid <= 0) return std::nullopt;
  return read_process(static_cast<pid_t>(pid));
}

std::vector<Proc> processes() {
  std::vector<Proc> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (dirent* ent = ::readdir(dir))
    if (auto p = read_proc(ent->d_name)) out.push_back(*p);
  ::closedir(dir);
  return out;
}

bool adopting() {
  int on = 0;
  return ::prctl(PR_GET_CHILD_SUBREAPER, &on) == 0 && on != 0;
}

sweep::Shield current_shield() {
  sweep::Shield shield;
  std::lock_guard lock(entries().mutex);
  shield.spared = entries().protected_groups;
  for (const auto& entry : entries().lingering) shield.registered.insert(entry.first);
  return shield;
}

void kill_all_at_exit() {
  ProcessRegistry::instance().kill_all();
}

// Written by the signal handler, read by the thread that does the killing: a handler may
// not take the registry's lock.
int g_signal_pipe[2] = {-1, -1};

extern "C" void note_termination(int sig) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(sig);
  [[maybe_unused]] const auto written = ::write(g_signal_pipe[1], &byte, 1);
  errno = saved;
}

void kill_then_end() {
  runtime::name_this_thread("signals");
  unsigned char sig = 0;
  while (::read(g_signal_pipe[0], &sig, 1) != 1)
    if (errno != EINTR) return;
  ProcessRegistry::instance().kill_all();
  // The signal's own action now: the agent ends exactly as it would have without us.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

int reap(pid_t leader) {
  int status = 0;
  for (;;) {
    if (::waitpid(leader, &status, 0) == leader) return status;
    if (errno != EINTR) return -1;
  }
}

}  // namespace

ProcessRegistry& ProcessRegistry::instance() {
  // The entries are built before the exit hook is installed, so they outlive it.
  static ProcessRegistry registry;
  static const bool hooked = [] {
    (void)entries();
    return std::atexit(kill_all_at_exit) == 0;
  }();
  (void)hooked;
  return registry;
}

void ProcessRegistry::add(pid_t leader) {
  if (leader <= 0) return;
  std::lock_guard lock(entries().mutex);
  entries().lingering[leader] = false;
}

int ProcessRegistry::release(pid_t leader) {
  {
    std::lock_guard lock(entries().mutex);
    entries().lingering.erase(leader);
  }
  return reap(leader);
}

void ProcessRegistry::linger(pid_t leader) {
  std::lock_guard lock(entries().mutex);
  if (auto it = entries().lingering.find(leader); it != entries().lingering.end()) {
    it->second = true;
    return;
  }
  // Already killed by kill_all(): nobody else will reap it. One that has not ended yet
  // (the signal cannot reach it) is not waited for here: the next kill_all() reaps it.
  ::killpg(leader, SIGKILL);
  if (::waitpid(leader, nullptr, WNOHANG) == 0) entries().lingering[leader] = true;
}

std::vector<pid_t> ProcessRegistry::groups() const {
  std::lock_guard lock(entries().mutex);
  std::vector<pid_t> out;
  for (const auto& [leader, lingering] : entries().lingering) out.push_back(leader);
  return out;
}

void ProcessRegistry::protect(pid_t group) {
  if (group <= 0) return;
  std::lock_guard lock(entries().mutex);
  entries().protected_groups.insert(group);
}

pid_t ProcessRegistry::start_protected(const std::function<pid_t()>& start) {
  std::lock_guard lock(entries().mutex);
  const pid_t child = start();
  if (child > 0) entries().protected_groups.insert(child);
  return child;
}

std::size_t ProcessRegistry::kill_all() {
  const Signalled signalled = signal_all();
  sweep(signalled);
  return signalled.size();
}

Signalled ProcessRegistry::signal_all() {
  std::map<pid_t, bool> taken;
  {
    std::lock_guard lock(entries().mutex);
    taken.swap(entries().lingering);
  }
  Signalled signalled;
  for (const auto& [leader, lingering] : taken) {
    ::killpg(leader, SIGKILL);
    (lingering ? signalled.lingering : signalled.running).push_back(leader);
  }
  return signalled;
}

void ProcessRegistry::sweep(const Signalled& signalled) {
  std::lock_guard one_at_a_time(entries().sweeping);
  const sweep::System* fake = nullptr;
  {
    std::lock_guard lock(entries().mutex);
    fake = entries().system_for_test;
  }
  // Built for each sweep: one at exit must not meet it already destroyed.
  const sweep::System real = fake != nullptr ? sweep::System{} : sweep::real_system();
  const auto left = sweep::run(fake != nullptr ? *fake : real, signalled, current_shield, kSweepLimit);
  if (left.empty()) return;
  std::string pids;
  for (const pid_t pid : left) pids += (pids.empty() ? "" : " ") + std::to_string(pid);
  spdlog::warn("{} process(es) the session's commands started could not be ended: {}", left.size(), pids);
}

pid_t ProcessRegistry::start_registered(const std::function<pid_t()>& start) {
  std::lock_guard lock(entries().mutex);
  const pid_t leader = start();
  if (leader > 0) entries().lingering[leader] = false;
  return leader;
}

void ProcessRegistry::use_system_for_test(const sweep::System* system) {
  std::lock_guard lock(entries().mutex);
  entries().system_for_test = system;
}

void ProcessRegistry::reap_protected() {
  if (!adopting()) return;
  const pid_t self = ::getpid();
  std::lock_guard lock(entries().mutex);
  auto& groups = entries().protected_groups;
  std::set<pid_t> alive;
  for (const auto& p : processes()) {
    if (groups.count(p.pgrp) == 0) continue;
    if (p.ppid == self && p.state == 'Z' && p.pid != p.pgrp) {
      ::waitpid(p.pid, nullptr, WNOHANG);
    } else {
      alive.insert(p.pgrp);
    }
  }
  // Groups with nobody left need no shield any more.
  std::erase_if(groups, [&](pid_t g) { return alive.count(g) == 0; });
}

void adopt_orphans() {
  (void)ProcessRegistry::instance();
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
}

void kill_all_on_termination_signals() {
  static const bool installed = [] {
    (void)ProcessRegistry::instance();
    if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return false;
    std::thread(kill_then_end).detach();
    struct sigaction action {};
    action.sa_handler = note_termination;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
      struct sigaction before {};
      // A signal ignored from the start (nohup, a background job) stays ignored.
      if (::sigaction(sig, nullptr, &before) == 0 && before.sa_handler != SIG_IGN)
        ::sigaction(sig, &action, nullptr);
    }
    return true;
  }();
  (void)installed;
}

std::optional<sweep::Proc> read_process(pid_t pid) {
  // Plain reads: a process that ends while it is read fails the read with ESRCH, which
  // must mean "gone", not an exception out of a stream buffer.
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[1024];
  std::size_t size = 0;
  while (size < sizeof buf - 1) {
    const ssize_t n = ::read(fd, buf + size, sizeof buf - 1 - size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size += static_cast<std::size_t>(n);
  }
  ::close(fd);
  const std::string_view stat(buf, size);
  // pid (comm) state ppid pgrp session ...: the name may hold blanks and parentheses.
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos || close + 3 >= stat.size()) return std::nullopt;
  buf[size] = '\0';
  long ppid = 0, pgrp = 0, session = 0;
  if (std::sscanf(buf + close + 3, "%ld %ld %ld", &ppid, &pgrp, &session) != 3) return std::nullopt;
  return sweep::Proc{pid, static_cast<pid_t>(ppid), static_cast<pid_t>(pgrp), static_cast<pid_t>(session),
                     stat[close + 2]};
}

bool group_has_live_members(pid_t group, pid_t except) {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return false;
  bool found = false;
  while (dirent* ent = ::readdir(dir)) {
    const auto p = read_proc(ent->d_name);
    if (p && p->pid != except && p->pgrp == group && p->state != 'Z' && p->state != 'X') {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

namespace sweep {

System real_system() {
  System system;
  system.self = ::getpid();
  system.session = ::getsid(0);
  system.adopting = adopting;
  system.processes = processes;
  system.kill = [](pid_t pid) { ::kill(pid, SIGKILL); };
  system.reap = [](pid_t pid) {
    const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
    return r == pid || (r < 0 && errno != EINTR);
  };
  system.now = [] { return std::chrono::steady_clock::now(); };
  system.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return system;
}

namespace {

constexpr std::chrono::milliseconds kStep{5};

// Reaps what it can of `pending` until all are reaped or the deadline passes.
void reap_until(const System& system, std::set<pid_t>& pending,
                std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    std::erase_if(pending, [&](pid_t pid) { return system.reap(pid); });
    if (pending.empty() || system.now() >= deadline) return;
    system.sleep(kStep);
  }
}

}  // namespace

std::vector<pid_t> run(const System& system, const Signalled& signalled,
                       const std::function<Shield()>& shield, std::chrono::milliseconds limit) {
  const auto deadline = system.now() + limit;
  std::set<pid_t> lingering(signalled.lingering.begin(), signalled.lingering.end());
  reap_until(system, lingering, deadline);
  if (!system.adopting()) return {lingering.begin(), lingering.end()};

  // An adopted process's children come to us when it dies, so this goes on until a pass
  // finds none; running leaders are reaped by their owners, but their children have yet
  // to come while they run.
  const std::set<pid_t> running(signalled.running.begin(), signalled.running.end());
  for (;;) {
    const auto procs = system.processes();
    const Shield guard = shield();
    std::map<pid_t, std::vector<pid_t>> children;
    std::vector<pid_t> adopted;
    std::vector<pid_t> leaders;
    for (const auto& p : procs) {
      children[p.ppid].push_back(p.pid);
      if (running.count(p.pid) > 0) {
        if (p.state != 'Z' && p.state != 'X') leaders.push_back(p.pid);
        continue;
      }
      if (p.ppid != system.self) continue;
      if (guard.registered.count(p.pgrp) > 0 || guard.registered.count(p.pid) > 0) continue;
      // Groups started for the user live in the agent's session; no command can enter it.
      if (p.session == system.session && (guard.spared.count(p.pgrp) > 0 || guard.spared.count(p.pid) > 0))
        continue;
      adopted.push_back(p.pid);
    }
    if (adopted.empty() && leaders.empty()) return {};
    if (system.now() >= deadline) {
      std::erase_if(adopted, [&](pid_t pid) { return system.reap(pid); });
      adopted.insert(adopted.end(), leaders.begin(), leaders.end());
      return adopted;
    }
    if (adopted.empty()) {
      system.sleep(kStep);
      continue;
    }
    for (const pid_t root : adopted) {
      std::vector<pid_t> tree{root};
      for (std::size_t i = 0; i < tree.size() && tree.size() < 100000; ++i)
        for (const pid_t c : children[tree[i]]) tree.push_back(c);
      for (const pid_t p : tree) system.kill(p);
    }
    std::set<pid_t> pending(adopted.begin(), adopted.end());
    reap_until(system, pending, deadline);
  }
}

}  // namespace sweep

}  // namespace vl_agent::runtime
