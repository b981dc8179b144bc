// The Wayland source against a headless sway (run as an unprivileged user: sway refuses root),
// checked pixel for pixel against grim.
#include "vl_agent/platform/wayland/screen.hpp"

#include <gtest/gtest.h>

#include "support/sway.hpp"
#include "support/temp_dir.hpp"
#include "vl_agent/session/capture_grab.hpp"

namespace vl_agent::platform::wayland {
namespace {

constexpr std::uint32_t kWidth = 640;
constexpr std::uint32_t kHeight = 480;

// A gradient with structure, so that a shifted or swapped channel cannot match by accident.
std::vector<std::uint8_t> background() {
  std::vector<std::uint8_t> rgb(std::size_t{kWidth} * kHeight * 3);
  for (std::uint32_t y = 0; y < kHeight; ++y)
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      std::uint8_t* p = &rgb[(std::size_t{y} * kWidth + x) * 3];
      p[0] = static_cast<std::uint8_t>(x * 255 / kWidth);
      p[1] = static_cast<std::uint8_t>(y * 255 / kHeight);
      p[2] = static_cast<std::uint8_t>((x / 16 + y / 16) % 2 ? 220 : 30);
    }
  return rgb;
}

std::vector<std::uint8_t> rgb_of(const Frame& f) {
  std::vector<std::uint8_t> out;
  out.reserve(std::size_t{f.width} * f.height * 3);
  const auto o = channel_offsets(f.format);
  for (std::uint32_t y = 0; y < f.height; ++y)
    for (std::uint32_t x = 0; x < f.width; ++x) {
      const std::uint8_t* p = f.pixels.data() + std::size_t{y} * f.stride + std::size_t{x} * 4;
      out.insert(out.end(), {p[o.r], p[o.g], p[o.b]});
    }
  return out;
}

TEST(WaylandScreenTest, HeadlessSwayOutputMatchesGrimPixelForPixel) {
  auto started = vl_test::Sway::start({kWidth, kHeight, background()});
  ASSERT_TRUE(started) << started.error();
  const vl_test::Sway& sway = **started;
  auto source = open_screen(sway.socket());
  ASSERT_TRUE(source) << source.error().display();
  auto monitors = (*source)->monitors();
  ASSERT_TRUE(monitors) << monitors.error().display();
  ASSERT_EQ(monitors->size(), 1u);
  EXPECT_EQ((*monitors)[0].name, "HEADLESS-1");
  EXPECT_EQ(std::tuple((*monitors)[0].x, (*monitors)[0].y, (*monitors)[0].width, (*monitors)[0].height),
            std::tuple(0, 0, kWidth, kHeight));

  // The background is drawn a little after sway reports ready: compare once the picture is
  // stable across a capture of ours, grim's, and ours again.
  bool matched = false;
  PixelBuffer reuse;
  for (int attempt = 0; attempt < 200 && !matched; ++attempt) {
    auto before = (*source)->capture_monitor(0, std::move(reuse));
    ASSERT_TRUE(before) << before.error().display();
    EXPECT_EQ(std::pair(before->width, before->height), std::pair(kWidth, kHeight));
    const auto ours = rgb_of(*before);
    auto grabbed = sway.grim();
    ASSERT_TRUE(grabbed) << grabbed.error();
    const auto& theirs = *grabbed;
    auto after = (*source)->capture_monitor(0, std::move(before->pixels));
    ASSERT_TRUE(after) << after.error().display();
    // The wl_shm buffer is reused frame after frame.
    matched = ours == theirs && rgb_of(*after) == ours && ours[0] != ours[(kWidth - 1) * 3];
    reuse = std::move(after->pixels);
  }
  EXPECT_TRUE(matched);

  // Through the grab the capture loop uses: one monitor, at its desktop position.
  auto g = capture::grab(**source, -1, PixelBuffer{});
  ASSERT_TRUE(g) << g.error().display();
  EXPECT_EQ(std::tuple(g->width, g->height, g->monitor_index, g->monitor_count),
            std::tuple(kWidth, kHeight, 0, 1u));
}

TEST(WaylandScreenTest, NoCompositorIsAPermanentError) {
  vl_test::TempDir dir;
  auto source = open_screen((dir.path() / "wayland-none").string());
  ASSERT_FALSE(source);
  EXPECT_TRUE(source.error().permanent_error());
}

}  // namespace
}  // namespace vl_agent::platform::wayland
