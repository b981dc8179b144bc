#include "vl_agent/session/commands.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/descriptors.hpp"
#include "support/temp_dir.hpp"
#include "vl_agent/runtime/process_registry.hpp"
#include "vl_agent/session/fake_process_table.hpp"
#include "vl_agent/session/recorder.hpp"
#include "vl_agent/ui/open_url.hpp"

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

// A leader the kill cannot reach (another user's, started through sudo) keeps neither the
// thread the commands run on nor the report: the cancel or the time limit is reported as a
// kill within the bound, other commands go on, and the registry keeps the group.
TEST_F(CommandsTest, ALeaderTheKillCannotReachNeverHoldsTheThread) {
  options_.kill_group = [](pid_t) {};
  options_.stop_wait = 100ms;
  options_.second = 200ms;
  for (bool by_limit : {false, true}) {
    SCOPED_TRACE(by_limit ? "time limit" : "cancel");
    vl_test::Recorder rec;
    auto cancel = vl_agent::commands::run(io_.executor(), kId, Shell::Sh, "echo $$; exec sleep 30", 1,
                                          rec.sender(), options_);
    ASSERT_TRUE(rec.wait_for_a<CommandOutput>());
    const long leader = std::stol(rec.all<CommandOutput>().at(0).chunk);
    if (!by_limit) cancel.cancel();
    const bool reported = rec.wait_for_a<CommandExit>(5s);

    // The thread serves the next command while the leader still runs.
    vl_test::Recorder next;
    auto other = vl_agent::commands::run(io_.executor(), kId, Shell::Sh, "echo next", 0, next.sender());
    const bool served = next.wait_for_a<CommandExit>(5s);
    EXPECT_TRUE(vl_test::process_alive(leader));
    const auto groups = vl_agent::runtime::ProcessRegistry::instance().groups();
    EXPECT_NE(std::find(groups.begin(), groups.end(), leader), groups.end());
    // Ends the leader, and so also a thread that was waiting for it.
    ::kill(static_cast<pid_t>(leader), SIGKILL);
    ASSERT_TRUE(reported);
    EXPECT_EQ(rec.all<CommandExit>().at(0), (CommandExit{kId, -1, by_limit}));
    ASSERT_TRUE(served);
    EXPECT_EQ(next.all<CommandExit>().at(0), (CommandExit{kId, 0, false}));
    EXPECT_GE(vl_agent::runtime::ProcessRegistry::instance().kill_all(), 1u);
    EXPECT_TRUE(vl_test::wait_gone(leader));
  }
}

// A command's shell lists its own descriptors (through ls, a process of its own) while the
// test holds a socket any child would inherit: only its standard streams are open.
TEST_F(CommandsTest, ACommandGetsItsStandardStreamsAndNoOtherDescriptor) {
  vl_test::InheritableSockets held;
  ASSERT_TRUE(held.ok());
  auto cancel = start("ls -l /proc/$$/fd; exit 0");
  const Ran r = finish();
  const auto open = vl_test::listed_descriptors(r.out);
  EXPECT_EQ(open.size(), 3u) << r.out << r.err;
  for (int fd : {0, 1, 2}) EXPECT_EQ(open.count(fd), 1u) << fd << "\n" << r.out;
  EXPECT_EQ(open.at(0), "/dev/null");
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

  EXPECT_GE(vl_agent::runtime::ProcessRegistry::instance().kill_all(), 2u);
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

// Runs this program again with `setting` in its environment, which makes one of the helpers
// above take over, and returns what it wrote to its standard output.
std::string run_helper(const std::string& setting) {
  int pipe_fds[2];
  EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  std::vector<std::string> env_text = {setting};
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  char self[] = "/proc/self/exe";
  char* argv[] = {self, nullptr};
  pid_t helper = -1;
  EXPECT_EQ(::posix_spawn(&helper, "/proc/self/exe", &actions, nullptr, argv, env.data()), 0);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  std::string text;
  char buf[64];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(helper, &status, 0), helper);
  return text;
}

TEST(CommandsExit, OrderlyExitKillsEveryCommandGroup) {
  const std::string text = run_helper("VL_COMMANDS_EXIT_HELPER=1");
  ASSERT_FALSE(text.empty());
  const long grandchild = std::stol(text);
  EXPECT_TRUE(vl_test::wait_gone(grandchild));
}

// Run as a separate process by the next test, which adopts orphans as the agent does: opens
// a user's program from the window, then runs a command whose child tries to join that
// program's group, ends the session and reports what is still there:
// "<the command's child> <joined|refused> <the user's program>", each "alive" or "gone".
const bool spared_group_helper = [] {
  const char* dir_env = std::getenv("VL_SPARED_GROUP_HELPER");
  if (dir_env == nullptr) return false;
  const std::string dir = dir_env;
  vl_agent::runtime::adopt_orphans();
  const std::string opener = dir + "/opener";
  std::ofstream(opener) << "#!/bin/sh\necho $$ > '" << dir << "/user.tmp' && mv '" << dir << "/user.tmp' '"
                        << dir << "/user.pid'\nexec sleep 300\n";
  ::chmod(opener.c_str(), 0700);
  if (!vl_agent::ui::open_url("https://help.example/", opener)) std::_Exit(2);
  pid_t user_program = 0;
  for (int i = 0; i < 2000 && user_program == 0; ++i) {
    std::ifstream(dir + "/user.pid") >> user_program;
    if (user_program == 0) std::this_thread::sleep_for(10ms);
  }
  const pid_t spared = ::getpgid(user_program);
  if (user_program == 0 || spared <= 0) std::_Exit(3);

  const std::string join = "$| = 1; my $r = setpgrp(0, " + std::to_string(spared) +
                           ") ? \"joined\" : \"refused\"; print \"$$ $r\\n\"; exec \"sleep\", \"300\"";
  auto spawned = vl_agent::commands::spawn({{"/bin/sh", "-c", "perl -e '" + join + "' & wait"}});
  if (!spawned.ok()) std::_Exit(4);
  std::string line;
  char buf[64];
  while (line.find('\n') == std::string::npos) {
    pollfd readable{spawned.child.out, POLLIN, 0};
    if (::poll(&readable, 1, 10'000) != 1) std::_Exit(5);
    const auto n = ::read(spawned.child.out, buf, sizeof buf);
    if (n <= 0) std::_Exit(5);
    line.append(buf, static_cast<std::size_t>(n));
  }
  std::istringstream fields(line);
  pid_t child = 0;
  std::string joined;
  fields >> child >> joined;

  vl_agent::runtime::ProcessRegistry::instance().kill_all();
  const auto state = [](pid_t pid) { return vl_test::process_alive(pid) ? "alive" : "gone"; };
  const std::string report = std::string(state(child)) + " " + joined + " " + state(user_program) + "\n";
  // The user's program ends with the test; it was adopted here.
  ::killpg(spared, SIGKILL);
  ::kill(child, SIGKILL);
  ::waitpid(user_program, nullptr, 0);
  if (::write(1, report.data(), report.size()) != static_cast<ssize_t>(report.size())) std::_Exit(6);
  std::_Exit(0);
}();

TEST(CommandsSession, ACommandCannotHideInAGroupTheSessionsEndSpares) {
  vl_test::TempDir dir;
  EXPECT_EQ(run_helper("VL_SPARED_GROUP_HELPER=" + dir.path().string()), "gone refused alive\n");
}

// The end of a session never waits long for what it cannot end: another user's process,
// started through sudo, is adopted but ignores every signal the agent may send.
TEST(ProcessSweep, GivesUpOnWhatNeverEndsAtItsLimitAndSaysWhatIsLeft) {
  using vl_test::FakeProcessTable;
  constexpr pid_t kSelf = FakeProcessTable::kSelf;
  FakeProcessTable table({
      {{4242, kSelf, 4242, 4242, 'S'}, false},  // never ends
      {{4300, kSelf, 4300, 4300, 'S'}, true},   // moved out of its command's session
      {{4301, 4300, 4300, 4300, 'S'}, true},    // and what it started
      {{4400, kSelf, 4390, kSelf, 'S'}, true},  // a program the user opened
      {{4500, kSelf, 4500, 4500, 'S'}, true},   // a running command, still registered
  });
  auto system = table.system();
  vl_agent::runtime::sweep::Shield shield;
  shield.spared = {4390};
  shield.registered = {4500};
  const auto left = vl_agent::runtime::sweep::run(
      system, {}, [&] { return shield; }, vl_agent::runtime::kSweepLimit);
  EXPECT_EQ(left, std::vector<pid_t>{4242});
  EXPECT_GE(table.elapsed(), vl_agent::runtime::kSweepLimit);
  EXPECT_LE(table.elapsed(), vl_agent::runtime::kSweepLimit + 50ms);
  EXPECT_EQ(table.pids(), (std::vector<pid_t>{4242, 4400, 4500}));
  const auto killed = table.killed();
  EXPECT_EQ(std::count(killed.begin(), killed.end(), 4400) + std::count(killed.begin(), killed.end(), 4500),
            0);
  EXPECT_GE(std::count(killed.begin(), killed.end(), 4301), 1);

  // Through the registry, what is left goes to the log.
  vl_test::CapturedLog log;
  vl_agent::runtime::ProcessRegistry::use_system_for_test(&system);
  vl_agent::runtime::ProcessRegistry::instance().sweep({});
  vl_agent::runtime::ProcessRegistry::use_system_for_test(nullptr);
  EXPECT_TRUE(log.wait_for("4242", 0ms));
}

}  // namespace
