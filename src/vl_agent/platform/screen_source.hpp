// What the capture loop needs from a screen-capture facility (X11, Wayland or a fake):
// the monitor list and one monitor's (or one desktop area's) pixels, written into a
// buffer from a reusable pool. One thread at a time per source; buffers may move between
// threads and outlive the source that made them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vl_protocol/result.hpp"

namespace vl_agent::platform {

// Byte order of one 32-bit pixel in memory. X is padding (alpha or nothing).
enum class PixelFormat : std::uint8_t { RGBX, BGRX, XRGB, XBGR };

// Byte offsets of red, green and blue within a pixel of `format`.
struct ChannelOffsets {
  std::uint8_t r, g, b;
};
constexpr ChannelOffsets channel_offsets(PixelFormat format) {
  switch (format) {
    case PixelFormat::RGBX:
      return {0, 1, 2};
    case PixelFormat::BGRX:
      return {2, 1, 0};
    case PixelFormat::XRGB:
      return {1, 2, 3};
    case PixelFormat::XBGR:
      return {3, 2, 1};
  }
  return {0, 1, 2};
}

// A block of pixel memory. Sources subclass it for memory the display server writes into
// directly (shared memory), so a buffer handed back can be reused without a copy.
class PixelStorage {
 public:
  virtual ~PixelStorage() = default;
  virtual std::uint8_t* data() = 0;
  virtual std::size_t size() const = 0;
};

// Move-only owner of pixel memory; empty by default.
class PixelBuffer {
 public:
  PixelBuffer() = default;
  explicit PixelBuffer(std::unique_ptr<PixelStorage> storage) : storage_(std::move(storage)) {}
  // Plain heap memory of `size` zero bytes; empty when the memory cannot be had.
  static PixelBuffer heap(std::size_t size);

  std::uint8_t* data() { return storage_ ? storage_->data() : nullptr; }
  const std::uint8_t* data() const { return storage_ ? storage_->data() : nullptr; }
  std::size_t size() const { return storage_ ? storage_->size() : 0; }
  bool empty() const { return size() == 0; }
  PixelStorage* storage() const { return storage_.get(); }

 private:
  std::unique_ptr<PixelStorage> storage_;
};

struct MonitorInfo {
  std::string name;
  // Unknown values count as not primary and as 0.
  bool primary = false;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// One captured image: `height` rows of `stride` bytes, 4 bytes per pixel.
struct Frame {
  PixelBuffer pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t stride = 0;
  PixelFormat format = PixelFormat::BGRX;
};

// A rectangle of the desktop, in desktop coordinates.
struct Area {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool operator==(const Area&) const = default;
};

struct ScreenError {
  // Temporary: try again with the same source. Permanent: the source is unusable
  // (display gone, facility missing) and should be made anew.
  enum class Kind : std::uint8_t { Temporary, Permanent };
  Kind kind = Kind::Temporary;
  std::string text;

  static ScreenError temporary(std::string text) { return {Kind::Temporary, std::move(text)}; }
  static ScreenError permanent(std::string text) { return {Kind::Permanent, std::move(text)}; }
  bool permanent_error() const { return kind == Kind::Permanent; }
  const std::string& display() const { return text; }
};

class ScreenSource {
 public:
  virtual ~ScreenSource() = default;

  // Every monitor, in the facility's own order.
  virtual vl_protocol::Result<std::vector<MonitorInfo>, ScreenError> monitors() = 0;

  // Captures monitor `index` of the last `monitors()` list, reusing `reuse` when it fits.
  virtual vl_protocol::Result<Frame, ScreenError> capture_monitor(std::size_t index, PixelBuffer reuse) = 0;

  // Captures a rectangle of the desktop in one go, when the facility can (X11: the root
  // window). None means it cannot, and the caller composes monitors itself.
  virtual std::optional<vl_protocol::Result<Frame, ScreenError>> capture_area(std::int32_t x, std::int32_t y,
                                                                              std::uint32_t width,
                                                                              std::uint32_t height,
                                                                              PixelBuffer& reuse) {
    (void)x, (void)y, (void)width, (void)height, (void)reuse;
    return std::nullopt;
  }

  // What was drawn on the desktop since the last call, where the facility tracks it (X11
  // DAMAGE), and forgets it. None when unknown (no tracking, or more than it lists): then
  // anything may have changed.
  virtual std::optional<std::vector<Area>> take_damage() { return std::nullopt; }

  // Captures several desktop areas in one go into `buffer` (reused when large enough), each
  // packed (rows of its width times 4 bytes) right after the one before; returns their pixel
  // format. None when the facility cannot.
  virtual std::optional<vl_protocol::Result<PixelFormat, ScreenError>> capture_areas(
      std::span<const Area> areas, PixelBuffer& buffer) {
    (void)areas, (void)buffer;
    return std::nullopt;
  }
};

enum class ScreenBackend : std::uint8_t { X11, Wayland };

// The facility of a session with these environment values: Wayland when WAYLAND_DISPLAY is
// set or XDG_SESSION_TYPE says "wayland", X11 otherwise (which also covers XWayland).
ScreenBackend choose_screen_backend(const std::function<std::optional<std::string>(const char*)>& getenv);

using ScreenOpener = std::function<vl_protocol::Result<std::unique_ptr<ScreenSource>, ScreenError>()>;

// The process's own desktop's screen (open_desktop with the process environment).
vl_protocol::Result<std::unique_ptr<ScreenSource>, ScreenError> open_screen_source();

}  // namespace vl_agent::platform
