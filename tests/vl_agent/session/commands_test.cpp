#include "vl_agent/session/commands.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "vl_agent/session/process_registry.hpp"
#include "vl_agent/session/recorder.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using vl_agent::commands::CancelSender;
using vl_agent::commands::kOutputCap;
using vl_agent::commands::kTruncatedNote;
using vl_protocol::messages::CommandExit;
using vl_protocol::messages::CommandOutput;
using vl_protocol::messages::Shell;

const vl_protocol::Uuid kId = *vl_protocol::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");

// A run of one command and what it sent.
struct Ran {
  std::string out;
  std::string err;
  std::vector<CommandOutput> pieces;
  std::vector<CommandExit> exits;
  bool exit_last = false;
};

Ran collect(const std::vector<vl_protocol::messages::SessionMsg>& msgs) {
  Ran r;
  for (const auto& m : msgs) {
    if (auto* o = m.get_if<CommandOutput>()) {
      EXPECT_EQ(o->command_id, kId);
      r.pieces.push_back(*o);
      (o->is_error ? r.err : r.out) += o->chunk;
    } else if (auto* e = m.get_if<CommandExit>()) {
      EXPECT_EQ(e->command_id, kId);
      r.exits.push_back(*e);
    }
  }
  r.exit_last = !msgs.empty() && msgs.back().get_if<CommandExit>() != nullptr;
  return r;
}

class CommandsTest : public ::testing::Test {
 protected:
  CancelSender start(const std::string& text, std::uint32_t timeout = 0, Shell shell = Shell::Sh) {
    return vl_agent::commands::run(io_.executor(), kId, shell, text, timeout, rec_.sender(), options_);
  }
  Ran finish() {
    EXPECT_TRUE(rec_.wait_for_a<CommandExit>());
    return collect(rec_.messages());
  }
  // The first line of standard output read as a pid, once it has arrived.
  long first_pid() {
    long pid = 0;
    EXPECT_TRUE(rec_.wait_for([&](const auto& msgs) {
      const Ran r = collect(msgs);
      const auto nl = r.out.find('\n');
      if (nl == std::string::npos) return false;
      pid = std::stol(r.out.substr(0, nl));
      return true;
    }));
    return pid;
  }

  vl_test::Recorder rec_;
  vl_test::IoThread io_;
  vl_agent::commands::RunOptions options_{};
};

TEST(CommandBuild, ShellsMapToTheirProgramsWithTheTextLast) {
  using vl_agent::commands::build;
  using vl_agent::commands::Command;
  EXPECT_EQ(build(Shell::Sh, "echo 'a b'"), (Command{{"/bin/sh", "-c", "echo 'a b'"}}));
  EXPECT_EQ(build(Shell::PowerShell, "Get-Date"),
            (Command{{"pwsh", "-NoProfile", "-NonInteractive", "-Command", "Get-Date"}}));
  EXPECT_EQ(build(Shell::Cmd, "dir"), (Command{{"cmd.exe", "/C", "dir"}}));
}

TEST(CommandBuild, TimeLimitDefaultsAndCaps) {
  using vl_agent::commands::effective_timeout;
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {{0, 60}, {1, 1}, {60, 60}, {600, 600}, {900, 600}};
  for (auto [requested, limit] : cases) EXPECT_EQ(effective_timeout(requested), limit) << requested;
}

TEST_F(CommandsTest, StreamsBothOutputsThenExitsWithTheShellsStatus) {
  auto cancel = start("echo out; echo err >&2; printf 'tail'");
  const Ran r = finish();
  EXPECT_EQ(r.out, "out\ntail");
  EXPECT_EQ(r.err, "err\n");
  ASSERT_EQ(r.exits.size(), 1u);
  EXPECT_EQ(r.exits[0], (CommandExit{kId, 0, false}));
  EXPECT_TRUE(r.exit_last);
}

TEST_F(CommandsTest, ExitCodes) {
  const std::pair<const char*, int> cases[] = {{"exit 3", 3}, {"kill -9 $$", -1}, {"kill -TERM $$", -1}};
  for (auto [text, code] : cases) {
    vl_test::Recorder rec;
    vl_test::IoThread io;
    auto cancel = vl_agent::commands::run(io.executor(), kId, Shell::Sh, text, 0, rec.sender());
    ASSERT_TRUE(rec.wait_for_a<CommandExit>()) << text;
    EXPECT_EQ(rec.all<CommandExit>().at(0), (CommandExit{kId, code, false})) << text;
  }
}

TEST_F(CommandsTest, InvalidUtf8IsReplacedPerPiece) {
  auto cancel = start("printf 'a\\377b'");
  EXPECT_EQ(finish().out,
            "a\xEF\xBF\xBD"
            "b");
}

TEST_F(CommandsTest, OutputIsCutAtOneMebibyteAndTheGroupKilled) {
  // The background writer shares the group; it must die with the shell.
  auto cancel = start("sleep 30 & echo $!; head -c 3000000 /dev/zero | tr '\\0' a; wait");
  const long background = first_pid();
  const Ran r = finish();
  const std::string pid_line = std::to_string(background) + "\n";
  EXPECT_EQ(r.out.size(), kOutputCap);
  EXPECT_EQ(r.out.substr(pid_line.size()), std::string(kOutputCap - pid_line.size(), 'a'));
  EXPECT_EQ(r.err, kTruncatedNote);
  ASSERT_FALSE(r.pieces.empty());
  EXPECT_EQ(r.pieces.back().chunk, kTruncatedNote);
  for (const auto& p : r.pieces) EXPECT_LE(p.chunk.size(), vl_agent::commands::kReadSize);
  ASSERT_EQ(r.exits.size(), 1u);
  EXPECT_EQ(r.exits[0], (CommandExit{kId, -1, false}));
  EXPECT_TRUE(vl_test::wait_gone(background));
}

TEST_F(CommandsTest, TimeLimitKillsTheWholeGroup) {
  // Scaled: the limit must outlast the shell's first line even on a loaded machine.
  options_.second = 200ms;
  auto cancel = start("sleep 30 & echo $!; sleep 30", 5);
  const long background = first_pid();
  const Ran r = finish();
  ASSERT_EQ(r.exits.size(), 1u);
  EXPECT_EQ(r.exits[0], (CommandExit{kId, -1, true}));
  EXPECT_TRUE(vl_test::wait_gone(background));
}

TEST_F(CommandsTest, CancelAndDropBothKillTheWholeGroup) {
  for (bool drop : {false, true}) {
    vl_test::Recorder rec;
    auto cancel = vl_agent::commands::run(io_.executor(), kId, Shell::Sh, "sleep 30 & echo $!; sleep 30", 0,
                                          rec.sender());
    ASSERT_TRUE(rec.wait_for_a<CommandOutput>());
    const long background = std::stol(rec.all<CommandOutput>().at(0).chunk);
    if (drop)
      cancel = CancelSender();
    else
      cancel.cancel();
    ASSERT_TRUE(rec.wait_for_a<CommandExit>());
    EXPECT_EQ(rec.all<CommandExit>().at(0), (CommandExit{kId, -1, false})) << drop;
    EXPECT_TRUE(vl_test::wait_gone(background)) << drop;
  }
}

TEST_F(CommandsTest, AProgramThatCannotStartReportsWhy) {
  const auto spawned = vl_agent::commands::spawn({{"/nonexistent/program"}});
  EXPECT_FALSE(spawned.ok());
  EXPECT_EQ(spawned.error, "No such file or directory");

  if (::access("/usr/bin/pwsh", X_OK) == 0 || ::access("/usr/local/bin/pwsh", X_OK) == 0)
    GTEST_SKIP() << "pwsh is installed here";
  auto cancel = start("Get-Date", 0, Shell::PowerShell);
  const Ran r = finish();
  EXPECT_EQ(r.err, "failed to start: No such file or directory\n");
  EXPECT_EQ(r.exits.at(0), (CommandExit{kId, -1, false}));
}

TEST_F(CommandsTest, SessionEndKillsRunningAndLeftBehindGroups) {
  // One command still runs; another has exited but left a process in its group.
  vl_test::Recorder left;
  auto first = vl_agent::commands::run(io_.executor(), kId, Shell::Sh, "sleep 30 >/dev/null 2>&1 & echo $!",
                                       0, left.sender());
  ASSERT_TRUE(left.wait_for_a<CommandExit>());
  EXPECT_EQ(left.all<CommandExit>().at(0), (CommandExit{kId, 0, false}));
  const long lingering = std::stol(left.all<CommandOutput>().at(0).chunk);
  EXPECT_TRUE(vl_test::process_alive(lingering));

  auto second = start("sleep 30 & echo $!; wait");
  const long running = first_pid();

  EXPECT_GE(vl_agent::commands::ProcessRegistry::instance().kill_all(), 2u);
  const Ran r = finish();
  EXPECT_EQ(r.exits.at(0).exit_code, -1);
  EXPECT_TRUE(vl_test::wait_gone(lingering));
  EXPECT_TRUE(vl_test::wait_gone(running));
}

// Run as a separate process by the next test: starts a command whose group would outlive
// the process, prints the pid of a process in that group and exits in the ordinary way.
const bool exit_helper = [] {
  if (std::getenv("VL_COMMANDS_EXIT_HELPER") == nullptr) return false;
  auto spawned = vl_agent::commands::spawn({{"/bin/sh", "-c", "sleep 30 & echo $!; wait"}});
  if (!spawned.ok()) std::_Exit(2);
  char buf[32] = {};
  pollfd readable{spawned.child.out, POLLIN, 0};
  if (::poll(&readable, 1, 10'000) != 1) std::_Exit(3);
  const auto n = ::read(spawned.child.out, buf, sizeof buf - 1);
  if (n <= 0) std::_Exit(3);
  if (::write(1, buf, static_cast<std::size_t>(n)) != n) std::_Exit(4);
  std::exit(0);
}();

TEST(CommandsExit, OrderlyExitKillsEveryCommandGroup) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  std::vector<std::string> env_text = {"VL_COMMANDS_EXIT_HELPER=1"};
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  char self[] = "/proc/self/exe";
  char* argv[] = {self, nullptr};
  pid_t helper = -1;
  ASSERT_EQ(::posix_spawn(&helper, "/proc/self/exe", &actions, nullptr, argv, env.data()), 0);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  std::string text;
  char buf[64];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(helper, &status, 0), helper);
  ASSERT_FALSE(text.empty());
  const long grandchild = std::stol(text);
  EXPECT_TRUE(vl_test::wait_gone(grandchild));
}

}  // namespace
