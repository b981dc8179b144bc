#include "vl_agent/platform/desktop.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/fake_env.hpp"

namespace vl_agent::platform {
namespace {

// The desktop is the one the given environment names, whatever the process's own is.
TEST(Desktop, OpensTheDisplayTheGivenEnvironmentNames) {
  const char* live = std::getenv("DISPLAY");
  ASSERT_NE(live, nullptr) << "the tests run on a display";

  const auto absent = open_desktop(vl_test::FakeEnv{{{"DISPLAY", ":4077"}}}.get());
  EXPECT_FALSE(absent.screen());
  EXPECT_FALSE(absent.input());
  EXPECT_FALSE(absent.clipboard());

  const auto present = open_desktop(vl_test::FakeEnv{{{"DISPLAY", live}}}.get());
  EXPECT_TRUE(present.screen());
  EXPECT_TRUE(present.input());
  EXPECT_TRUE(present.clipboard());
}

}  // namespace
}  // namespace vl_agent::platform
