// One screen image for the capture loop: a single monitor, or every monitor composed into
// one canvas with the uncovered parts black. Blocking; runs on the blocking pool, one grab
// at a time per session, with the session's own screen source.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vl_agent/platform/screen_source.hpp"
#include "vl_agent/session/capture_differ.hpp"
#include "vl_protocol/messages/session_records.hpp"
#include "vl_protocol/result.hpp"

namespace vl_agent::capture {

// Largest canvas composed from all monitors (7680 by 4320, about 133 MB of pixels); a larger
// desktop falls back to the primary monitor.
constexpr std::uint64_t kMaxCanvasPixels = 33'177'600;

// One captured monitor in desktop coordinates.
struct Rect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool operator==(const Rect&) const = default;
};

struct Grab {
  platform::PixelBuffer pixels;  // `height` rows of `stride` bytes
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t stride = 0;
  platform::PixelFormat format = platform::PixelFormat::BGRX;
  std::int32_t origin_x = 0;  // desktop position of the top-left pixel
  std::int32_t origin_y = 0;
  std::int32_t monitor_index = 0;  // -1 for the all-monitor canvas
  std::uint32_t monitor_count = 0;
  std::vector<vl_protocol::messages::MonitorRect> monitors;  // relative to the image; empty for one monitor
  // A damage pass: only these tile-aligned areas of the image were grabbed, packed one after
  // another in `pixels` (rows of each area's width times 4 bytes); the rest of the image is
  // as the last one.
  bool partial = false;
  std::vector<TileRect> areas;
  // The recyclable buffer that a damage pass did not need.
  platform::PixelBuffer unused;
};

// Where and how the last image lay: a damage pass must produce the same.
struct ImageShape {
  std::int32_t origin_x = 0;
  std::int32_t origin_y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t stride = 0;
  platform::PixelFormat format = platform::PixelFormat::BGRX;

  bool operator==(const ImageShape&) const = default;
};
ImageShape shape_of(const Grab& g);

// Where the screen reports what was drawn, passes grab and compare only that, plus a band of
// tile rows that moves down the screen, as high as it takes to have compared all of it within
// kCheckSweep at the pace of the passes: a drawing the report missed is still found in time.
// A whole-screen grab every second would do the same, but keeps a second whole image alive.
constexpr std::chrono::milliseconds kCheckSweep{1000};

// When the damaged tiles are more than this share of the image (one in `kDamageShareDivisor`),
// one whole grab is cheaper than many small ones.
constexpr std::size_t kDamageShareDivisor = 2;

// The tiles of a `width` by `height` image at (`origin_x`, `origin_y`) that `damage` or `band`
// (desktop coordinates) touch, as tile-aligned areas: runs of tiles along each tile row, runs of
// equal columns in consecutive rows joined; row-major by their first tile. None when the tiles
// of the damage exceed the share above; the band's do not count, as it is whole rows whatever
// its size.
std::optional<std::vector<TileRect>> damaged_tiles(std::span<const platform::Area> damage,
                                                   std::int32_t origin_x, std::int32_t origin_y,
                                                   std::uint32_t width, std::uint32_t height,
                                                   std::span<const platform::Area> band = {});

// The band of whole tile rows of a `width` by `height` image that a damage pass compares
// besides the damage (image coordinates), when passes come every `interval`: ceil(rows /
// passes) rows from tile row `first` down, where passes = kCheckSweep / interval (at least 1),
// going on at the top past the last row (then two areas; the top when `first` is past it).
// Each pass starting where the last band ended, the passes of any kCheckSweep cover every row.
// None for an empty image.
std::vector<platform::Area> check_band(std::uint32_t width, std::uint32_t height, std::uint32_t first,
                                       std::chrono::milliseconds interval);

// The tile row after `band`, where the next pass's band starts.
std::uint32_t after_band(std::span<const platform::Area> band);

// Indices into `monitors` in capture order: primary first, then by x, then by y; ties keep the
// facility's order. Every monitor index the technician sees refers to this order.
std::vector<std::size_t> screen_order(std::span<const platform::MonitorInfo> monitors);

// Monitor rectangles relative to a canvas whose top-left is (left, top), cut to the canvas.
std::vector<vl_protocol::messages::MonitorRect> relative_rects(std::span<const Rect> monitors,
                                                               std::int32_t left, std::int32_t top,
                                                               std::uint32_t canvas_width,
                                                               std::uint32_t canvas_height);

// Zeroes (all four bytes) every canvas pixel that no rectangle covers.
void fill_gaps(std::uint8_t* canvas, std::uint32_t width, std::uint32_t height, std::size_t stride,
               std::span<const vl_protocol::messages::MonitorRect> rects);

// Captures monitor `index` of the capture order, or every monitor as one canvas when the index
// is -1 and there are several. Any other index outside the list captures monitor 0. `spare` is
// reused for the pixels when it fits. The error is the facility's text, or "no monitor".
vl_protocol::Result<Grab, platform::ScreenError> grab(platform::ScreenSource& source, std::int32_t index,
                                                      platform::PixelBuffer spare);

// grab() with the facility's damage as a hint. The damage is taken on every call, so it
// counts from this grab on. When `last` is given, the facility reports damage and a single
// monitor is captured whose image would lie as `last` does, only the damaged tiles and the
// check band `band` (image coordinates) are captured, into `scratch`; otherwise this is a
// full grab().
vl_protocol::Result<Grab, platform::ScreenError> grab_damaged(platform::ScreenSource& source,
                                                              std::int32_t index, platform::PixelBuffer spare,
                                                              platform::PixelBuffer scratch,
                                                              const ImageShape* last,
                                                              std::span<const platform::Area> band);

}  // namespace vl_agent::capture
