/*
 * Starts a program with its three standard streams on pipes, then talks to it line by line and
 * collects its exit status. The constructor sets up pipes, environment and process group before
 * spawning. Output passes through buffer_, where next_line cuts it into lines that next_event
 * parses and next_of_type filters. pid_ stays -1 unless the spawn succeeded, and status_ is set
 * once the child has been reaped, which tells the destructor whether there is still something to
 * kill.
 */
#include "support/agent_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace vl_test {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as "wait for ever". With 0 it still reports
// what is ready at that moment.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// `binary` copied into a fresh directory that `user` owns, so that the user can run it
// wherever the original lies. None (the test fails) when that cannot be done.
std::optional<std::filesystem::path> copy_for(const std::filesystem::path& binary, const std::string& user,
                                              std::unique_ptr<TempDir>& dir) {
  const passwd* pw = ::getpwnam(user.c_str());
  if (pw == nullptr) {
    ADD_FAILURE() << "no user " << user;
    return std::nullopt;
  }
  // The directory goes to the caller through `dir`, so the copy outlives this function.
  dir = std::make_unique<TempDir>();
  const std::filesystem::path copy = dir->path() / binary.filename();
  std::error_code ec;
  std::filesystem::copy_file(binary, copy, ec);
  if (!ec)
    std::filesystem::permissions(copy,
                                 std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                     std::filesystem::perms::group_exec |
                                     std::filesystem::perms::others_read |
                                     std::filesystem::perms::others_exec,
                                 ec);
  if (ec) {
    ADD_FAILURE() << "cannot copy " << binary << " for " << user << ": " << ec.message();
    return std::nullopt;
  }
  // Only the directory changes hands. The file keeps its owner, and its mode 0755 is what lets
  // `user` run it.
  if (::chown(dir->path().c_str(), pw->pw_uid, pw->pw_gid) != 0) {
    ADD_FAILURE() << "cannot hand " << dir->path() << " to " << user;
    return std::nullopt;
  }
  return copy;
}

// Reads until end of file or an error. It returns while the writer is still alive only if `fd` is
// non-blocking, where an empty pipe gives EAGAIN.
void drain(int fd, std::string& into) {
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    into.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

AgentProcess::AgentProcess(const std::filesystem::path& binary, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env, const std::string& user) {
  std::filesystem::path program = binary;
  if (!user.empty()) {
    auto copy = copy_for(binary, user, copy_dir_);
    // Leaves pid_ and the descriptors at -1, so started() is false and send_line and next_line
    // give up at once.
    if (!copy) return;
    program = std::move(*copy);
  }
  int in_pipe[2];
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return;
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return;
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on its target, so 0, 1 and 2 survive the exec while the original
  // pipe ends do not. These actions run in the order added, hence before everything from 3 up is
  // closed.
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  // Only what it is given, as a desktop session starts it: what the tests leave inheritable
  // (Asio's sockets) would otherwise read as the agent's own.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so that teardown reaches everything it started.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // 0 makes the child's own pid its group id, which is why kill(-pid_) elsewhere reaches the whole
  // group.
  posix_spawnattr_setpgroup(&attr, 0);

  std::vector<std::string> env_text;
  if (const char* path = std::getenv("PATH")) env_text.push_back(std::string("PATH=") + path);
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* value = std::getenv(keep); value != nullptr && env.count(keep) == 0)
      env_text.push_back(std::string(keep) + "=" + value);
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);

  // runuser resets part of the environment; env sets exactly ours again behind it.
  std::vector<std::string> argv_text;
  // posix_spawn starts argv_text[0] without searching PATH: runuser when a user is given,
  // otherwise the program itself.
  if (!user.empty()) {
    argv_text = {"/usr/sbin/runuser", "-u", user, "--", "/usr/bin/env", "-i"};
    argv_text.insert(argv_text.end(), env_text.begin(), env_text.end());
  }
  argv_text.push_back(program.string());
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // argv and envp point into the strings of argv_text and env_text, so neither vector may change
  // from here until the spawn.
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv_text[0].c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The child's ends are closed in this process by now. If its write end of the output pipe stayed
  // open here, next_line would never see end of file.
  in_fd_ = in_pipe[1];
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  ::fcntl(err_fd_, F_SETFL, O_NONBLOCK);
  if (rc == 0) pid_ = pid;
}

AgentProcess::~AgentProcess() {
  // A reaped pid may already belong to another process, so nothing is signalled once status_ is
  // set.
  if (pid_ > 0 && !status_) {
    ::kill(-pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  for (int fd : {in_fd_, out_fd_, err_fd_})
    if (fd >= 0) ::close(fd);
}

bool AgentProcess::send_line(const std::string& text) {
  if (in_fd_ < 0) return false;
  std::string line = text + "\n";
  std::size_t done = 0;
  // A pipe may take only part of a long line, so the rest is written from where the last write
  // stopped.
  while (done < line.size()) {
    const ssize_t n = ::write(in_fd_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void AgentProcess::close_input() {
  if (in_fd_ >= 0) ::close(in_fd_);
  in_fd_ = -1;
}

void AgentProcess::close_output() {
  if (out_fd_ >= 0) ::close(out_fd_);
  out_fd_ = -1;
}

std::optional<std::string> AgentProcess::next_line(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    // Buffered lines come first, even after the pipe has closed. If one read brings "a\nb\nc", two
    // calls return "a" and "b" without polling, and "c" waits for its line feed.
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    if (out_fd_ < 0) return std::nullopt;
    pollfd p{out_fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, remaining_ms(deadline));
    // A signal cut the wait short; the next round polls only for the time left.
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n <= 0) {
      ::close(out_fd_);
      // Marks the end of output, so the next round returns none instead of polling a closed
      // descriptor.
      out_fd_ = -1;
      continue;
    }
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

// None can mean time-out, end of output or a malformed line; only the last also records a test
// failure.
std::optional<vl_protocol::json::Value> AgentProcess::next_event(std::chrono::milliseconds timeout) {
  auto line = next_line(timeout);
  if (!line) return std::nullopt;
  auto v = vl_protocol::json::parse(*line);
  if (!v || !v->is_object()) {
    ADD_FAILURE() << "not a JSON object line: " << *line;
    return std::nullopt;
  }
  return std::move(v).value();
}

std::optional<vl_protocol::json::Value> AgentProcess::next_of_type(
    const std::string& type, std::vector<vl_protocol::json::Value>* skipped,
    std::chrono::milliseconds timeout) {
  // One deadline covers all the events read, so a stream of other types can't extend the wait.
  const auto deadline = Clock::now() + timeout;
  while (true) {
    auto event = next_event(std::chrono::milliseconds(remaining_ms(deadline)));
    if (!event) return std::nullopt;
    if (text_of(*event, "type") == type) return event;
    if (skipped) skipped->push_back(std::move(*event));
  }
}

std::optional<int> AgentProcess::wait_exit(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls answer from the stored status.
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = Clock::now() + timeout;
  while (true) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Death by signal is reported the way a shell does it: SIGKILL, number 9, gives 128 + 9 =
      // 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // Anything it left running in its group goes with it.
      ::kill(-pid_, SIGKILL);
      return status_;
    }
    // Checked after waitpid, so a zero timeout still notices a child that has already ended.
    if (Clock::now() >= deadline) return std::nullopt;
    // Waiting on a child has no descriptor to poll; the pause is the wait itself.
    pollfd none{};
    ::poll(&none, 0, 5);
  }
}

std::string AgentProcess::error_output() {
  // Each call adds what has arrived since the last one, and the result is the whole text so far.
  if (err_fd_ >= 0) drain(err_fd_, errors_);
  return errors_;
}

std::string text_of(const vl_protocol::json::Value& v, std::string_view key) {
  const auto* m = v.find(key);
  return m != nullptr && m->is_string() ? m->text : std::string();
}

bool bool_of(const vl_protocol::json::Value& v, std::string_view key) {
  const auto* m = v.find(key);
  return m != nullptr && m->kind == vl_protocol::json::Kind::Bool && m->boolean;
}

// Takes the lines out of the buffer, so a later next_line won't return them. An unfinished last
// line is added but stays buffered.
std::string AgentProcess::unread_output() {
  std::string out;
  while (auto line = next_line(std::chrono::milliseconds(0))) out += *line + "\n";
  return out + buffer_;
}

}  // namespace vl_test
