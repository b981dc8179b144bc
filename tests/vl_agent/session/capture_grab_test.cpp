#include "vl_agent/session/capture_grab.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "support/fake/screen.hpp"

namespace vl_agent::capture {
namespace {

using platform::MonitorInfo;
using platform::PixelBuffer;
using platform::PixelFormat;
using platform::fake::FakeDesktop;
using vl_protocol::messages::MonitorRect;

// The four bytes of canvas pixel (x, y).
std::array<std::uint8_t, 4> pixel(const Grab& g, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = g.pixels.data() + std::size_t{y} * g.stride + std::size_t{x} * 4;
  return {p[0], p[1], p[2], p[3]};
}

std::uint32_t rgb(const Grab& g, std::uint32_t x, std::uint32_t y) {
  const auto p = pixel(g, x, y);
  const auto o = platform::channel_offsets(g.format);
  return (std::uint32_t{p[o.r]} << 16) | (std::uint32_t{p[o.g]} << 8) | p[o.b];
}

TEST(ScreenOrderTest, PrimaryFirstThenLeftToRightThenTopToBottomStably) {
  const std::vector<MonitorInfo> monitors = {
      {"a", false, 1920, 0, 10, 10},    {"b", true, 0, 0, 10, 10},     {"c", false, -1280, 0, 10, 10},
      {"d", false, 1920, -500, 10, 10}, {"e", false, 1920, 0, 10, 10}, {"f", true, -5, 0, 10, 10},
  };
  EXPECT_EQ(screen_order(monitors), (std::vector<std::size_t>{5, 1, 2, 3, 0, 4}));
}

TEST(RelativeRectsTest, RectanglesStartAtTheCanvasOriginAndAreCutToIt) {
  const std::vector<Rect> rects = {{-1280, 0, 1280, 1024}, {0, -100, 1920, 1080}, {1900, 900, 400, 400}};
  const auto out = relative_rects(rects, -1280, -100, 3200, 1180);
  EXPECT_EQ(out,
            (std::vector<MonitorRect>{{0, 100, 1280, 1024}, {1280, 0, 1920, 1080}, {3180, 1000, 20, 180}}));
}

TEST(FillGapsTest, ZeroesExactlyTheUncoveredPixelsOfEveryRow) {
  const std::uint32_t w = 10, h = 4;
  std::vector<std::uint8_t> canvas(w * h * 4, 0xAB);
  // Overlapping spans in row 0..1, a gap in row 2, nothing in row 3; one span past the edge.
  const std::vector<MonitorRect> rects = {{0, 0, 4, 3}, {2, 0, 3, 2}, {7, 0, 10, 3}};
  fill_gaps(canvas.data(), w, h, w * 4, rects);
  const char* want[] = {"11111..111", "11111..111", "1111...111", ".........."};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      for (int c = 0; c < 4; ++c)
        EXPECT_EQ(canvas[(y * w + x) * 4 + c], want[y][x] == '1' ? 0xAB : 0) << x << "," << y;
}

TEST(FillGapsTest, RowCoveredByManyMonitorsStillHasItsGapZeroed) {
  // Forty one-pixel monitors side by side, then one uncovered column.
  const std::uint32_t w = 41, h = 2;
  std::vector<std::uint8_t> canvas(w * h * 4, 0xAB);
  std::vector<MonitorRect> rects;
  for (std::uint32_t x = 0; x < 40; ++x) rects.push_back({x, 0, 1, h});
  fill_gaps(canvas.data(), w, h, w * 4, rects);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x)
      EXPECT_EQ(canvas[(y * w + x) * 4], x < 40 ? 0xAB : 0) << x << "," << y;
  }
}

TEST(DamagedTilesTest, DamageBecomesTileAlignedAreasJoinedAlongRowsAndColumns) {
  using platform::Area;
  struct Case {
    const char* name;
    std::vector<Area> damage;
    std::vector<TileRect> want;
  };
  // A 300 by 200 image at (1000, 500): 5 by 4 tiles, the last column 44 and the last row 8 wide.
  const Case cases[] = {
      {"nothing", {}, {}},
      {"one pixel", {{1065, 501, 1, 1}}, {{64, 0, 64, 64}}},
      {"across four tiles", {{1060, 560, 10, 10}}, {{0, 0, 128, 128}}},
      {"bottom-right edge", {{1299, 699, 1, 1}}, {{256, 192, 44, 8}}},
      {"cut to the image", {{900, 400, 120, 110}}, {{0, 0, 64, 64}}},
      {"outside", {{0, 0, 999, 499}, {1300, 500, 10, 10}}, {}},
      {"two apart", {{1000, 500, 1, 1}, {1200, 630, 1, 1}}, {{0, 0, 64, 64}, {192, 128, 64, 64}}},
      {"runs that differ stay apart",
       {{1000, 500, 128, 1}, {1000, 570, 64, 1}},
       {{0, 0, 128, 64}, {0, 64, 64, 64}}},
  };
  for (const auto& c : cases) {
    const auto got = damaged_tiles(c.damage, 1000, 500, 300, 200);
    ASSERT_TRUE(got) << c.name;
    ASSERT_EQ(got->size(), c.want.size()) << c.name;
    for (std::size_t i = 0; i < got->size(); ++i) {
      const auto& g = (*got)[i];
      const auto& w = c.want[i];
      EXPECT_EQ(std::tuple(g.x, g.y, g.w, g.h), std::tuple(w.x, w.y, w.w, w.h)) << c.name << " " << i;
    }
  }
  // More than half of the 20 tiles: one whole grab instead.
  EXPECT_TRUE(damaged_tiles(std::vector<Area>{{1000, 500, 192, 192}}, 1000, 500, 300, 200));
  EXPECT_FALSE(damaged_tiles(std::vector<Area>{{1000, 500, 192, 193}}, 1000, 500, 300, 200));
}

TEST(CheckBandTest, BandsTakeTurnsFromTheTopAndCoverEveryRowInTheGivenPasses) {
  struct Case {
    std::uint32_t height;
    std::uint32_t passes;
    std::vector<std::pair<std::int32_t, std::uint32_t>> bands;  // (y, height) of passes 0, 1...
  };
  const Case cases[] = {
      // 17 tile rows, the last 56 high: four rows a band, the fifth band one short row.
      {1080, 5, {{0, 256}, {256, 256}, {512, 256}, {768, 256}, {1024, 56}, {0, 256}}},
      // Fewer rows than passes: one row a band, round again sooner.
      {128, 5, {{0, 64}, {64, 64}, {0, 64}}},
      {40, 5, {{0, 40}, {0, 40}}},
      // 7 rows in 3 passes: three rows a band.
      {448, 3, {{0, 192}, {192, 192}, {384, 64}, {0, 192}}},
  };
  for (const auto& c : cases) {
    for (std::size_t pass = 0; pass < c.bands.size(); ++pass) {
      const auto band = check_band(1920, c.height, pass, c.passes);
      EXPECT_EQ(std::tuple(band.x, band.y, band.width, band.height),
                std::tuple(0, c.bands[pass].first, 1920u, c.bands[pass].second))
          << c.height << " pass " << pass;
    }
  }
  EXPECT_EQ(check_band(1920, 0, 3, 5).height, 0u);
  EXPECT_EQ(check_band(0, 1080, 3, 5).width, 0u);
}

class GrabTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
  std::unique_ptr<platform::ScreenSource> source = desktop->source();
};

TEST_F(GrabTest, AllMonitorsComposeOneCanvasWithTheUncoveredStripBlack) {
  const auto second = desktop->add_monitor({"right", false, 1920, 0, 1280, 1024});
  const auto primary = desktop->add_monitor({"main", true, 0, 0, 1920, 1080});
  desktop->fill(primary, 0x102030);
  desktop->fill(second, 0x405060);
  auto g = grab(*source, -1, PixelBuffer{});
  ASSERT_TRUE(g);
  EXPECT_EQ(g->width, 3200u);
  EXPECT_EQ(g->height, 1080u);
  EXPECT_EQ(std::pair(g->origin_x, g->origin_y), std::pair(0, 0));
  EXPECT_EQ(g->monitor_index, -1);
  EXPECT_EQ(g->monitor_count, 2u);
  EXPECT_EQ(g->monitors, (std::vector<MonitorRect>{{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}}));
  EXPECT_EQ(rgb(*g, 1919, 1079), 0x102030u);
  EXPECT_EQ(rgb(*g, 1920, 1023), 0x405060u);
  for (const auto& [x, y] : {std::pair{1920u, 1024u}, {3199u, 1079u}, {2500u, 1050u}})
    EXPECT_EQ(pixel(*g, x, y), (std::array<std::uint8_t, 4>{0, 0, 0, 0})) << x << "," << y;

  // The next grab of the same size composes into the buffer it is given.
  PixelBuffer reuse = std::move(g->pixels);
  const std::uint8_t* bytes = reuse.data();
  auto again = grab(*source, -1, std::move(reuse));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->pixels.data(), bytes);
  EXPECT_EQ(pixel(*again, 3000, 1070), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
}

TEST_F(GrabTest, MonitorLeftOfThePrimaryGivesANegativeOriginAndKeepsThePrimaryFirst) {
  desktop->add_monitor({"left", false, -1280, 56, 1280, 1024}, PixelFormat::BGRX);
  const auto primary = desktop->add_monitor({"main", true, 0, 0, 1920, 1080});
  desktop->set_pixel(primary, 0, 0, 0xFF0000);
  desktop->set_pixel(0, 0, 0, 0x00FF00);
  auto g = grab(*source, -1, PixelBuffer{});
  ASSERT_TRUE(g);
  EXPECT_EQ(std::pair(g->origin_x, g->origin_y), std::pair(-1280, 0));
  EXPECT_EQ(g->monitors, (std::vector<MonitorRect>{{1280, 0, 1920, 1080}, {0, 56, 1280, 1024}}));
  // The BGRX monitor is converted into the canvas's RGBX.
  EXPECT_EQ(rgb(*g, 1280, 0), 0xFF0000u);
  EXPECT_EQ(rgb(*g, 0, 56), 0x00FF00u);
  EXPECT_EQ(pixel(*g, 0, 55), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
}

TEST_F(GrabTest, IndexOutsideTheListCapturesMonitorZero) {
  struct Case {
    int monitors;
    std::int32_t index;
    std::int32_t want_index;
    std::uint32_t want_width;
  };
  const Case cases[] = {
      {2, 5, 0, 800}, {2, -7, 0, 800}, {2, 1, 1, 640}, {1, -1, 0, 800}, {2, 0, 0, 800},
  };
  for (const auto& c : cases) {
    auto d = std::make_shared<FakeDesktop>();
    if (c.monitors > 1) d->add_monitor({"side", false, 800, 0, 640, 480});
    d->add_monitor({"main", true, 0, 0, 800, 600});
    auto src = d->source();
    auto g = grab(*src, c.index, PixelBuffer{});
    ASSERT_TRUE(g) << c.index;
    EXPECT_EQ(g->monitor_index, c.want_index) << c.index;
    EXPECT_EQ(g->width, c.want_width) << c.index;
    EXPECT_EQ(g->monitor_count, std::uint32_t(c.monitors));
    EXPECT_TRUE(g->monitors.empty());
  }
}

TEST_F(GrabTest, CanvasAboveTheCapFallsBackToThePrimaryMonitor) {
  desktop->add_monitor({"far", false, 7000, 4000, 1000, 500});
  desktop->add_monitor({"main", true, 0, 0, 1000, 500});
  auto g = grab(*source, -1, PixelBuffer{});
  ASSERT_TRUE(g);
  EXPECT_EQ(g->monitor_index, 0);
  EXPECT_EQ(std::pair(g->width, g->height), std::pair(1000u, 500u));
}

TEST_F(GrabTest, NoMonitorAndFacilityErrorsAreTexts) {
  auto none = grab(*source, 0, PixelBuffer{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "no monitor");
  desktop->add_monitor({"main", true, 0, 0, 64, 64});
  desktop->set_failure(platform::ScreenError::permanent("display gone"));
  auto failed = grab(*source, 0, PixelBuffer{});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "display gone");
  EXPECT_TRUE(failed.error().permanent_error());
}

}  // namespace
}  // namespace vl_agent::capture
