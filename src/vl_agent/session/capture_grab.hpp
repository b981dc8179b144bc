// One screen image for the capture loop: a single monitor, or every monitor composed into
// one canvas with the uncovered parts black. Blocking; runs on the blocking pool, one grab
// at a time per session, with the session's own screen source.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vl_agent/platform/screen_source.hpp"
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
};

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

}  // namespace vl_agent::capture
