// The control block of one session's screen stream, shared (by shared_ptr) by the
// session-message dispatcher, the capture task, the cursor task and the input thread.
// Every field is an atomic or sits behind its own mutex held only for a few loads or
// stores, so any thread may call anything here and no caller ever waits on another.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>

namespace vl_agent::capture {

// Origin and size of the captured area in desktop coordinates.
struct DesktopRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool operator==(const DesktopRect&) const = default;
};

struct DesktopPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;

  bool operator==(const DesktopPoint&) const = default;
};

class CaptureCtl {
 public:
  // Frame pace before the technician asks for another: 12.5 frames per second.
  static constexpr std::uint32_t kDefaultIntervalMs = 80;
  static constexpr std::uint8_t kDefaultQuality = 70;
  // Below 30 tiles turn to mush, above 95 they grow without visible gain.
  static constexpr std::uint8_t kMinQuality = 30;
  static constexpr std::uint8_t kMaxQuality = 95;
  // 2..20 frames per second: slower looks frozen, faster only costs bandwidth.
  static constexpr std::uint8_t kMinFps = 2;
  static constexpr std::uint8_t kMaxFps = 20;

  // Highest frame number the technician has acknowledged; never lowered.
  std::atomic<std::uint64_t> acked_frame{0};
  // Number of the last frame sent, stored before it goes: no acknowledgement reaches past it.
  std::atomic<std::uint64_t> sent_frame{0};
  std::atomic<std::uint32_t> interval_ms{kDefaultIntervalMs};
  // Index into the monitor order; -1 (a wire index of 0xFFFFFFFF) is every monitor at once.
  std::atomic<std::int32_t> monitor_index{0};
  std::atomic<std::uint8_t> quality{kDefaultQuality};
  // Set by the dispatcher, taken (swapped to false) by the capture task before each diff.
  std::atomic<bool> force_full{false};
  // True while the last grab came from the secure-desktop fallback.
  std::atomic<bool> secure_active{false};
  // The technician asked for the pointer shape again.
  std::atomic<bool> cursor_resend{false};

  // Raises acked_frame to `frame_no`, never lowers it.
  void raise_acked(std::uint64_t frame_no) {
    std::uint64_t seen = acked_frame.load();
    while (seen < frame_no && !acked_frame.compare_exchange_weak(seen, frame_no)) {
    }
  }

  // FrameAck from the technician, clamped to what was sent: acknowledging frames that do not
  // exist yet must not open the window for them.
  void frame_acked(std::uint64_t frame_no) { raise_acked(std::min(frame_no, sent_frame.load())); }

  // SelectMonitor: the unsigned wire index is stored as is, so 0xFFFFFFFF becomes -1.
  void select_monitor(std::uint32_t index) {
    monitor_index.store(static_cast<std::int32_t>(index));
    force_full.store(true);
  }

  // SetQuality: JPEG quality clamped to 30..95, interval 1000 / fps with fps clamped to 2..20.
  void set_quality(std::uint8_t jpeg_quality, std::uint8_t fps) {
    quality.store(std::clamp(jpeg_quality, kMinQuality, kMaxQuality));
    interval_ms.store(1000u / std::clamp(fps, kMinFps, kMaxFps));
    force_full.store(true);
  }

  void set_desktop_rect(const DesktopRect& rect) {
    std::lock_guard lock(rect_mutex_);
    desktop_rect_ = rect;
  }

  DesktopRect desktop_rect() const {
    std::lock_guard lock(rect_mutex_);
    return desktop_rect_;
  }

  // Maps a point of the technician's picture (origin at the top-left of the captured area)
  // to the desktop, clamped into the captured area. Before the first screen report every
  // point maps to (0, 0).
  DesktopPoint to_desktop(std::int32_t x, std::int32_t y) const {
    const DesktopRect rect = desktop_rect();
    return {map_axis(rect.x, rect.width, x), map_axis(rect.y, rect.height, y)};
  }

  // Serialises the secure-desktop fallback capture with the secure-desktop input jobs:
  // whoever holds the lock owns the flag.
  class FallbackLock {
   public:
    explicit FallbackLock(CaptureCtl& ctl) : lock_(ctl.fallback_mutex_), active_(ctl.fallback_active_) {}
    bool& active() { return active_; }

   private:
    std::unique_lock<std::mutex> lock_;
    bool& active_;
  };
  FallbackLock lock_fallback() { return FallbackLock(*this); }

 private:
  static std::int32_t map_axis(std::int32_t origin, std::uint32_t size, std::int32_t value) {
    const std::int64_t last = size == 0 ? 0 : static_cast<std::int64_t>(size) - 1;
    const std::int64_t mapped = static_cast<std::int64_t>(origin) + std::clamp<std::int64_t>(value, 0, last);
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(
        mapped, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
  }

  mutable std::mutex rect_mutex_;
  DesktopRect desktop_rect_;
  std::mutex fallback_mutex_;
  bool fallback_active_ = false;
};

}  // namespace vl_agent::capture
