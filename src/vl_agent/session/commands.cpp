#include "vl_agent/session/commands.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <system_error>

#include "vl_agent/runtime/process_registry.hpp"
#include "vl_protocol/messages/session.hpp"
#include "vl_protocol/utf8.hpp"

extern char** environ;

namespace vl_agent::commands {

namespace asio = boost::asio;
using vl_protocol::messages::CommandExit;
using vl_protocol::messages::CommandOutput;
using vl_protocol::messages::Shell;

Command build(Shell shell, std::string_view text) {
  switch (shell) {
    case Shell::Cmd:
      return {{"cmd.exe", "/C", std::string(text)}};
    case Shell::PowerShell:
      return {{"pwsh", "-NoProfile", "-NonInteractive", "-Command", std::string(text)}};
    case Shell::Sh:
      break;
  }
  return {{"/bin/sh", "-c", std::string(text)}};
}

std::uint32_t effective_timeout(std::uint32_t requested_secs) {
  if (requested_secs == 0) return kDefaultTimeoutSecs;
  return std::min(requested_secs, kMaxTimeoutSecs);
}

namespace {

std::string system_text(int code) {
  return std::system_category().message(code);
}

// Closes the descriptors it holds unless released.
struct Fds {
  std::vector<int> fds;
  ~Fds() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
};

// Wraps the posix_spawn attribute and file-action objects so every path destroys them.
struct SpawnSetup {
  posix_spawnattr_t attr{};
  posix_spawn_file_actions_t actions{};
  SpawnSetup() {
    ::posix_spawnattr_init(&attr);
    ::posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

SpawnResult spawn(const Command& command, bool capture_output) {
  SpawnResult result;
  if (command.argv.empty()) {
    result.error = system_text(ENOENT);
    return result;
  }
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  Fds guard;
  if (capture_output) {
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
      result.error = system_text(errno);
      guard.fds = {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]};
      return result;
    }
    guard.fds = {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]};
  }

  SpawnSetup setup;
  // A session of its own, and so a group of its own, so the whole tree can be killed: no
  // process of it can join a group of the agent's session, such as a program the user
  // opened from the window, which the end of a session spares. Default signal handling and
  // an empty mask whatever the agent's threads had.
  sigset_t defaults;
  sigset_t empty;
  ::sigemptyset(&defaults);
  ::sigaddset(&defaults, SIGPIPE);
  ::sigaddset(&defaults, SIGINT);
  ::sigaddset(&defaults, SIGTERM);
  ::sigaddset(&defaults, SIGCHLD);
  ::sigemptyset(&empty);
  ::posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  ::posix_spawnattr_setsigmask(&setup.attr, &empty);
  ::posix_spawnattr_setflags(&setup.attr,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  ::posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  if (capture_output) {
    ::posix_spawn_file_actions_adddup2(&setup.actions, out_pipe[1], 1);
    ::posix_spawn_file_actions_adddup2(&setup.actions, err_pipe[1], 2);
  }
  // Its standard streams and nothing else: a descriptor some library left inheritable (the
  // connection to the hub among them) would let the command write into the session, and a
  // process it leaves behind would hold that connection open after the agent has gone.
  if (const int failed = ::posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1)) {
    result.error = system_text(failed);
    return result;
  }

  std::vector<char*> argv;
  argv.reserve(command.argv.size() + 1);
  for (const auto& a : command.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int rc = 0;
  const pid_t pid = runtime::ProcessRegistry::instance().start_registered([&] {
    pid_t started = -1;
    rc = ::posix_spawnp(&started, argv[0], &setup.actions, &setup.attr, argv.data(), environ);
    return rc == 0 ? started : -1;
  });
  if (rc != 0) {
    result.error = system_text(rc);
    return result;
  }
  result.child.pid = pid;
  if (capture_output) {
    ::fcntl(out_pipe[0], F_SETFL, ::fcntl(out_pipe[0], F_GETFL) | O_NONBLOCK);
    ::fcntl(err_pipe[0], F_SETFL, ::fcntl(err_pipe[0], F_GETFL) | O_NONBLOCK);
    result.child.out = out_pipe[0];
    result.child.err = err_pipe[0];
    guard.fds = {out_pipe[1], err_pipe[1]};
  }
  return result;
}

CancelSender& CancelSender::operator=(CancelSender&& other) noexcept {
  if (this != &other) {
    fire(false);
    on_cancel_ = std::exchange(other.on_cancel_, nullptr);
  }
  return *this;
}

void CancelSender::fire(bool by_request) {
  if (auto fn = std::exchange(on_cancel_, nullptr)) fn(by_request);
}

namespace {

// Exit code of a wait status: the status of a normal exit, -1 otherwise.
std::int32_t exit_code_of(int status) {
  if (status >= 0 && WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

// Polling interval when the kernel offers no pidfd.
constexpr std::chrono::milliseconds kExitPoll{50};

class Run : public std::enable_shared_from_this<Run> {
 public:
  Run(const asio::any_io_executor& executor, const vl_protocol::Uuid& id, session::SendFn send,
      RunOptions options)
      : strand_(asio::make_strand(executor)),
        out_(strand_),
        err_(strand_),
        pidfd_(strand_),
        timer_(strand_),
        id_(id),
        send_(std::move(send)),
        options_(options) {}

  ~Run() {
    // Dropped before it finished (the runtime went away): the group must not outlive it,
    // and the registry reaps the leader with the others.
    if (!finished_ && pid_ > 0) {
      kill_group();
      runtime::ProcessRegistry::instance().linger(pid_);
    }
  }

  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  void start(const Command& command, std::uint32_t timeout_secs) {
    SpawnResult spawned = spawn(command);
    if (!spawned.ok()) {
      output(true, "failed to start: " + spawned.error + "\n");
      exit(-1, false);
      finished_ = true;
      return;
    }
    pid_ = spawned.child.pid;
    out_.assign(spawned.child.out);
    err_.assign(spawned.child.err);
    const long pidfd = ::syscall(SYS_pidfd_open, pid_, 0);
    if (pidfd >= 0) pidfd_.assign(static_cast<int>(pidfd));

    timer_.expires_after(options_.second * effective_timeout(timeout_secs));
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->stop(true);
    });
    read(out_, out_buf_, false);
    read(err_, err_buf_, true);
  }

  void start_on_strand(Command command, std::uint32_t timeout_secs) {
    asio::dispatch(strand_, [self = shared_from_this(), command = std::move(command), timeout_secs] {
      self->start(command, timeout_secs);
    });
  }

  void cancel() {
    asio::post(strand_, [self = shared_from_this()] { self->stop(false); });
  }

 private:
  using Buffer = std::array<char, kReadSize>;

  void read(asio::posix::stream_descriptor& stream, Buffer& buf, bool is_error) {
    stream.async_read_some(asio::buffer(buf), [self = shared_from_this(), &stream, &buf, is_error](
                                                  boost::system::error_code ec, std::size_t n) {
      if (self->finished_ || self->stopping_) return;
      if (n > 0) self->piece(is_error, std::string_view(buf.data(), n));
      if (ec || n == 0) {
        self->stream_ended();
        return;
      }
      self->read(stream, buf, is_error);
    });
  }

  void piece(bool is_error, std::string_view bytes) {
    if (truncated_) return;
    const std::uint64_t room = kOutputCap - total_;
    const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), room));
    total_ += keep;
    output(is_error, vl_protocol::utf8::sanitize(bytes.substr(0, keep)));
    if (total_ >= kOutputCap) {
      truncated_ = true;
      output(true, std::string(kTruncatedNote));
      ::killpg(pid_, SIGKILL);
    }
  }

  void stream_ended() {
    if (--open_streams_ > 0) return;
    // Every byte read before both streams ended has gone out; now the exit may be reported.
    await_exit();
  }

  // Calls exited() once the leader has ended, without blocking the thread.
  void await_exit() {
    if (awaiting_exit_) return;
    awaiting_exit_ = true;
    if (pidfd_.is_open()) {
      pidfd_.async_wait(asio::posix::stream_descriptor::wait_read,
                        [self = shared_from_this()](boost::system::error_code ec) {
                          if (!ec && !self->finished_) self->exited();
                        });
    } else {
      poll_exit();
    }
  }

  void poll_exit() {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid_) {
      exited();
      return;
    }
    poll_.expires_after(kExitPoll);
    poll_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec && !self->finished_) self->poll_exit();
    });
  }

  void exited() {
    if (stopping_) {
      // Killed: it has ended, so reaping it does not wait.
      const int status = runtime::ProcessRegistry::instance().release(pid_);
      finish();
      exit(exit_code_of(status), stop_timed_out_);
      return;
    }
    siginfo_t info{};
    std::int32_t code = -1;
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0 && info.si_code == CLD_EXITED)
      code = info.si_status;
    // Something the command left running keeps the group alive: the registry keeps it
    // until the session or the agent ends.
    if (runtime::group_has_live_members(pid_, pid_))
      runtime::ProcessRegistry::instance().linger(pid_);
    else
      runtime::ProcessRegistry::instance().release(pid_);
    finish();
    exit(code, false);
  }

  // Cancel or time limit: kill the group, send nothing more of its output, and report the
  // exit once the leader has ended, or after stop_wait as killed when it has not.
  void stop(bool timed_out) {
    if (finished_ || stopping_) return;
    stopping_ = true;
    stop_timed_out_ = timed_out;
    kill_group();
    boost::system::error_code ignored;
    out_.close(ignored);
    err_.close(ignored);
    timer_.expires_after(options_.stop_wait);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec && !self->finished_) self->give_up();
    });
    await_exit();
  }

  // The leader outlived its kill: the registry keeps the group, kills it again and reaps
  // the leader with the session's other groups.
  void give_up() {
    runtime::ProcessRegistry::instance().linger(pid_);
    finish();
    exit(-1, stop_timed_out_);
  }

  void kill_group() {
    if (options_.kill_group) {
      options_.kill_group(pid_);
      return;
    }
    ::killpg(pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
  }

  void finish() {
    finished_ = true;
    timer_.cancel();
    poll_.cancel();
    boost::system::error_code ignored;
    out_.close(ignored);
    err_.close(ignored);
    pidfd_.close(ignored);
  }

  void output(bool is_error, std::string chunk) { send_(CommandOutput{id_, is_error, std::move(chunk)}); }
  void exit(std::int32_t code, bool timed_out) { send_(CommandExit{id_, code, timed_out}); }

  asio::strand<asio::any_io_executor> strand_;
  asio::posix::stream_descriptor out_;
  asio::posix::stream_descriptor err_;
  asio::posix::stream_descriptor pidfd_;
  asio::steady_timer timer_;
  asio::steady_timer poll_{strand_};
  Buffer out_buf_{};
  Buffer err_buf_{};
  vl_protocol::Uuid id_;
  session::SendFn send_;
  RunOptions options_;
  pid_t pid_ = -1;
  std::uint64_t total_ = 0;
  bool truncated_ = false;
  int open_streams_ = 2;
  bool finished_ = false;
  bool stopping_ = false;  // killed; the exit is still to be reported
  bool stop_timed_out_ = false;
  bool awaiting_exit_ = false;
};

}  // namespace

CancelSender run(const asio::any_io_executor& executor, const vl_protocol::Uuid& command_id, Shell shell,
                 std::string text, std::uint32_t timeout_secs, session::SendFn send, RunOptions options) {
  auto job = std::make_shared<Run>(executor, command_id, std::move(send), options);
  std::weak_ptr<Run> weak = job;
  // Started on its own strand, like every handler of the run, so none of them races the start.
  job->start_on_strand(build(shell, text), timeout_secs);
  return CancelSender([weak](bool) {
    if (auto live = weak.lock()) live->cancel();
  });
}

}  // namespace vl_agent::commands
