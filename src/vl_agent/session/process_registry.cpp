#include "vl_agent/session/process_registry.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace vl_agent::commands {
namespace {

struct Entries {
  std::mutex mutex;
  std::map<pid_t, bool> lingering;  // leader -> owned by the registry
};

Entries& entries() {
  static Entries e;
  return e;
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
  // Already killed by kill_all(): nobody else will reap it.
  ::killpg(leader, SIGKILL);
  reap(leader);
}

std::vector<pid_t> ProcessRegistry::groups() const {
  std::lock_guard lock(entries().mutex);
  std::vector<pid_t> out;
  for (const auto& [leader, lingering] : entries().lingering) out.push_back(leader);
  return out;
}

std::size_t ProcessRegistry::kill_all() {
  std::map<pid_t, bool> taken;
  {
    std::lock_guard lock(entries().mutex);
    taken.swap(entries().lingering);
  }
  for (const auto& [leader, lingering] : taken) {
    ::killpg(leader, SIGKILL);
    if (lingering) reap(leader);
  }
  return taken.size();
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

bool group_has_live_members(pid_t group, pid_t except) {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return false;
  bool found = false;
  while (dirent* ent = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(ent->d_name, &end, 10);
    if (end == ent->d_name || *end != '\0' || pid == except) continue;
    std::ifstream in(std::string("/proc/") + ent->d_name + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // pid (comm) state ppid pgrp ...: the name may hold blanks and parentheses.
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) continue;
    const char state = stat[close + 2];
    long ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 3, "%ld %ld", &ppid, &pgrp) != 2) continue;
    if (pgrp == group && state != 'Z' && state != 'X') {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace vl_agent::commands
