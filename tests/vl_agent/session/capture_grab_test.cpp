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
  // A check band does not count toward that share, however high: it is whole rows.
  const std::vector<Area> band{{1000, 500, 300, 200}};
  const auto banded = damaged_tiles(std::vector<Area>{{1000, 500, 1, 1}}, 1000, 500, 300, 200, band);
  ASSERT_TRUE(banded);
  ASSERT_EQ(banded->size(), 1u);
  EXPECT_EQ(std::tuple(banded->at(0).x, banded->at(0).y, banded->at(0).w, banded->at(0).h),
            std::tuple(0u, 0u, 300u, 200u));
  EXPECT_FALSE(damaged_tiles(std::vector<Area>{{1000, 500, 192, 193}}, 1000, 500, 300, 200, band));
}

TEST(CheckBandTest, BandsAreSizedFromThePaceAndGoOnWhereTheLastEnded) {
  using std::chrono::milliseconds;
  using Rows = std::vector<std::pair<std::int32_t, std::uint32_t>>;  // (y, height) of each area
  struct Case {
    std::uint32_t height;
    milliseconds interval;
    std::uint32_t first;
    Rows band;
  };
  const Case cases[] = {
      // 17 tile rows, the last 56 high. The idle pace, five passes a second: four rows a band.
      {1080, milliseconds(200), 0, {{0, 256}}},
      {1080, milliseconds(200), 12, {{768, 256}}},
      // Past the last row the band goes on at the top.
      {1080, milliseconds(200), 16, {{1024, 56}, {0, 192}}},
      {1080, milliseconds(200), 15, {{960, 120}, {0, 128}}},
      {1080, milliseconds(200), 17, {{0, 256}}},
      // Two frames a second: half the screen a band.
      {1080, milliseconds(500), 0, {{0, 576}}},
      {1080, milliseconds(500), 9, {{576, 504}, {0, 64}}},
      // The default pace, twelve passes a second: two rows.
      {1080, milliseconds(80), 3, {{192, 128}}},
      // Twenty passes a second or more: one row.
      {1080, milliseconds(50), 5, {{320, 64}}},
      {1080, milliseconds(0), 5, {{320, 64}}},
      // Slower than a pass a second: the whole screen.
      {1080, milliseconds(1500), 4, {{256, 824}, {0, 256}}},
      {1080, milliseconds(1500), 0, {{0, 1080}}},
      {40, milliseconds(200), 0, {{0, 40}}},
  };
  for (const auto& c : cases) {
    Rows got;
    for (const auto& a : check_band(1920, c.height, c.first, c.interval)) {
      EXPECT_EQ(std::pair(a.x, a.width), std::pair(0, 1920u));
      got.emplace_back(a.y, a.height);
    }
    EXPECT_EQ(got, c.band) << c.height << " every " << c.interval.count() << " ms from row " << c.first;
  }
  EXPECT_TRUE(check_band(1920, 0, 3, milliseconds(80)).empty());
  EXPECT_TRUE(check_band(0, 1080, 3, milliseconds(80)).empty());
}

// Starting anywhere, each pass where the last band ended, the passes of one second compare
// every row: at any pace a technician may set, the idle one, and one changing between them.
TEST(CheckBandTest, OneSecondOfPassesComparesEveryRow) {
  using Paces = std::vector<std::uint32_t>;  // ms to each next pass, repeated
  std::vector<Paces> paces;
  for (const std::uint32_t ms : {50u, 66u, 80u, 100u, 142u, 200u, 333u, 500u}) paces.push_back({ms});
  paces.push_back({80u, 200u});
  paces.push_back({200u, 200u, 80u});
  for (const std::uint32_t height : {64u, 1080u, 1200u, 2160u, 4320u}) {
    const std::uint32_t rows = (height + 63) / 64;
    for (const auto& pace : paces) {
      for (std::uint32_t start = 0; start < rows; ++start) {
        std::vector<bool> seen(rows, false);
        std::uint32_t first = start;
        // The passes that follow one at time 0 up to a second later; each knows its pace, the
        // time to the pass after it.
        for (std::uint32_t k = 1, t = pace[0]; t <= 1000; t += pace[k++ % pace.size()]) {
          const auto band = check_band(1920, height, first, std::chrono::milliseconds(pace[k % pace.size()]));
          for (const auto& a : band)
            for (std::uint32_t y = static_cast<std::uint32_t>(a.y); y < a.y + a.height; y += 64)
              seen[y / 64] = true;
          first = after_band(band);
        }
        EXPECT_EQ(std::count(seen.begin(), seen.end(), false), 0)
            << height << " from row " << start << ", first pace " << pace[0] << " ms";
      }
    }
  }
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
