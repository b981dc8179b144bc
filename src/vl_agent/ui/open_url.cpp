#include "vl_agent/ui/open_url.hpp"

#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "vl_agent/runtime/process_registry.hpp"

namespace vl_agent::ui {

namespace {
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Where the kernel lacks close_range, descriptors are closed one by one up to the soft limit,
// and never past this one (the kernel's own default ceiling) when the limit is unbounded.
constexpr rlim_t kCloseCeiling = 1'048'576;

// The first descriptor number past every one the process may hold, read before a fork.
int descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > kCloseCeiling)
    return static_cast<int>(kCloseCeiling);
  return static_cast<int>(limit.rlim_cur);
}

// Closes everything but the standard streams, between fork and exec: async-signal-safe.
void close_all_but_standard_streams(int limit) {
  if (::close_range(STDERR_FILENO + 1, ~0U, 0) == 0) return;
  for (int fd = STDERR_FILENO + 1; fd < limit; ++fd) ::close(fd);
}
}  // namespace

bool is_openable_url(std::string_view url) {
  std::string_view rest;
  if (starts_with_nocase(url, "http://")) {
    rest = url.substr(7);
  } else if (starts_with_nocase(url, "https://")) {
    rest = url.substr(8);
  } else {
    return false;
  }
  if (rest.empty()) return false;
  for (char c : url) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) return false;
  }
  return true;
}

bool open_url(std::string_view url, const std::string& opener) {
  if (!is_openable_url(url)) return false;
  std::string arg(url);
  // Everything the child needs is prepared before fork: only async-signal-safe calls after it.
  char* argv[] = {const_cast<char*>(opener.c_str()), arg.data(), nullptr};
  const int limit = descriptor_limit();
  auto& registry = runtime::ProcessRegistry::instance();
  registry.reap_protected();
  // What the user opened is theirs: the end of a session does not end it.
  const pid_t child = registry.start_protected([&argv, limit] {
    const pid_t forked = fork();
    if (forked == 0) {
      // The intermediate child starts the opener and leaves at once, so the opener is
      // adopted (by init, or by the agent, which reaps it) and never waits on us.
      setpgid(0, 0);
      // The browser gets the standard streams only: one it started would otherwise keep any
      // inheritable descriptor of the agent's, the connection to the hub among them, open
      // for as long as it runs.
      close_all_but_standard_streams(limit);
      const pid_t grandchild = fork();
      if (grandchild == 0) {
        execvp(argv[0], argv);
        _exit(127);
      }
      _exit(grandchild < 0 ? 1 : 0);
    }
    return forked;
  });
  if (child < 0) return false;
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace vl_agent::ui
