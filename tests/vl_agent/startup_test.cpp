/*
 * Checks how the command line selects the run mode, and that protecting the process turns off core
 * files and dumps, which a forked child reports through its exit code.
 */
#include "vl_agent/startup.hpp"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace vl_agent {
namespace {

TEST(ChooseMode, OnlyTheExactIpcArgumentAnywhereSelectsTheChannel) {
  struct Case {
    std::vector<std::string> args;
    startup::Mode mode;
  };
  // The whole argument has to match, in any position, the first included. Other letter case, an
  // attached value or a single dash leaves the window mode.
  const Case cases[] = {
      {{"vl-agent"}, startup::Mode::Window},
      {{"vl-agent", "--ipc"}, startup::Mode::Ipc},
      {{"vl-agent", "--server", "x", "--ipc", "y"}, startup::Mode::Ipc},
      {{"--ipc"}, startup::Mode::Ipc},
      {{"vl-agent", "--IPC"}, startup::Mode::Window},
      {{"vl-agent", "--ipc=1"}, startup::Mode::Window},
      {{"vl-agent", "-ipc"}, startup::Mode::Window},
  };
  for (const auto& c : cases)
    EXPECT_EQ(startup::choose_mode(c.args), c.mode) << testing::PrintToString(c.args);
}

TEST(ProtectProcess, LeavesNeitherACoreFileNorADumpableProcess) {
  // In a child of its own: the test process stays as it was.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    startup::protect_process();
    rlimit core{};
    // The hard limit has to be zero too, since a process may raise its soft limit up to the hard
    // one.
    const bool no_core = ::getrlimit(RLIMIT_CORE, &core) == 0 && core.rlim_cur == 0 && core.rlim_max == 0;
    const bool dumpable = ::prctl(PR_GET_DUMPABLE) != 0;
    ::_exit(no_core && !dumpable ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace vl_agent
