/*
 * Opens a desktop from a made-up environment, once naming an absent display and once a running
 * Xvfb server, and checks screen, input and clipboard each time.
 */
#include "vl_agent/platform/desktop.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/fake_env.hpp"
#include "support/xvfb.hpp"

namespace vl_agent::platform {
namespace {

// The desktop is the one the given environment names, whatever the process's own is.
TEST(Desktop, OpensTheDisplayTheGivenEnvironmentNames) {
  std::string error;
  const auto server = vl_test::Xvfb::start({}, &error);
  ASSERT_TRUE(server) << error;

  // open_desktop itself still returns here; the failure shows in each of the three parts, even
  // though another server is running.
  const auto absent = open_desktop(vl_test::FakeEnv{{{"DISPLAY", ":4077"}}}.get());
  EXPECT_FALSE(absent.screen());
  EXPECT_FALSE(absent.input());
  EXPECT_FALSE(absent.clipboard());

  const auto present = open_desktop(vl_test::FakeEnv{{{"DISPLAY", server->display()}}}.get());
  const auto screen = present.screen();
  EXPECT_TRUE(screen) << screen.error().text;
  const auto input = present.input();
  EXPECT_TRUE(input) << input.error();
  const auto clipboard = present.clipboard();
  EXPECT_TRUE(clipboard) << clipboard.error().text;
}

}  // namespace
}  // namespace vl_agent::platform
