/*
 * Feeds choose_screen_backend small sets of environment variables through a lookup function and
 * checks whether it picks Wayland or X11.
 */
#include "vl_agent/platform/screen_source.hpp"

#include <gtest/gtest.h>

#include <map>

namespace vl_agent::platform {
namespace {

TEST(ScreenBackendTest, WaylandWhenTheSessionSaysSoOtherwiseX11) {
  struct Case {
    std::map<std::string, std::string> env;
    ScreenBackend want;
  };
  // WAYLAND_DISPLAY wins even when DISPLAY is set too, but an empty value does not select Wayland;
  // with no variables at all the choice is X11.
  const Case cases[] = {
      {{}, ScreenBackend::X11},
      {{{"DISPLAY", ":0"}}, ScreenBackend::X11},
      {{{"WAYLAND_DISPLAY", "wayland-1"}, {"DISPLAY", ":0"}}, ScreenBackend::Wayland},
      {{{"WAYLAND_DISPLAY", ""}, {"XDG_SESSION_TYPE", "x11"}}, ScreenBackend::X11},
      {{{"XDG_SESSION_TYPE", "wayland"}}, ScreenBackend::Wayland},
      {{{"XDG_SESSION_TYPE", "tty"}}, ScreenBackend::X11},
  };
  for (const auto& c : cases) {
    const auto got = choose_screen_backend([&](const char* name) -> std::optional<std::string> {
      const auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(got, c.want) << c.env.size();
  }
}

}  // namespace
}  // namespace vl_agent::platform
