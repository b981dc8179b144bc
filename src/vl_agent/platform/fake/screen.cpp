/*
 * Serves monitors and frames from memory instead of a real desktop. A test changes the shared
 * FakeDesktop, and each FakeSource made from it reads the current state under the desktop's mutex,
 * so a change shows at the next call. A failure that is set makes both listing and capturing fail
 * until it is cleared.
 */
#include "vl_agent/platform/fake/screen.hpp"

#include <cstring>

namespace vl_agent::platform::fake {

using vl_protocol::err;

class FakeSource final : public ScreenSource {
 public:
  explicit FakeSource(std::shared_ptr<FakeDesktop> desktop) : desktop_(std::move(desktop)) {}

  vl_protocol::Result<std::vector<MonitorInfo>, ScreenError> monitors() override {
    std::function<void(std::size_t)> hook;
    std::size_t number;
    {
      std::lock_guard lock(desktop_->mutex_);
      number = ++desktop_->grabs_;
      hook = desktop_->on_grab_;
    }
    // Runs without the lock, because the FakeDesktop methods a hook may call take the same mutex.
    // It also runs before the failure check, so a failure set in the hook already hits this call.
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
    Frame f;
    f.width = m.info.width;
    f.height = m.info.height;
    f.stride = std::size_t{m.info.width} * 4;
    f.format = m.format;
    // A reused buffer must match in size exactly; otherwise a new one is allocated.
    f.pixels = reuse.size() == m.pixels.size() ? std::move(reuse) : PixelBuffer::heap(m.pixels.size());
    if (!m.pixels.empty()) std::memcpy(f.pixels.data(), m.pixels.data(), m.pixels.size());
    return f;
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

void FakeDesktop::set_pixel(std::size_t monitor, std::uint32_t x, std::uint32_t y, std::uint32_t rgb) {
  std::lock_guard lock(mutex_);
  auto& m = monitors_.at(monitor);
  const auto o = channel_offsets(m.format);
  // Four bytes a pixel in rows without padding: at width 10, x=3 and y=2 give (20+3)*4 = byte 92.
  // With rgb 0x112233, red gets 0x11, green 0x22 and blue 0x33; the fourth byte stays as it is.
  std::uint8_t* px = m.pixels.data() + (std::size_t{y} * m.info.width + x) * 4;
  px[o.r] = static_cast<std::uint8_t>(rgb >> 16);
  px[o.g] = static_cast<std::uint8_t>(rgb >> 8);
  px[o.b] = static_cast<std::uint8_t>(rgb);
}

void FakeDesktop::fill(std::size_t monitor, std::uint32_t rgb) {
  std::uint32_t w, h;
  {
    // The size is read in a block of its own, so that the lock is free again before set_pixel
    // takes it.
    std::lock_guard lock(mutex_);
    w = monitors_.at(monitor).info.width;
    h = monitors_.at(monitor).info.height;
  }
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) set_pixel(monitor, x, y, rgb);
}

void FakeDesktop::move_monitor(std::size_t monitor, std::int32_t x, std::int32_t y) {
  std::lock_guard lock(mutex_);
  monitors_.at(monitor).info.x = x;
  monitors_.at(monitor).info.y = y;
}

void FakeDesktop::set_failure(std::optional<ScreenError> error) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(error);
}

void FakeDesktop::set_on_grab(std::function<void(std::size_t)> hook) {
  std::lock_guard lock(mutex_);
  on_grab_ = std::move(hook);
}

std::size_t FakeDesktop::grabs() const {
  std::lock_guard lock(mutex_);
  return grabs_;
}

std::unique_ptr<ScreenSource> FakeDesktop::source() {
  return std::make_unique<FakeSource>(shared_from_this());
}

}  // namespace vl_agent::platform::fake
