#include "vl_agent/startup.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vl_agent {
namespace {

TEST(ChooseMode, OnlyTheExactIpcArgumentAnywhereSelectsTheChannel) {
  struct Case {
    std::vector<std::string> args;
    startup::Mode mode;
  };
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

}  // namespace
}  // namespace vl_agent
