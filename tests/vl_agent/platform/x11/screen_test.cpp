/*
 * Checks monitor listing and screen capture against a virtual X server 3200 by 1080 pixels in
 * size, started afresh for each fixture test. The capture tests list the monitors, then capture
 * index 0 and compare pixels through rgb_at, which hides the channel order of the frame. The last
 * test starts no server and looks only at how opening fails.
 */
#include "vl_agent/platform/x11/screen.hpp"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

#include "support/test_card.hpp"
#include "support/xvfb.hpp"

namespace vl_agent::platform::x11 {
namespace {

// Returns the pixel as 0xRRGGBB. The offset is y rows of stride bytes plus x times 4, so 100,200
// at a stride of 12800 is byte 2560400. There is no bounds check: x and y must lie inside the
// frame.
std::uint32_t rgb_at(const Frame& f, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = f.pixels.data() + std::size_t{y} * f.stride + std::size_t{x} * 4;
  const auto o = channel_offsets(f.format);
  return (std::uint32_t{p[o.r]} << 16) | (std::uint32_t{p[o.g]} << 8) | p[o.b];
}

class X11ScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    xvfb = vl_test::Xvfb::start({3200, 1080, 24}, &error);
    ASSERT_NE(xvfb, nullptr) << error;
  }
  std::unique_ptr<vl_test::Xvfb> xvfb;
};

TEST_F(X11ScreenTest, MonitorsComeFromRandrWithThePrimaryFlag) {
  ASSERT_EQ(xvfb->run({"xrandr", "--setmonitor", "right", "1280/338x1024/270+1920+0", "none"}).status, 0);
  // The leading star makes this monitor the primary one. It is defined second and the loop below
  // goes by the flag, so the test assumes no order in the list.
  ASSERT_EQ(xvfb->run({"xrandr", "--setmonitor", "*main", "1920/508x1080/286+0+0", "screen"}).status, 0);
  auto source = open_screen(xvfb->display());
  ASSERT_TRUE(source) << source.error().display();
  auto monitors = (*source)->monitors();
  ASSERT_TRUE(monitors);
  ASSERT_EQ(monitors->size(), 2u);
  bool saw_primary = false;
  for (const auto& m : *monitors) {
    if (m.primary) {
      saw_primary = true;
      EXPECT_EQ(std::tuple(m.x, m.y, m.width, m.height), std::tuple(0, 0, 1920u, 1080u));
    } else {
      EXPECT_EQ(std::tuple(m.x, m.y, m.width, m.height), std::tuple(1920, 0, 1280u, 1024u));
    }
  }
  EXPECT_TRUE(saw_primary);
}

TEST_F(X11ScreenTest, SharedMemoryAndPlainCapturesReadTheSameColours) {
  ASSERT_TRUE(vl_test::paint_root(xvfb->display(), 0, 0, 3200, 1080, 0x000000));
  ASSERT_TRUE(vl_test::paint_root(xvfb->display(), 100, 200, 50, 40, 0x12AB34));
  ASSERT_TRUE(vl_test::paint_root(xvfb->display(), 3190, 1070, 10, 10, 0xFF8000));
  for (const bool shm : {true, false}) {
    auto source = open_screen(xvfb->display(), {shm});
    ASSERT_TRUE(source) << source.error().display();
    ASSERT_TRUE((*source)->monitors());
    auto f = (*source)->capture_monitor(0, PixelBuffer{});
    ASSERT_TRUE(f) << f.error().display();
    EXPECT_EQ(std::pair(f->width, f->height), std::pair(3200u, 1080u));
    EXPECT_EQ(f->stride, 3200u * 4);
    EXPECT_EQ(rgb_at(*f, 100, 200), 0x12AB34u) << shm;
    // The patch is 50 by 40 from 100,200, so 149,239 is its last pixel and 150,240 is already
    // background.
    EXPECT_EQ(rgb_at(*f, 149, 239), 0x12AB34u) << shm;
    EXPECT_EQ(rgb_at(*f, 150, 240), 0u) << shm;
    EXPECT_EQ(rgb_at(*f, 3199, 1079), 0xFF8000u) << shm;

    // An area capture is offset by its origin.
    PixelBuffer reuse = std::move(f->pixels);
    // The origin 90,190 puts root pixel 100,200 at 10,10 of the area, and 9,9 just outside the
    // patch. The buffer handed in comes from the larger full capture.
    auto area = (*source)->capture_area(90, 190, 3200 - 90, 1080 - 190, reuse);
    ASSERT_TRUE(area && *area);
    EXPECT_EQ(area->value().width, 3110u);
    EXPECT_EQ(rgb_at(area->value(), 10, 10), 0x12AB34u) << shm;
    EXPECT_EQ(rgb_at(area->value(), 9, 9), 0u) << shm;
  }
}

TEST_F(X11ScreenTest, SharedMemorySegmentIsReusedWhenHandedBack) {
  auto source = open_screen(xvfb->display());
  ASSERT_TRUE(source);
  ASSERT_TRUE((*source)->monitors());
  auto first = (*source)->capture_monitor(0, PixelBuffer{});
  ASSERT_TRUE(first);
  // The address is kept before the buffer is moved away, and finding it again in the second frame
  // proves the segment was reused.
  const std::uint8_t* bytes = first->pixels.data();
  auto second = (*source)->capture_monitor(0, std::move(first->pixels));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->pixels.data(), bytes);
  // A heap buffer of the right size is not the server's memory: a segment replaces it.
  auto third = (*source)->capture_monitor(0, PixelBuffer::heap(second->pixels.size()));
  ASSERT_TRUE(third);
  // Only the size of the second frame was passed on, so its pixels are still there to compare.
  EXPECT_EQ(rgb_at(*third, 5, 5), rgb_at(*second, 5, 5));
}

TEST(X11ScreenOpenTest, MissingDisplayIsAPermanentError) {
  auto source = open_screen(":9999");
  ASSERT_FALSE(source);
  EXPECT_TRUE(source.error().permanent_error());
}

}  // namespace
}  // namespace vl_agent::platform::x11
