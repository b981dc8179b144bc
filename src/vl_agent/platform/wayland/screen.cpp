#include "vl_agent/platform/wayland/screen.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>
#include <vector>

#include "wlr-screencopy-unstable-v1-client-protocol.h"
#include "xdg-output-unstable-v1-client-protocol.h"

namespace vl_agent::platform::wayland {
namespace {

using vl_protocol::err;

// How long a compositor may take to answer one request before the grab fails.
constexpr int kReplyTimeoutMs = 2000;

struct Output {
  std::uint32_t global = 0;
  wl_output* output = nullptr;
  zxdg_output_v1* xdg = nullptr;
  std::string name;
  std::int32_t x = 0, y = 0;
  std::int32_t mode_width = 0, mode_height = 0;
  bool gone = false;
};

struct Display {
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  wl_shm* shm = nullptr;
  zwlr_screencopy_manager_v1* copier = nullptr;
  zxdg_output_manager_v1* xdg_manager = nullptr;
  std::vector<std::unique_ptr<Output>> outputs;

  ~Display() {
    for (auto& o : outputs) release(*o);
    if (xdg_manager != nullptr) zxdg_output_manager_v1_destroy(xdg_manager);
    if (copier != nullptr) zwlr_screencopy_manager_v1_destroy(copier);
    if (shm != nullptr) wl_shm_destroy(shm);
    if (registry != nullptr) wl_registry_destroy(registry);
    if (display != nullptr) wl_display_disconnect(display);
  }
  static void release(Output& o) {
    if (o.xdg != nullptr) zxdg_output_v1_destroy(o.xdg);
    if (o.output != nullptr) wl_output_destroy(o.output);
    o.xdg = nullptr;
    o.output = nullptr;
  }

  // Sends what is queued and handles events until `done()` or the timeout; false on timeout
  // or a broken connection.
  template <class Done>
  bool dispatch_until(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReplyTimeoutMs);
    while (!done()) {
      if (wl_display_dispatch_pending(display) < 0) return false;
      if (done()) return true;
      while (wl_display_prepare_read(display) != 0) {
        if (wl_display_dispatch_pending(display) < 0) return false;
      }
      if (wl_display_flush(display) < 0 && errno != EAGAIN) {
        wl_display_cancel_read(display);
        return false;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        wl_display_cancel_read(display);
        return false;
      }
      pollfd p{wl_display_get_fd(display), POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r <= 0) {
        wl_display_cancel_read(display);
        if (r < 0 && errno == EINTR) continue;
        return false;
      }
      if (wl_display_read_events(display) < 0) return false;
    }
    return wl_display_dispatch_pending(display) >= 0;
  }

  bool roundtrip() {
    bool done = false;
    wl_callback* cb = wl_display_sync(display);
    static const wl_callback_listener listener = {
        [](void* data, wl_callback*, std::uint32_t) { *static_cast<bool*>(data) = true; }};
    wl_callback_add_listener(cb, &listener, &done);
    const bool ok = dispatch_until([&] { return done; });
    wl_callback_destroy(cb);
    return ok;
  }
};

void noop() {}

const wl_output_listener kOutputListener = {
    [](void*, wl_output*, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t, const char*,
       const char*, std::int32_t) { noop(); },
    [](void* data, wl_output*, std::uint32_t flags, std::int32_t w, std::int32_t h, std::int32_t) {
      if ((flags & WL_OUTPUT_MODE_CURRENT) != 0) {
        auto* o = static_cast<Output*>(data);
        o->mode_width = w;
        o->mode_height = h;
      }
    },
    [](void*, wl_output*) { noop(); },
    [](void*, wl_output*, std::int32_t) { noop(); },
#ifdef WL_OUTPUT_NAME_SINCE_VERSION
    [](void*, wl_output*, const char*) { noop(); },
    [](void*, wl_output*, const char*) { noop(); },
#endif
};

const zxdg_output_v1_listener kXdgOutputListener = {
    [](void* data, zxdg_output_v1*, std::int32_t x, std::int32_t y) {
      auto* o = static_cast<Output*>(data);
      o->x = x;
      o->y = y;
    },
    [](void*, zxdg_output_v1*, std::int32_t, std::int32_t) { noop(); },
    [](void*, zxdg_output_v1*) { noop(); },
    [](void* data, zxdg_output_v1*, const char* name) { static_cast<Output*>(data)->name = name; },
    [](void*, zxdg_output_v1*, const char*) { noop(); },
};

const wl_registry_listener kRegistryListener = {
    [](void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t version) {
      auto* d = static_cast<Display*>(data);
      const std::string_view iface(interface);
      if (iface == wl_output_interface.name) {
        auto o = std::make_unique<Output>();
        o->global = name;
        o->output = static_cast<wl_output*>(
            wl_registry_bind(registry, name, &wl_output_interface, std::min<std::uint32_t>(version, 2)));
        wl_output_add_listener(o->output, &kOutputListener, o.get());
        d->outputs.push_back(std::move(o));
      } else if (iface == wl_shm_interface.name) {
        d->shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
      } else if (iface == zwlr_screencopy_manager_v1_interface.name) {
        d->copier = static_cast<zwlr_screencopy_manager_v1*>(wl_registry_bind(
            registry, name, &zwlr_screencopy_manager_v1_interface, std::min<std::uint32_t>(version, 3)));
      } else if (iface == zxdg_output_manager_v1_interface.name) {
        d->xdg_manager = static_cast<zxdg_output_manager_v1*>(wl_registry_bind(
            registry, name, &zxdg_output_manager_v1_interface, std::min<std::uint32_t>(version, 2)));
      }
    },
    [](void* data, wl_registry*, std::uint32_t name) {
      for (auto& o : static_cast<Display*>(data)->outputs)
        if (o->global == name) o->gone = true;
    },
};

std::optional<PixelFormat> pixel_format(std::uint32_t shm_format) {
  switch (shm_format) {
    case WL_SHM_FORMAT_XRGB8888:
    case WL_SHM_FORMAT_ARGB8888:
      return PixelFormat::BGRX;
    case WL_SHM_FORMAT_XBGR8888:
    case WL_SHM_FORMAT_ABGR8888:
      return PixelFormat::RGBX;
    default:
      return std::nullopt;
  }
}

// A wl_shm buffer the compositor copies frames into; kept for the next frame of the same shape.
class ShmBuffer final : public PixelStorage {
 public:
  static std::unique_ptr<ShmBuffer> create(std::shared_ptr<Display> d, std::uint32_t format,
                                           std::uint32_t width, std::uint32_t height, std::uint32_t stride) {
    const std::size_t size = std::size_t{stride} * height;
    const int fd = ::memfd_create("vl-screen", MFD_CLOEXEC);
    if (fd < 0) return nullptr;
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
      ::close(fd);
      return nullptr;
    }
    void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
      ::close(fd);
      return nullptr;
    }
    wl_shm_pool* pool = wl_shm_create_pool(d->shm, fd, static_cast<std::int32_t>(size));
    wl_buffer* buffer = wl_shm_pool_create_buffer(pool, 0, static_cast<std::int32_t>(width),
                                                  static_cast<std::int32_t>(height),
                                                  static_cast<std::int32_t>(stride), format);
    wl_shm_pool_destroy(pool);
    ::close(fd);
    return std::unique_ptr<ShmBuffer>(new ShmBuffer(std::move(d), buffer, static_cast<std::uint8_t*>(map),
                                                    size, format, width, height, stride));
  }
  ~ShmBuffer() override {
    wl_buffer_destroy(buffer_);
    wl_display_flush(display_->display);
    ::munmap(bytes_, size_);
  }
  std::uint8_t* data() override { return bytes_; }
  std::size_t size() const override { return size_; }
  bool fits(const Display* d, std::uint32_t format, std::uint32_t w, std::uint32_t h,
            std::uint32_t stride) const {
    return d == display_.get() && format == format_ && w == width_ && h == height_ && stride == stride_;
  }
  wl_buffer* buffer() const { return buffer_; }

 private:
  ShmBuffer(std::shared_ptr<Display> d, wl_buffer* b, std::uint8_t* bytes, std::size_t size,
            std::uint32_t format, std::uint32_t w, std::uint32_t h, std::uint32_t stride)
      : display_(std::move(d)),
        buffer_(b),
        bytes_(bytes),
        size_(size),
        format_(format),
        width_(w),
        height_(h),
        stride_(stride) {}
  std::shared_ptr<Display> display_;
  wl_buffer* buffer_;
  std::uint8_t* bytes_;
  std::size_t size_;
  std::uint32_t format_, width_, height_, stride_;
};

// The events of one screencopy frame.
struct CopyState {
  bool have_shm = false;
  std::uint32_t format = 0, width = 0, height = 0, stride = 0;
  bool buffer_done = false;
  bool y_invert = false;
  bool ready = false;
  bool failed = false;
};

const zwlr_screencopy_frame_v1_listener kFrameListener = {
    [](void* data, zwlr_screencopy_frame_v1*, std::uint32_t format, std::uint32_t w, std::uint32_t h,
       std::uint32_t stride) {
      auto* s = static_cast<CopyState*>(data);
      // The first shm offer in a format we can read wins.
      if (!s->have_shm && pixel_format(format)) {
        s->have_shm = true;
        s->format = format;
        s->width = w;
        s->height = h;
        s->stride = stride;
      }
    },
    [](void* data, zwlr_screencopy_frame_v1*, std::uint32_t flags) {
      static_cast<CopyState*>(data)->y_invert = (flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT) != 0;
    },
    [](void* data, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t) {
      static_cast<CopyState*>(data)->ready = true;
    },
    [](void* data, zwlr_screencopy_frame_v1*) { static_cast<CopyState*>(data)->failed = true; },
    [](void*, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {
      noop();
    },
    [](void*, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t) { noop(); },
    [](void* data, zwlr_screencopy_frame_v1*) { static_cast<CopyState*>(data)->buffer_done = true; },
};

class WaylandSource final : public ScreenSource {
 public:
  explicit WaylandSource(std::shared_ptr<Display> d) : d_(std::move(d)) {}

  vl_protocol::Result<std::vector<MonitorInfo>, ScreenError> monitors() override {
    if (!refresh()) return err(ScreenError::permanent("the Wayland compositor connection is broken"));
    listed_.clear();
    std::vector<MonitorInfo> out;
    for (const auto& o : d_->outputs) {
      if (o->gone || o->output == nullptr) continue;
      listed_.push_back(o.get());
      out.push_back({o->name, false, o->x, o->y, static_cast<std::uint32_t>(std::max(o->mode_width, 0)),
                     static_cast<std::uint32_t>(std::max(o->mode_height, 0))});
    }
    return out;
  }

  vl_protocol::Result<Frame, ScreenError> capture_monitor(std::size_t index, PixelBuffer reuse) override {
    if (index >= listed_.size() || listed_[index]->gone)
      return err(ScreenError::temporary("the output is gone"));
    CopyState state;
    zwlr_screencopy_frame_v1* frame =
        zwlr_screencopy_manager_v1_capture_output(d_->copier, 0, listed_[index]->output);
    zwlr_screencopy_frame_v1_add_listener(frame, &kFrameListener, &state);
    const bool v3 = zwlr_screencopy_frame_v1_get_version(frame) >= 3;
    // Version 3 announces the end of the buffer offers; older ones offer shm right away.
    if (!d_->dispatch_until([&] { return state.failed || (v3 ? state.buffer_done : state.have_shm); }) ||
        state.failed || !state.have_shm) {
      zwlr_screencopy_frame_v1_destroy(frame);
      return err(ScreenError::temporary("the compositor offered no screen copy"));
    }
    PixelBuffer buffer = std::move(reuse);
    auto* shm = dynamic_cast<ShmBuffer*>(buffer.storage());
    if (shm == nullptr || !shm->fits(d_.get(), state.format, state.width, state.height, state.stride)) {
      auto fresh = ShmBuffer::create(d_, state.format, state.width, state.height, state.stride);
      if (fresh == nullptr) {
        zwlr_screencopy_frame_v1_destroy(frame);
        return err(ScreenError::temporary("cannot create a shared-memory buffer"));
      }
      shm = fresh.get();
      buffer = PixelBuffer(std::move(fresh));
    }
    zwlr_screencopy_frame_v1_copy(frame, shm->buffer());
    const bool answered = d_->dispatch_until([&] { return state.ready || state.failed; });
    zwlr_screencopy_frame_v1_destroy(frame);
    if (!answered || state.failed) return err(ScreenError::temporary("the screen copy failed"));
    if (state.y_invert) flip(buffer.data(), state.stride, state.height);
    Frame f;
    f.pixels = std::move(buffer);
    f.width = state.width;
    f.height = state.height;
    f.stride = state.stride;
    f.format = *pixel_format(state.format);
    return f;
  }

 private:
  // Picks up outputs that came or went, and the positions of new ones.
  bool refresh() {
    if (!d_->roundtrip()) return false;
    bool added = false;
    for (auto& o : d_->outputs) {
      if (o->gone && o->output != nullptr) Display::release(*o);
      if (!o->gone && o->xdg == nullptr && d_->xdg_manager != nullptr) {
        o->xdg = zxdg_output_manager_v1_get_xdg_output(d_->xdg_manager, o->output);
        zxdg_output_v1_add_listener(o->xdg, &kXdgOutputListener, o.get());
        added = true;
      }
    }
    return !added || d_->roundtrip();
  }

  static void flip(std::uint8_t* bytes, std::size_t stride, std::uint32_t height) {
    std::vector<std::uint8_t> row(stride);
    for (std::uint32_t top = 0, bottom = height - 1; top < bottom; ++top, --bottom) {
      std::memcpy(row.data(), bytes + top * stride, stride);
      std::memcpy(bytes + top * stride, bytes + bottom * stride, stride);
      std::memcpy(bytes + bottom * stride, row.data(), stride);
    }
  }

  std::shared_ptr<Display> d_;
  std::vector<Output*> listed_;
};

}  // namespace

vl_protocol::Result<std::unique_ptr<ScreenSource>, ScreenError> open_screen(const std::string& display) {
  auto d = std::make_shared<Display>();
  d->display = wl_display_connect(display.empty() ? nullptr : display.c_str());
  if (d->display == nullptr) return err(ScreenError::permanent("cannot connect to the Wayland compositor"));
  d->registry = wl_display_get_registry(d->display);
  wl_registry_add_listener(d->registry, &kRegistryListener, d.get());
  if (!d->roundtrip() || !d->roundtrip())
    return err(ScreenError::permanent("the Wayland compositor did not answer"));
  if (d->copier == nullptr)
    return err(ScreenError::permanent("the compositor does not offer wlr-screencopy"));
  if (d->shm == nullptr) return err(ScreenError::permanent("the compositor does not offer wl_shm"));
  return std::unique_ptr<ScreenSource>(std::make_unique<WaylandSource>(std::move(d)));
}

}  // namespace vl_agent::platform::wayland
