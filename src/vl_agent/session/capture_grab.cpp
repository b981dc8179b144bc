#include "vl_agent/session/capture_grab.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

namespace vl_agent::capture {
namespace {

using platform::Frame;
using platform::PixelBuffer;
using platform::PixelFormat;
using platform::ScreenError;
using vl_protocol::err;
using vl_protocol::messages::MonitorRect;

constexpr std::size_t kBytesPerPixel = 4;

std::uint32_t clamp_u32(std::int64_t v) {
  return static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(v, 0, std::numeric_limits<std::uint32_t>::max()));
}

// Copies `pixels` pixels from `src` in `src_format` to `dst` in `dst_format`.
void copy_pixels(std::uint8_t* dst, PixelFormat dst_format, const std::uint8_t* src, PixelFormat src_format,
                 std::size_t pixels) {
  if (dst_format == src_format) {
    std::memcpy(dst, src, pixels * kBytesPerPixel);
    return;
  }
  const auto d = platform::channel_offsets(dst_format);
  const auto s = platform::channel_offsets(src_format);
  for (std::size_t i = 0; i < pixels; ++i, dst += kBytesPerPixel, src += kBytesPerPixel) {
    std::uint8_t px[kBytesPerPixel] = {0, 0, 0, 0};
    px[d.r] = src[s.r];
    px[d.g] = src[s.g];
    px[d.b] = src[s.b];
    std::memcpy(dst, px, kBytesPerPixel);
  }
}

struct Bounds {
  std::int64_t left = 0, top = 0, right = 0, bottom = 0;
  std::uint64_t width() const { return static_cast<std::uint64_t>(right - left); }
  std::uint64_t height() const { return static_cast<std::uint64_t>(bottom - top); }
};

Bounds bounding_box(std::span<const Rect> rects) {
  Bounds b{std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max(),
           std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::min()};
  for (const auto& r : rects) {
    b.left = std::min<std::int64_t>(b.left, r.x);
    b.top = std::min<std::int64_t>(b.top, r.y);
    b.right = std::max<std::int64_t>(b.right, std::int64_t{r.x} + r.width);
    b.bottom = std::max<std::int64_t>(b.bottom, std::int64_t{r.y} + r.height);
  }
  return b;
}

vl_protocol::Result<Grab, ScreenError> single(platform::ScreenSource& source,
                                              std::span<const platform::MonitorInfo> monitors,
                                              std::span<const std::size_t> order, std::int32_t index,
                                              PixelBuffer spare) {
  if (order.empty()) return err(ScreenError::temporary("no monitor"));
  const std::size_t pos =
      index >= 0 && static_cast<std::size_t>(index) < order.size() ? static_cast<std::size_t>(index) : 0;
  const auto& m = monitors[order[pos]];
  auto frame = source.capture_monitor(order[pos], std::move(spare));
  if (!frame) return err(std::move(frame).error());
  Grab g;
  g.pixels = std::move(frame->pixels);
  g.width = frame->width;
  g.height = frame->height;
  g.stride = frame->stride;
  g.format = frame->format;
  g.origin_x = m.x;
  g.origin_y = m.y;
  g.monitor_index = static_cast<std::int32_t>(pos);
  g.monitor_count = static_cast<std::uint32_t>(order.size());
  return g;
}

// Composes the canvas from separately captured monitors.
vl_protocol::Result<Grab, ScreenError> compose(std::span<const Rect> rects, std::vector<Frame>& frames,
                                               const Bounds& box, PixelBuffer spare) {
  const std::uint32_t width = static_cast<std::uint32_t>(box.width());
  const std::uint32_t height = static_cast<std::uint32_t>(box.height());
  const std::size_t stride = std::size_t{width} * kBytesPerPixel;
  const std::uint64_t size = std::uint64_t{stride} * height;
  PixelBuffer canvas = spare.size() == size ? std::move(spare) : PixelBuffer::heap(size);
  if (canvas.size() != size) return err(ScreenError::temporary("out of memory for the screen canvas"));
  const PixelFormat format = frames.front().format;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const Frame& f = frames[i];
    const std::uint64_t dx = static_cast<std::uint64_t>(rects[i].x - box.left);
    const std::uint64_t dy = static_cast<std::uint64_t>(rects[i].y - box.top);
    const std::uint64_t rows = std::min<std::uint64_t>(f.height, height - dy);
    const std::uint64_t cols = std::min<std::uint64_t>(f.width, width - dx);
    for (std::uint64_t row = 0; row < rows; ++row) {
      std::uint8_t* dst = canvas.data() + (dy + row) * stride + dx * kBytesPerPixel;
      const std::uint64_t src_off = row * f.stride;
      if (src_off + cols * kBytesPerPixel > f.pixels.size())
        std::memset(dst, 0, cols * kBytesPerPixel);
      else
        copy_pixels(dst, format, f.pixels.data() + src_off, f.format, cols);
    }
  }
  Grab g;
  g.pixels = std::move(canvas);
  g.width = width;
  g.height = height;
  g.stride = stride;
  g.format = format;
  return g;
}

}  // namespace

std::vector<std::size_t> screen_order(std::span<const platform::MonitorInfo> monitors) {
  std::vector<std::size_t> order(monitors.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const auto& ma = monitors[a];
    const auto& mb = monitors[b];
    return std::tuple(!ma.primary, ma.x, ma.y) < std::tuple(!mb.primary, mb.x, mb.y);
  });
  return order;
}

std::vector<MonitorRect> relative_rects(std::span<const Rect> monitors, std::int32_t left, std::int32_t top,
                                        std::uint32_t canvas_width, std::uint32_t canvas_height) {
  std::vector<MonitorRect> out;
  out.reserve(monitors.size());
  for (const auto& m : monitors) {
    const std::int64_t x = std::max<std::int64_t>(std::int64_t{m.x} - left, 0);
    const std::int64_t y = std::max<std::int64_t>(std::int64_t{m.y} - top, 0);
    MonitorRect r;
    r.x = clamp_u32(x);
    r.y = clamp_u32(y);
    r.width = clamp_u32(std::min<std::int64_t>(m.width, std::int64_t{canvas_width} - x));
    r.height = clamp_u32(std::min<std::int64_t>(m.height, std::int64_t{canvas_height} - y));
    out.push_back(r);
  }
  return out;
}

void fill_gaps(std::uint8_t* canvas, std::uint32_t width, std::uint32_t height, std::size_t stride,
               std::span<const MonitorRect> rects) {
  // Spans are few (one per monitor); a small fixed array keeps this allocation-free.
  constexpr std::size_t kMaxSpans = 32;
  std::pair<std::uint64_t, std::uint64_t> spans[kMaxSpans];
  for (std::uint32_t row = 0; row < height; ++row) {
    std::uint8_t* line = canvas + std::size_t{row} * stride;
    std::size_t n = 0;
    bool overflow = false;
    for (const auto& r : rects) {
      if (r.y <= row && std::uint64_t{row} < std::uint64_t{r.y} + r.height) {
        if (n == kMaxSpans) {
          overflow = true;
          break;
        }
        spans[n++] = {r.x, std::min<std::uint64_t>(std::uint64_t{r.x} + r.width, width)};
      }
    }
    if (overflow) continue;  // more monitors than spans: leave the row as captured
    std::sort(spans, spans + n);
    std::uint64_t covered = 0;  // everything left of this column is covered or zeroed
    for (std::size_t i = 0; i < n; ++i) {
      if (spans[i].first > covered)
        std::memset(line + covered * kBytesPerPixel, 0, (spans[i].first - covered) * kBytesPerPixel);
      covered = std::max(covered, spans[i].second);
    }
    if (covered < width) std::memset(line + covered * kBytesPerPixel, 0, (width - covered) * kBytesPerPixel);
  }
}

vl_protocol::Result<Grab, ScreenError> grab(platform::ScreenSource& source, std::int32_t index,
                                            PixelBuffer spare) {
  auto listed = source.monitors();
  if (!listed) return err(std::move(listed).error());
  const auto& monitors = *listed;
  const auto order = screen_order(monitors);
  if (index != -1 || order.size() <= 1) return single(source, monitors, order, index, std::move(spare));

  std::vector<Rect> rects;
  rects.reserve(order.size());
  for (std::size_t i : order)
    rects.push_back({monitors[i].x, monitors[i].y, monitors[i].width, monitors[i].height});
  Bounds box = bounding_box(rects);
  if (box.width() * box.height() > kMaxCanvasPixels)
    return single(source, monitors, order, 0, std::move(spare));

  Grab g;
  if (auto area = source.capture_area(static_cast<std::int32_t>(box.left), static_cast<std::int32_t>(box.top),
                                      static_cast<std::uint32_t>(box.width()),
                                      static_cast<std::uint32_t>(box.height()), spare)) {
    if (!*area) return err(std::move(*area).error());
    auto& f = area->value();
    g.pixels = std::move(f.pixels);
    g.width = f.width;
    g.height = f.height;
    g.stride = f.stride;
    g.format = f.format;
  } else {
    std::vector<Frame> frames;
    frames.reserve(order.size());
    for (std::size_t k = 0; k < order.size(); ++k) {
      auto f = source.capture_monitor(order[k], PixelBuffer{});
      if (!f) return err(std::move(f).error());
      // The captured image's own size counts (a scaled output differs from its layout size).
      rects[k].width = f->width;
      rects[k].height = f->height;
      frames.push_back(std::move(*f));
    }
    box = bounding_box(rects);
    if (box.width() * box.height() > kMaxCanvasPixels)
      return single(source, monitors, order, 0, std::move(spare));
    auto composed = compose(rects, frames, box, std::move(spare));
    if (!composed) return composed;
    g = std::move(*composed);
  }
  g.origin_x = static_cast<std::int32_t>(box.left);
  g.origin_y = static_cast<std::int32_t>(box.top);
  g.monitor_index = -1;
  g.monitor_count = static_cast<std::uint32_t>(order.size());
  g.monitors = relative_rects(rects, g.origin_x, g.origin_y, g.width, g.height);
  fill_gaps(g.pixels.data(), g.width, g.height, g.stride, g.monitors);
  return g;
}

}  // namespace vl_agent::capture
