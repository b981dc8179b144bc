/*
 * Checks what the logger writes to standard output: the layout of a line, the level filter, when
 * colour is used, and silence in IPC mode. log::install sets up logging for the whole process from
 * an environment, so each test installs its own before logging, and the last one leaves logging
 * silenced. Most output is captured through googletest, but the colour test swaps descriptor 1
 * itself, because it needs a real terminal as well as a file.
 */
#include "vl_agent/state/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>

#include "support/fake_env.hpp"

namespace vl_agent {
namespace {

// Runs `body` with standard output captured and returns what reached it.
template <class F>
std::string stdout_of(F body) {
  // googletest allows one capture at a time, so calls to this helper must not be nested.
  testing::internal::CaptureStdout();
  body();
  return testing::internal::GetCapturedStdout();
}

TEST(LogOutput, LineHoldsTimeLevelTargetAndMessage) {
  // Installing happens before the capture, when standard output may still be a terminal. NO_COLOR
  // keeps colour codes out of the line matched below.
  vl_test::FakeEnv env{{{"NO_COLOR", "1"}}};
  ASSERT_TRUE(log::install(env.get()));
  const std::string out =
      stdout_of([] { log::get("vl_agent::config")->info("connecting to {}", "wss://h"); });
  // The whole output has to match, so a second line or a missing newline fails too. The time has
  // six decimals and ends in Z.
  EXPECT_TRUE(std::regex_match(
      out,
      std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z info vl_agent::config: connecting to wss://h\n)")))
      << out;
}

TEST(LogOutput, LevelFilterFollowsTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> vars;
    bool debug_shown;
  };
  // Text that is no level, and the form that names a target, both leave the filter at its default,
  // which shows info but not debug.
  const Case cases[] = {
      {{}, false},
      {{{"SPDLOG_LEVEL", "debug"}}, true},
      {{{"SPDLOG_LEVEL", "not a level"}}, false},
      {{{"SPDLOG_LEVEL", "vl_agent::net=debug"}}, false},
  };
  for (const auto& c : cases) {
    vl_test::FakeEnv env{c.vars};
    ASSERT_TRUE(log::install(env.get()));
    const std::string out = stdout_of([] {
      auto logger = log::get("vl_agent::test");
      logger->debug("debug line");
      logger->info("info line");
    });
    const std::string label = testing::PrintToString(c.vars);
    EXPECT_EQ(out.find("debug line") != std::string::npos, c.debug_shown) << label;
    EXPECT_NE(out.find("info line"), std::string::npos) << label;
  }
}

// What one info line installed with standard output on a terminal, or on a file, looks like.
std::string logged_line(const vl_test::FakeEnv& env, bool terminal) {
  // Pushes out whatever stdio still holds, so earlier output does not end up in the text being
  // measured.
  std::fflush(stdout);
  // Keeps the real standard output reachable so that it can be put back afterwards.
  const int saved = ::dup(STDOUT_FILENO);
  int reader = -1;
  int writer = -1;
  if (terminal) {
    // Opens a pseudo-terminal: the log writes to its terminal side, and this side reads what
    // arrives. O_NOCTTY stops it from becoming the test's controlling terminal.
    reader = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (reader < 0 || ::grantpt(reader) != 0 || ::unlockpt(reader) != 0) return "no terminal";
    writer = ::open(::ptsname(reader), O_RDWR | O_NOCTTY);
  } else {
    char name[] = "/tmp/vl-log-XXXXXX";
    writer = ::mkstemp(name);
    // A second open has its own position, so reading starts at the beginning although the writer
    // has moved on. The name can be removed at once, since the data lives as long as a descriptor
    // is open.
    reader = ::open(name, O_RDONLY);
    ::unlink(name);
  }
  if (saved < 0 || writer < 0 || reader < 0 || ::dup2(writer, STDOUT_FILENO) < 0) return "no output";
  // Has to come after descriptor 1 is switched, since the install must meet the terminal or the
  // file that this run is about.
  const bool installed = static_cast<bool>(log::install(env.get()));
  log::get("vl_agent::test")->info("info line");
  // Both buffers must be emptied before descriptor 1 is restored, or the line would go to the real
  // output.
  spdlog::default_logger()->flush();
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(writer);
  std::string out = installed ? "" : "not installed";
  ::fcntl(reader, F_SETFL, O_NONBLOCK);
  char buf[4096];
  // Ends at 0 when the file is used up, or at -1 when the terminal has no more to give; the
  // non-blocking flag keeps that last read from waiting.
  for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(reader);
  return out;
}

TEST(LogOutput, ColouredOnlyOnATerminalAndWithoutNoColor) {
  struct Case {
    std::map<std::string, std::string> vars;
    bool terminal;
    bool coloured;
  };
  const Case cases[] = {
      {{}, true, true},   {{{"NO_COLOR", ""}}, true, true},   {{{"NO_COLOR", "1"}}, true, false},
      {{}, false, false}, {{{"NO_COLOR", ""}}, false, false},
  };
  for (const auto& c : cases) {
    vl_test::FakeEnv env{c.vars};
    const std::string out = logged_line(env, c.terminal);
    const std::string label = testing::PrintToString(c.vars) + (c.terminal ? " on a terminal" : " in a file");
    EXPECT_NE(out.find("info line"), std::string::npos) << label << ": " << out;
    // The escape character starts a terminal colour sequence, so finding one means that the line
    // was coloured.
    EXPECT_EQ(out.find('\x1b') != std::string::npos, c.coloured) << label;
  }
}

TEST(LogOutput, IpcModeWritesNothingToStandardOutput) {
  // The lowest level is chosen so that no line is missing merely because the filter dropped it.
  vl_test::FakeEnv env{{{"SPDLOG_LEVEL", "trace"}}};
  ASSERT_TRUE(log::install(env.get()));
  auto earlier = log::get("vl_agent::earlier");
  log::silence();
  // Covers three routes to the output: the default logger, one handed out before silence() and one
  // handed out after it.
  const std::string out = stdout_of([&] {
    spdlog::error("default logger");
    earlier->error("logger made before");
    log::get("vl_agent::later")->critical("logger made after");
  });
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace vl_agent
