#include "vl_agent/session/process_registry.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>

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
