// Remote commands: one shell command in a session (and so a process group) of its own, its
// standard output and error streamed to the technician as they are read, capped at 1 MiB,
// bounded in time and cancellable, ending with exactly one CommandExit. Runs on an Asio
// executor; the handle may be used from any thread.
#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vl_agent/session/send.hpp"
#include "vl_protocol/messages/session_records.hpp"
#include "vl_protocol/uuid.hpp"

namespace vl_agent::commands {

// One read of a pipe, and so the most output one CommandOutput carries.
inline constexpr std::size_t kReadSize = 8192;
// Output forwarded per command, both streams together; beyond it the group is killed.
inline constexpr std::uint64_t kOutputCap = 1'048'576;
inline constexpr std::string_view kTruncatedNote = "\n[output truncated at 1 MB, process killed]\n";
// Time limit when the request gives none, and the longest one accepted, in seconds.
inline constexpr std::uint32_t kDefaultTimeoutSecs = 60;
inline constexpr std::uint32_t kMaxTimeoutSecs = 600;

// What to start: argv[0] is looked up in the search path when it holds no "/".
struct Command {
  std::vector<std::string> argv;
  bool operator==(const Command&) const = default;
};

Command build(vl_protocol::messages::Shell shell, std::string_view text);

// The limit a request gets, in seconds: 0 means the default, anything longer the maximum.
std::uint32_t effective_timeout(std::uint32_t requested_secs);

// A started child: the leader of a new session and group, standard input from the null device,
// SIGPIPE at its default, its stdout and stderr on non-blocking pipes (-1 when not asked for),
// and no descriptor of the agent's beyond those three.
struct Child {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

// Starts `command`; the error is the system's text for why it could not start.
// The child is registered with the ProcessRegistry.
struct SpawnResult {
  Child child;
  std::string error;
  bool ok() const { return child.pid > 0; }
};
SpawnResult spawn(const Command& command, bool capture_output = true);

// Fires once: on cancel(), or when dropped without having been fired (for a command, a
// dropped cancel sender cancels too; `by_request` tells the two apart).
class CancelSender {
 public:
  CancelSender() = default;
  explicit CancelSender(std::function<void(bool by_request)> on_cancel) : on_cancel_(std::move(on_cancel)) {}
  CancelSender(CancelSender&& other) noexcept : on_cancel_(std::exchange(other.on_cancel_, nullptr)) {}
  CancelSender& operator=(CancelSender&& other) noexcept;
  CancelSender(const CancelSender&) = delete;
  CancelSender& operator=(const CancelSender&) = delete;
  ~CancelSender() { fire(false); }

  void cancel() { fire(true); }

 private:
  void fire(bool by_request);
  std::function<void(bool)> on_cancel_;
};

// How long a killed command's leader may take to end before the cancel is reported
// without it: a leader the signal cannot reach (another user's, started through sudo) is
// left to the ProcessRegistry, never waited for on the command's thread. A killed process
// ends within milliseconds.
inline constexpr std::chrono::milliseconds kStopWait{2000};

struct RunOptions {
  // Length of one second of the requested limit; tests scale it down.
  std::chrono::milliseconds second{1000};
  std::chrono::milliseconds stop_wait = kStopWait;
  // Kills the command's group on cancel and time limit; tests stand in a leader that
  // cannot be signalled. None: SIGKILL to the group and to the leader.
  std::function<void(pid_t leader)> kill_group;
};

// Starts the command and returns its cancel sender at once. Messages go out through `send`
// in order: CommandOutput pieces, then one CommandExit.
CancelSender run(const boost::asio::any_io_executor& executor, const vl_protocol::Uuid& command_id,
                 vl_protocol::messages::Shell shell, std::string text, std::uint32_t timeout_secs,
                 session::SendFn send, RunOptions options = {});

}  // namespace vl_agent::commands
