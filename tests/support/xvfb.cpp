/*
 * Starts child programs for tests with posix_spawnp, each leading its own process group, and ends
 * them again. Xvfb::start launches the server, reads the display number it writes to a pipe, and
 * only then builds the object that owns the process; run passes that display on to run_program.
 * run_program collects a program's output until the pipe closes and then reaps it, while
 * Background::start returns as soon as the spawn succeeds. Both destructors go through stop_group,
 * which signals the group by the negated pid and so depends on the spawn attributes that made the
 * child a group leader.
 */
#include "support/xvfb.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

extern char** environ;

namespace vl_test {
namespace {

// How long the server may take to come up or go down before the test gives up on it.
constexpr int kStartTimeoutMs = 20000;
constexpr int kStopTimeoutMs = 5000;

// Copies the current environment without the variables that `extra` replaces, then appends
// `extra`. With "DISPLAY=:5" inherited and "DISPLAY=:99" in `extra`, only ":99" remains, so the
// child never sees the name twice.
std::vector<std::string> merged_environment(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // The name keeps its '=' so that "DISPLAY=" cannot match a longer name such as "DISPLAYX=1".
    const auto name = entry.substr(0, entry.find('=') + 1);
    bool overridden = false;
    for (const auto& x : extra) overridden = overridden || std::string_view(x).starts_with(name);
    if (!overridden) out.emplace_back(entry);
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

// Builds the null-terminated pointer array that posix_spawnp expects. The pointers lead into the
// strings themselves, so `strings` must outlive the result and stay unchanged until the spawn is
// done.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Waits for `pid` to end within `timeout_ms`; true when it was reaped.
bool wait_exit(pid_t pid, int timeout_ms, int* status) {
  // A pidfd turns readable when the process ends, which gives the wait a time limit that waitpid
  // lacks. If it cannot be opened, the code goes straight to the blocking waitpid below and
  // `timeout_ms` has no effect.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    int r;
    do r = ::poll(&p, 1, timeout_ms);
    while (r < 0 && errno == EINTR);
    ::close(pidfd);
    // On a timeout the child is still unreaped, so its pid stays valid and the caller can signal
    // it and wait again.
    if (r == 0) return false;
  }
  pid_t got;
  do got = ::waitpid(pid, status, 0);
  while (got < 0 && errno == EINTR);
  return got == pid;
}

// Asks the group to end with SIGTERM and turns to SIGKILL only if the leader is still there after
// kStopTimeoutMs. Waiting covers the leader alone, since other members of the group need not be
// children of this process.
void stop_group(pid_t pid) {
  ::kill(-pid, SIGTERM);
  int status = 0;
  if (!wait_exit(pid, kStopTimeoutMs, &status)) {
    ::kill(-pid, SIGKILL);
    // A timeout of -1 makes poll wait without limit, which is acceptable here because SIGKILL
    // cannot be caught or ignored.
    wait_exit(pid, -1, &status);
  }
}

}  // namespace

std::unique_ptr<Xvfb> Xvfb::start(const Options& options, std::string* error) {
  auto fail = [&](std::string text) -> std::unique_ptr<Xvfb> {
    if (error != nullptr) *error = std::move(text);
    return nullptr;
  };
  int fds[2];
  // Close-on-exec keeps both pipe ends out of other programs the test spawns. A stray copy of the
  // write end would hold back the end of file that tells the reader the server has died.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail("pipe failed");
  // The write end must survive exec in the child; dup it to a fixed, non-cloexec slot.
  constexpr int kChildFd = 3;
  // dup2 onto itself keeps close-on-exec; clear it in that one case.
  if (fds[1] == kChildFd) ::fcntl(fds[1], F_SETFD, 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], kChildFd);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means the child's own pid becomes its group id. The kill(-pid) calls in stop_group
  // need this.
  posix_spawnattr_setpgroup(&attr, 0);

  const std::string screen = std::to_string(options.width) + "x" + std::to_string(options.height) + "x" +
                             std::to_string(options.depth);
  std::vector<std::string> args = {"Xvfb",       "-displayfd", std::to_string(kChildFd),
                                   "-screen",    "0",          screen,
                                   "-nolisten",  "tcp",        "-noreset",
                                   "+extension", "RANDR",      "+extension",
                                   "MIT-SHM"};
  // `args` has to stay alive and untouched until posix_spawnp returns, because `argv` points into
  // its strings.
  auto argv = c_strings(args);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "Xvfb", &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    // posix_spawnp returns the error number instead of setting errno, so the text comes from `rc`.
    return fail(std::string("cannot start Xvfb: ") + std::strerror(rc));
  }

  // The server writes its display number once it is ready for clients.
  std::string number;
  bool done = false;
  // Gathers bytes up to the newline, since one read may bring only part of the number: "9"
  // followed by "9\n" still gives "99". A timeout, an error or end of file leaves `done` false, so
  // a cut-off number is not taken for a complete one.
  while (!done) {
    pollfd p{fds[0], POLLIN, 0};
    const int r = ::poll(&p, 1, kStartTimeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buf[32];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n && !done; ++i) {
      if (buf[i] == '\n')
        done = true;
      else
        number.push_back(buf[i]);
    }
  }
  ::close(fds[0]);
  if (!done || number.empty()) {
    // The process was spawned but no object owns it yet, so it has to be stopped and reaped here.
    stop_group(pid);
    return fail("Xvfb did not report a display");
  }
  return std::unique_ptr<Xvfb>(new Xvfb(pid, ":" + number));
}

Xvfb::~Xvfb() {
  stop_group(pid_);
}

Xvfb::Run Xvfb::run(const std::vector<std::string>& argv) const {
  return run_program(argv, {"DISPLAY=" + display_});
}

Xvfb::Run run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  // `status` starts at -1 and stays so on each early return; only a normal exit replaces it.
  Xvfb::Run out;
  int fds[2];
  if (argv.empty() || ::pipe2(fds, O_CLOEXEC) != 0) return out;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  // The copy supplies writable strings, because c_strings hands out char* and `argv` is const.
  auto args = argv;
  auto c_args = c_strings(args);
  auto envs = merged_environment(env);
  auto c_env = c_strings(envs);
  pid_t pid = -1;
  // The program is looked up in the PATH of this process; a PATH entry in `env` reaches the child
  // but does not steer the lookup.
  const int rc = ::posix_spawnp(&pid, args[0].c_str(), &actions, &attr, c_args.data(), c_env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    out.output = std::string("cannot start ") + args[0] + ": " + std::strerror(rc);
    return out;
  }
  char buf[4096];
  // Reads before waiting for the exit: a program that fills the pipe would block on its write and
  // never end if nobody drained it. End of file needs every write end closed, this process's own
  // copy included.
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  pid_t got;
  do got = ::waitpid(pid, &status, 0);
  while (got < 0 && errno == EINTR);
  // Whatever the program left in its group goes with it.
  ::kill(-pid, SIGKILL);
  // A program ended by a signal has no exit code and keeps the -1.
  if (got == pid && WIFEXITED(status)) out.status = WEXITSTATUS(status);
  return out;
}

std::unique_ptr<Background> Background::start(const std::vector<std::string>& argv,
                                              const std::vector<std::string>& env, std::string* error) {
  // An empty `argv` gives null without touching `error`.
  if (argv.empty()) return nullptr;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  auto args = argv;
  auto c_args = c_strings(args);
  auto envs = merged_environment(env);
  auto c_env = c_strings(envs);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0].c_str(), &actions, &attr, c_args.data(), c_env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    if (error != nullptr) *error = std::string("cannot start ") + args[0] + ": " + std::strerror(rc);
    return nullptr;
  }
  // Success means the program was started, not that it is ready; a caller that depends on its
  // service has to wait for that itself.
  return std::unique_ptr<Background>(new Background(pid));
}

Background::~Background() {
  stop_group(pid_);
}

}  // namespace vl_test
