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

// Which of the `count` ordered monitors `index` names: the first when it names none.
std::size_t monitor_position(std::int32_t index, std::size_t count) {
  return index >= 0 && static_cast<std::size_t>(index) < count ? static_cast<std::size_t>(index) : 0;
}

// `frame`, the image of monitor `m` at `pos` of the `count` ordered monitors, placed where it stands.
Grab monitor_grab(Frame frame, const platform::MonitorInfo& m, std::size_t pos, std::size_t count) {
  Grab g;
  g.pixels = std::move(frame.pixels);
  g.width = frame.width;
  g.height = frame.height;
  g.stride = frame.stride;
  g.format = frame.format;
  g.origin_x = m.x;
  g.origin_y = m.y;
  g.monitor_index = static_cast<std::int32_t>(pos);
  g.monitor_count = static_cast<std::uint32_t>(count);
  return g;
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
  const std::size_t pos = monitor_position(index, order.size());
  const auto& m = monitors[order[pos]];
  auto frame = source.capture_monitor(order[pos], std::move(spare));
  if (!frame) return err(std::move(frame).error());
  return monitor_grab(std::move(frame).value(), m, pos, order.size());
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
  // At most one span per monitor on a row; reserved once, so the rows allocate nothing.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
  spans.reserve(rects.size());
  for (std::uint32_t row = 0; row < height; ++row) {
    std::uint8_t* line = canvas + std::size_t{row} * stride;
    spans.clear();
    for (const auto& r : rects) {
      if (r.y <= row && std::uint64_t{row} < std::uint64_t{r.y} + r.height)
        spans.emplace_back(r.x, std::min<std::uint64_t>(std::uint64_t{r.x} + r.width, width));
    }
    std::sort(spans.begin(), spans.end());
    std::uint64_t covered = 0;  // everything left of this column is covered or zeroed
    for (std::size_t i = 0; i < spans.size(); ++i) {
      if (spans[i].first > covered)
        std::memset(line + covered * kBytesPerPixel, 0, (spans[i].first - covered) * kBytesPerPixel);
      covered = std::max(covered, spans[i].second);
    }
    if (covered < width) std::memset(line + covered * kBytesPerPixel, 0, (width - covered) * kBytesPerPixel);
  }
}

namespace {

vl_protocol::Result<Grab, ScreenError> grab_listed(platform::ScreenSource& source,
                                                   std::span<const platform::MonitorInfo> monitors,
                                                   std::span<const std::size_t> order, std::int32_t index,
                                                   PixelBuffer spare) {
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

}  // namespace

vl_protocol::Result<Grab, ScreenError> grab(platform::ScreenSource& source, std::int32_t index,
                                            PixelBuffer spare) {
  auto listed = source.monitors();
  if (!listed) return err(std::move(listed).error());
  const auto order = screen_order(*listed);
  return grab_listed(source, *listed, order, index, std::move(spare));
}

ImageShape shape_of(const Grab& g) {
  return {g.origin_x, g.origin_y, g.width, g.height, g.stride, g.format};
}

std::vector<platform::Area> check_band(std::uint32_t width, std::uint32_t height, std::uint32_t first,
                                       std::chrono::milliseconds interval) {
  const std::uint32_t rows = (height + kTileSize - 1) / kTileSize;
  if (width == 0 || rows == 0) return {};
  const std::int64_t passes =
      std::max<std::int64_t>(kCheckSweep / std::max(interval, std::chrono::milliseconds(1)), 1);
  const auto per_band = static_cast<std::uint32_t>((rows + passes - 1) / passes);
  const std::uint32_t from = first < rows ? first : 0;
  const auto rows_area = [&](std::uint32_t row, std::uint32_t count) {
    const std::uint32_t y = row * kTileSize;
    return platform::Area{0, static_cast<std::int32_t>(y), width, std::min(count * kTileSize, height - y)};
  };
  if (from + per_band <= rows) return {rows_area(from, per_band)};
  // Past the last row the band goes on at the top, so that no pass compares less than its share.
  return {rows_area(from, rows - from), rows_area(0, from + per_band - rows)};
}

std::uint32_t after_band(std::span<const platform::Area> band) {
  if (band.empty()) return 0;
  const auto& last = band.back();
  return static_cast<std::uint32_t>((std::int64_t{last.y} + last.height + kTileSize - 1) / kTileSize);
}

std::optional<std::vector<TileRect>> damaged_tiles(std::span<const platform::Area> damage,
                                                   std::int32_t origin_x, std::int32_t origin_y,
                                                   std::uint32_t width, std::uint32_t height,
                                                   std::span<const platform::Area> band) {
  const std::size_t cols = (std::size_t{width} + kTileSize - 1) / kTileSize;
  const std::size_t rows = (std::size_t{height} + kTileSize - 1) / kTileSize;
  std::vector<std::uint8_t> marked(cols * rows, 0);
  // Marks the tiles `a` touches; the number newly marked.
  const auto mark = [&](const platform::Area& a) {
    std::size_t count = 0;
    const std::int64_t x0 = std::max<std::int64_t>(std::int64_t{a.x} - origin_x, 0);
    const std::int64_t y0 = std::max<std::int64_t>(std::int64_t{a.y} - origin_y, 0);
    const std::int64_t x1 = std::min<std::int64_t>(std::int64_t{a.x} - origin_x + a.width, width);
    const std::int64_t y1 = std::min<std::int64_t>(std::int64_t{a.y} - origin_y + a.height, height);
    if (x0 >= x1 || y0 >= y1) return count;
    for (auto r = static_cast<std::size_t>(y0 / kTileSize);
         r <= static_cast<std::size_t>((y1 - 1) / kTileSize); ++r)
      for (auto c = static_cast<std::size_t>(x0 / kTileSize);
           c <= static_cast<std::size_t>((x1 - 1) / kTileSize); ++c)
        if (!marked[r * cols + c]) {
          marked[r * cols + c] = 1;
          ++count;
        }
    return count;
  };
  std::size_t count = 0;
  for (const auto& a : damage) count += mark(a);
  if (count * kDamageShareDivisor > cols * rows) return std::nullopt;
  for (const auto& a : band) mark(a);
  std::vector<TileRect> out;
  std::vector<std::size_t> open;  // areas that end at the row above
  std::vector<std::size_t> next;
  for (std::size_t r = 0; r < rows; ++r) {
    const auto y = static_cast<std::uint32_t>(r * kTileSize);
    const std::uint32_t th = std::min(kTileSize, height - y);
    next.clear();
    for (std::size_t c = 0; c < cols;) {
      if (!marked[r * cols + c]) {
        ++c;
        continue;
      }
      std::size_t end = c;
      while (end < cols && marked[r * cols + end]) ++end;
      const auto x = static_cast<std::uint32_t>(c * kTileSize);
      const std::uint32_t w = std::min(width, static_cast<std::uint32_t>(end * kTileSize)) - x;
      auto joined = std::find_if(open.begin(), open.end(),
                                 [&](std::size_t i) { return out[i].x == x && out[i].w == w; });
      if (joined != open.end()) {
        out[*joined].h += th;
        next.push_back(*joined);
      } else {
        out.push_back({x, y, w, th});
        next.push_back(out.size() - 1);
      }
      c = end;
    }
    std::swap(open, next);
  }
  return out;
}

vl_protocol::Result<Grab, ScreenError> grab_damaged(platform::ScreenSource& source, std::int32_t index,
                                                    PixelBuffer spare, PixelBuffer scratch,
                                                    const ImageShape* last,
                                                    std::span<const platform::Area> band) {
  auto damage = source.take_damage();
  auto listed = source.monitors();
  if (!listed) return err(std::move(listed).error());
  const auto& monitors = *listed;
  const auto order = screen_order(monitors);
  auto full = [&]() {
    auto g = grab_listed(source, monitors, order, index, std::move(spare));
    if (g) g->unused = std::move(scratch);
    return g;
  };
  if (!damage || last == nullptr || order.empty() || (index == -1 && order.size() > 1)) return full();
  const std::size_t pos = monitor_position(index, order.size());
  const auto& m = monitors[order[pos]];
  if (last->origin_x != m.x || last->origin_y != m.y || last->width != m.width || last->height != m.height ||
      last->stride != std::size_t{m.width} * kBytesPerPixel)
    return full();
  std::vector<platform::Area> checked;
  for (const auto& a : band) checked.push_back({m.x + a.x, m.y + a.y, a.width, a.height});
  auto tiles = damaged_tiles(*damage, m.x, m.y, m.width, m.height, checked);
  if (!tiles) return full();
  if (!tiles->empty()) {
    std::vector<platform::Area> areas;
    areas.reserve(tiles->size());
    for (const auto& t : *tiles)
      areas.push_back({m.x + static_cast<std::int32_t>(t.x), m.y + static_cast<std::int32_t>(t.y), t.w, t.h});
    auto captured = source.capture_areas(areas, scratch);
    if (!captured) return full();
    if (!*captured) return err(std::move(*captured).error());
    if (captured->value() != last->format) return full();
  }
  Grab g = monitor_grab(Frame{std::move(scratch), m.width, m.height, last->stride, last->format}, m, pos,
                        order.size());
  g.partial = true;
  g.areas = std::move(*tiles);
  g.unused = std::move(spare);
  return g;
}

}  // namespace vl_agent::capture
