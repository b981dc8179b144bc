/*
 * Checks the settings that steer a capture: how a picture point becomes a desktop point, how a
 * quality request is limited, which changes ask for a full frame, and how far frame
 * acknowledgements may rise.
 */
#include "vl_agent/session/capture_ctl.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace vl_agent::capture {
namespace {

// x and y are relative to the captured picture, rect is origin then size, and want is absolute.
// With origin 1920, 0 and size 1280 by 1024, the point 10, 2000 gives x = 1920 + 10 = 1930 and y
// held to 1023.
struct MapCase {
  const char* name;
  DesktopRect rect;
  std::int32_t x, y;
  DesktopPoint want;
};

TEST(CaptureCtlTest, ToDesktopOffsetsByOriginAndClampsIntoTheCapturedArea) {
  // In the last case origin plus x exceeds 32 signed bits, so the sum needs a wider type before it
  // is clamped.
  const MapCase cases[] = {
      {"before the first screen report", {0, 0, 0, 0}, 500, -20, {0, 0}},
      {"inside", {0, 0, 1920, 1080}, 1000, 700, {1000, 700}},
      {"past the last column and row", {0, 0, 1920, 1080}, 5000, 1080, {1919, 1079}},
      {"negative picture point", {0, 0, 1920, 1080}, -7, -1, {0, 0}},
      {"second monitor right of the primary", {1920, 0, 1280, 1024}, 10, 2000, {1930, 1023}},
      {"monitor left of the primary", {-1280, -200, 1280, 1024}, 1279, 0, {-1, -200}},
      {"extremes do not overflow",
       {std::numeric_limits<std::int32_t>::max(), 0, 0xFFFFFFFFu, 1},
       std::numeric_limits<std::int32_t>::max(),
       0,
       {std::numeric_limits<std::int32_t>::max(), 0}},
  };
  for (const auto& c : cases) {
    CaptureCtl ctl;
    ctl.set_desktop_rect(c.rect);
    EXPECT_EQ(ctl.to_desktop(c.x, c.y), c.want) << c.name;
  }
}

TEST(CaptureCtlTest, SetQualityClampsQualityAndDerivesIntervalFromClampedRate) {
  struct Case {
    std::uint8_t quality, fps;
    std::uint8_t want_quality;
    std::uint32_t want_interval;
  };
  // The interval is 1000 ms divided by the rate once that is held to 2..20: 1 gives 500, 255 gives
  // 50 and 3 gives 333, rounded down. Quality is held to 30..95.
  const Case cases[] = {
      {70, 20, 70, 50}, {10, 1, 30, 500}, {100, 255, 95, 50}, {0, 0, 30, 500}, {50, 3, 50, 333},
  };
  for (const auto& c : cases) {
    CaptureCtl ctl;
    ctl.set_quality(c.quality, c.fps);
    EXPECT_EQ(ctl.quality.load(), c.want_quality) << int(c.quality);
    EXPECT_EQ(ctl.interval_ms.load(), c.want_interval) << int(c.fps);
    EXPECT_TRUE(ctl.force_full.load());
  }
}

TEST(CaptureCtlTest, SelectMonitorStoresTheWireIndexAsSignedAndForcesAFullFrame) {
  CaptureCtl ctl;
  ctl.select_monitor(0xFFFFFFFFu);
  EXPECT_EQ(ctl.monitor_index.load(), -1);
  // The exchange clears the flag, so the last check proves that the second selection raises it
  // again.
  EXPECT_TRUE(ctl.force_full.exchange(false));
  ctl.select_monitor(2);
  EXPECT_EQ(ctl.monitor_index.load(), 2);
  EXPECT_TRUE(ctl.force_full.load());
}

TEST(CaptureCtlTest, AcknowledgementIsRaisedButNeverLoweredNorPastTheLastFrameSent) {
  CaptureCtl ctl;
  ctl.sent_frame.store(6);
  struct Step {
    std::uint64_t ack;
    std::uint64_t want;
  };
  // The steps share one object, so order matters: 5 raises the value, 3 is older and ignored, and
  // both 2^62 and 7 are cut to 6, the last frame sent.
  for (const auto& step : {Step{5, 5}, Step{3, 5}, Step{std::uint64_t{1} << 62, 6}, Step{7, 6}}) {
    ctl.frame_acked(step.ack);
    EXPECT_EQ(ctl.acked_frame.load(), step.want) << step.ack;
  }
  // raise_acked() does not apply that limit: 9 is stored although sent_frame is 6.
  ctl.raise_acked(9);
  EXPECT_EQ(ctl.acked_frame.load(), 9u);
}

}  // namespace
}  // namespace vl_agent::capture
