// A scripted desktop for tests of the capture loop and the grab: monitors with plain RGBX
// pixels that the test changes at will, and failures on demand. The desktop is shared between
// the test thread and the sources it hands out; every call locks it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "vl_agent/platform/screen_source.hpp"

namespace vl_agent::platform::fake {

class FakeDesktop : public std::enable_shared_from_this<FakeDesktop> {
 public:
  // Adds a black monitor whose pixels have `format`; returns its position in the facility's list.
  std::size_t add_monitor(const MonitorInfo& info, PixelFormat format = PixelFormat::RGBX);
  // Sets one pixel (0xRRGGBB) of a monitor, in the monitor's own coordinates. While damage is
  // tracked, the change is reported unless `reported` is false (a report the display missed).
  void set_pixel(std::size_t monitor, std::uint32_t x, std::uint32_t y, std::uint32_t rgb,
                 bool reported = true);
  // From now on the sources report damage (drawing since their last report) and capture areas.
  void track_damage();
  // Full captures of a monitor, and area captures, so far.
  std::size_t monitor_captures() const;
  std::size_t area_captures() const;
  // Bytes of the pixel buffers its sources made that are still alive, wherever they are.
  std::size_t live_pixel_bytes() const;
  void fill(std::size_t monitor, std::uint32_t rgb);
  // Moves a monitor on the desktop without changing its size or pixels.
  void move_monitor(std::size_t monitor, std::int32_t x, std::int32_t y);
  // While set, listing monitors fails with this error.
  void set_failure(std::optional<ScreenError> error);
  // Grabs started so far (one per monitors() call).
  std::size_t grabs() const;
  // Called at the start of every grab with its number (1, 2, ...), before the monitors are
  // listed, without the desktop's lock held: it may change the desktop.
  void set_on_grab(std::function<void(std::size_t grab)> hook);

  std::unique_ptr<ScreenSource> source();

 private:
  friend class FakeSource;
  PixelBuffer buffer(std::size_t size);
  struct Monitor {
    MonitorInfo info;
    PixelFormat format;
    std::vector<std::uint8_t> pixels;
  };
  mutable std::mutex mutex_;
  std::vector<Monitor> monitors_;
  std::optional<ScreenError> failure_;
  std::size_t grabs_ = 0;
  bool track_damage_ = false;
  std::vector<Area> damage_;  // desktop coordinates, since the last report
  std::size_t monitor_captures_ = 0;
  std::size_t area_captures_ = 0;
  std::function<void(std::size_t)> on_grab_;
  std::shared_ptr<std::atomic<std::size_t>> live_pixel_bytes_ = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace vl_agent::platform::fake
