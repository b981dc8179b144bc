/*
 * Keeps in-memory monitors and serves them through the ScreenSource interface, counting grabs and
 * captures on the way. Tests draw and move monitors through the desktop; the sources from source()
 * read that same desktop under its one mutex. Once track_damage is called, drawing also fills a
 * list of changed areas, which take_damage hands over and capture_areas can turn into pixels.
 * Pixel buffers made here share a byte counter with the desktop, so a buffer dropped anywhere
 * lowers live_pixel_bytes.
 */
#include "support/fake/screen.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace vl_agent::platform::fake {

using vl_protocol::err;

namespace {

// Heap pixels that count themselves in their desktop's total while they live.
class CountedStorage final : public PixelStorage {
 public:
  CountedStorage(std::size_t size, std::shared_ptr<std::atomic<std::size_t>> live)
      : bytes_(size), live_(std::move(live)) {
    *live_ += size;
  }
  ~CountedStorage() override { *live_ -= bytes_.size(); }
  // A copied object would subtract its size on destruction without ever having added it.
  CountedStorage(const CountedStorage&) = delete;
  CountedStorage& operator=(const CountedStorage&) = delete;
  std::uint8_t* data() override { return bytes_.data(); }
  std::size_t size() const override { return bytes_.size(); }

 private:
  std::vector<std::uint8_t> bytes_;
  // Shared ownership, so a buffer that outlives the desktop can still subtract its bytes.
  std::shared_ptr<std::atomic<std::size_t>> live_;
};

}  // namespace

class FakeSource final : public ScreenSource {
 public:
  explicit FakeSource(std::shared_ptr<FakeDesktop> desktop) : desktop_(std::move(desktop)) {}

  vl_protocol::Result<std::vector<MonitorInfo>, ScreenError> monitors() override {
    std::function<void(std::size_t)> hook;
    std::size_t number;
    {
      std::lock_guard lock(desktop_->mutex_);
      // Counted before the failure check, so a failing grab has a number too.
      number = ++desktop_->grabs_;
      hook = desktop_->on_grab_;
    }
    // Runs on a copy with the mutex free: a hook that calls set_pixel or set_failure locks the
    // same non-recursive mutex. The list and the failure are read after it, so this very grab sees
    // its changes.
    if (hook) hook(number);
    std::lock_guard lock(desktop_->mutex_);
    if (desktop_->failure_) return err(*desktop_->failure_);
    std::vector<MonitorInfo> out;
    for (const auto& m : desktop_->monitors_) out.push_back(m.info);
    return out;
  }

  vl_protocol::Result<Frame, ScreenError> capture_monitor(std::size_t index, PixelBuffer reuse) override {
    std::lock_guard lock(desktop_->mutex_);
    if (desktop_->failure_) return err(*desktop_->failure_);
    if (index >= desktop_->monitors_.size()) return err(ScreenError::temporary("monitor is gone"));
    const auto& m = desktop_->monitors_[index];
    ++desktop_->monitor_captures_;
    Frame f;
    f.width = m.info.width;
    f.height = m.info.height;
    f.stride = std::size_t{m.info.width} * 4;
    f.format = m.format;
    // A buffer is reused only when its size matches exactly, so the frame's pixels hold stride
    // times height bytes and nothing more.
    f.pixels = reuse.size() == m.pixels.size() ? std::move(reuse) : desktop_->buffer(m.pixels.size());
    if (!m.pixels.empty()) std::memcpy(f.pixels.data(), m.pixels.data(), m.pixels.size());
    return f;
  }

  std::optional<std::vector<Area>> take_damage() override {
    std::lock_guard lock(desktop_->mutex_);
    if (!desktop_->track_damage_) return std::nullopt;
    // Empties the list, so a change is reported once, to whichever source asks first. An empty
    // vector means nothing was drawn, nullopt that damage is not tracked.
    return std::exchange(desktop_->damage_, {});
  }

  // Copies each area from the monitor that holds its top-left corner; what lies outside it
  // stays black.
  std::optional<vl_protocol::Result<PixelFormat, ScreenError>> capture_areas(std::span<const Area> areas,
                                                                             PixelBuffer& buffer) override {
    std::lock_guard lock(desktop_->mutex_);
    if (!desktop_->track_damage_) return std::nullopt;
    if (desktop_->failure_) return err(*desktop_->failure_);
    // The format returned at the end is the first monitor's, so there must be one.
    if (desktop_->monitors_.empty()) return err(ScreenError::temporary("no monitor"));
    ++desktop_->area_captures_;
    std::size_t total = 0;
    for (const auto& a : areas) total += std::size_t{a.width} * a.height * 4;
    // The areas lie back to back without padding: 10x2 and 5x4 need 80 + 80 = 160 bytes. A larger
    // buffer is kept, so its size may exceed the total.
    if (buffer.size() < total) buffer = desktop_->buffer(total);
    std::uint8_t* out = buffer.data();
    for (const auto& a : areas) {
      const std::size_t row = std::size_t{a.width} * 4;
      // A reused buffer still holds earlier pixels, and the copy below may cover only part of the
      // area.
      std::memset(out, 0, row * a.height);
      for (const auto& m : desktop_->monitors_) {
        const std::int64_t dx = std::int64_t{a.x} - m.info.x;
        const std::int64_t dy = std::int64_t{a.y} - m.info.y;
        if (dx < 0 || dy < 0 || dx >= m.info.width || dy >= m.info.height) continue;
        // Clips to the monitor's edge: a 50 wide area starting at column 1900 of a 1920 wide
        // monitor copies 20 columns.
        const std::size_t cols = std::min<std::size_t>(a.width, m.info.width - static_cast<std::size_t>(dx));
        const std::size_t rows =
            std::min<std::size_t>(a.height, m.info.height - static_cast<std::size_t>(dy));
        for (std::size_t y = 0; y < rows; ++y)
          std::memcpy(
              out + y * row,
              m.pixels.data() +
                  ((static_cast<std::size_t>(dy) + y) * m.info.width + static_cast<std::size_t>(dx)) * 4,
              cols * 4);
        break;
      }
      // Moves on by the whole area even when it was clipped or lay on no monitor, so the next one
      // starts where the caller expects it.
      out += row * a.height;
    }
    return desktop_->monitors_.front().format;
  }

 private:
  std::shared_ptr<FakeDesktop> desktop_;
};

std::size_t FakeDesktop::add_monitor(const MonitorInfo& info, PixelFormat format) {
  std::lock_guard lock(mutex_);
  monitors_.push_back(
      {info, format, std::vector<std::uint8_t>(std::size_t{info.width} * info.height * 4, 0)});
  return monitors_.size() - 1;
}

void FakeDesktop::set_pixel(std::size_t monitor, std::uint32_t x, std::uint32_t y, std::uint32_t rgb,
                            bool reported) {
  std::lock_guard lock(mutex_);
  // An unknown monitor throws std::out_of_range. The caller keeps x and y inside the monitor.
  auto& m = monitors_.at(monitor);
  if (track_damage_ && reported)
    damage_.push_back(
        {m.info.x + static_cast<std::int32_t>(x), m.info.y + static_cast<std::int32_t>(y), 1, 1});
  const auto o = channel_offsets(m.format);
  std::uint8_t* px = m.pixels.data() + (std::size_t{y} * m.info.width + x) * 4;
  // The casts keep the low byte: 0x112233 gives red 0x11, green 0x22 and blue 0x33. The fourth
  // byte is left as it was.
  px[o.r] = static_cast<std::uint8_t>(rgb >> 16);
  px[o.g] = static_cast<std::uint8_t>(rgb >> 8);
  px[o.b] = static_cast<std::uint8_t>(rgb);
}

// Draws without reporting, then records one area for the whole monitor instead of one per pixel.
// The lock is released between pixels, so a capture on another thread can see a half-filled
// monitor.
void FakeDesktop::fill(std::size_t monitor, std::uint32_t rgb) {
  std::uint32_t w, h;
  {
    std::lock_guard lock(mutex_);
    w = monitors_.at(monitor).info.width;
    h = monitors_.at(monitor).info.height;
  }
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) set_pixel(monitor, x, y, rgb, false);
  std::lock_guard lock(mutex_);
  const auto& info = monitors_.at(monitor).info;
  if (track_damage_) damage_.push_back({info.x, info.y, w, h});
}

// Records no damage; areas already listed keep the coordinates of the old position.
void FakeDesktop::move_monitor(std::size_t monitor, std::int32_t x, std::int32_t y) {
  std::lock_guard lock(mutex_);
  monitors_.at(monitor).info.x = x;
  monitors_.at(monitor).info.y = y;
}

// An empty optional clears the failure. Both kinds of capture fail with it too, while take_damage
// still answers.
void FakeDesktop::set_failure(std::optional<ScreenError> error) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(error);
}

void FakeDesktop::set_on_grab(std::function<void(std::size_t)> hook) {
  std::lock_guard lock(mutex_);
  on_grab_ = std::move(hook);
}

void FakeDesktop::track_damage() {
  std::lock_guard lock(mutex_);
  track_damage_ = true;
}

std::size_t FakeDesktop::monitor_captures() const {
  std::lock_guard lock(mutex_);
  return monitor_captures_;
}

std::size_t FakeDesktop::live_pixel_bytes() const {
  return live_pixel_bytes_->load();
}

PixelBuffer FakeDesktop::buffer(std::size_t size) {
  return PixelBuffer(std::make_unique<CountedStorage>(size, live_pixel_bytes_));
}

std::size_t FakeDesktop::area_captures() const {
  std::lock_guard lock(mutex_);
  return area_captures_;
}

std::size_t FakeDesktop::grabs() const {
  std::lock_guard lock(mutex_);
  return grabs_;
}

// The desktop must be owned by a shared_ptr, or shared_from_this throws; the source then keeps it
// alive.
std::unique_ptr<ScreenSource> FakeDesktop::source() {
  return std::make_unique<FakeSource>(shared_from_this());
}

}  // namespace vl_agent::platform::fake
