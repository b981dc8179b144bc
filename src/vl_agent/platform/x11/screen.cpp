/*
 * Connects to an X server and hands back a source that lists monitors, reports which areas were
 * drawn on and copies screen pixels out. open_screen settles once which pixel layout, RandR,
 * shared memory and damage support apply, and passes the results to the source it creates. Callers
 * list the monitors before capturing one by index, since capture looks the index up in the last
 * list. Pixels arrive through a shared-memory segment when the server can attach one, otherwise
 * through a reply copied into heap memory. The connection is shared between the source and its
 * shared-memory buffers, so it closes when the last of them goes.
 */
#include "vl_agent/platform/x11/screen.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstdlib>
#include <cstring>
#include <utility>

namespace vl_agent::platform::x11 {
namespace {

using vl_protocol::err;

// A damage report longer than this many rectangles counts as "anything may have changed":
// walking it would cost more than comparing the whole screen.
constexpr std::uint32_t kMaxDamageRects = 512;
// Shared memory for damaged areas grows in steps of this, so that areas of varying size
// do not make a new segment every pass.
constexpr std::size_t kAreaSegmentStep = 1024 * 1024;

// Owns the connection, including one that failed to open: xcb_connect returns an object even then,
// and it has to be disconnected like a good one.
struct Connection {
  xcb_connection_t* c = nullptr;
  ~Connection() {
    if (c != nullptr) xcb_disconnect(c);
  }
};

// Owns a reply, which xcb allocates with malloc and leaves to the caller to free. Keep each reply
// in one Reply only, as two copies would free the same memory. It tests false when the request
// failed or the connection broke.
template <class T>
struct Reply {
  T* p = nullptr;
  ~Reply() { std::free(p); }
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

// Takes over `e` and frees it, so the caller must not touch it afterwards. A null `e` means there
// is no error code to report, as when the connection broke. Error code 8 on "area capture" gives
// "area capture failed: X error 8".
std::string x_error_text(const char* what, xcb_generic_error_t* e) {
  std::string text = std::string(what) + " failed";
  if (e != nullptr) {
    text += ": X error " + std::to_string(e->error_code);
    std::free(e);
  }
  return text;
}

// A shared-memory segment the X server writes captures into.
class ShmStorage final : public PixelStorage {
 public:
  // Returns null when any step fails, after undoing the steps before it; callers take null as "no
  // shared memory here" and choose another way.
  static std::unique_ptr<ShmStorage> create(std::shared_ptr<Connection> conn, std::size_t size) {
    const int id = ::shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0) return nullptr;
    void* addr = ::shmat(id, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
      ::shmctl(id, IPC_RMID, nullptr);
      return nullptr;
    }
    const xcb_shm_seg_t seg = xcb_generate_id(conn->c);
    // The checked request waits for the server's answer. A server on another machine cannot attach
    // the segment and says so here, and the wait also ensures that the server has attached before
    // the id is marked for removal. The last argument, 0, asks for a writable mapping, which
    // captures need.
    xcb_generic_error_t* e =
        xcb_request_check(conn->c, xcb_shm_attach_checked(conn->c, seg, static_cast<std::uint32_t>(id), 0));
    // Marked for removal now: it goes away once both sides have detached, even after a crash.
    ::shmctl(id, IPC_RMID, nullptr);
    if (e != nullptr) {
      std::free(e);
      ::shmdt(addr);
      return nullptr;
    }
    return std::unique_ptr<ShmStorage>(
        new ShmStorage(std::move(conn), seg, static_cast<std::uint8_t*>(addr), size));
  }
  ~ShmStorage() override {
    // No reply is awaited, so the flush is what sends the detach; without it the request could sit
    // in the output buffer and the server would keep the memory mapped.
    xcb_shm_detach(conn_->c, seg_);
    xcb_flush(conn_->c);
    ::shmdt(addr_);
  }
  std::uint8_t* data() override { return addr_; }
  std::size_t size() const override { return size_; }
  xcb_shm_seg_t segment() const { return seg_; }
  // Lets a capture check that a buffer handed back for reuse belongs to its own connection: the
  // segment number means nothing on another one.
  const Connection* connection() const { return conn_.get(); }

 private:
  ShmStorage(std::shared_ptr<Connection> conn, xcb_shm_seg_t seg, std::uint8_t* addr, std::size_t size)
      : conn_(std::move(conn)), seg_(seg), addr_(addr), size_(size) {}
  // Keeps the connection open while this buffer lives, so a frame may outlive the source that made
  // it and still detach properly.
  std::shared_ptr<Connection> conn_;
  xcb_shm_seg_t seg_;
  std::uint8_t* addr_;
  std::size_t size_;
};

// What the X server reports drawn on the root window and everything on it.
struct Damage {
  xcb_damage_damage_t damage = 0;
  xcb_xfixes_region_t region = 0;
};

// A broken connection is reported as a permanent error, while a capture request that fails is
// temporary and may be tried again on the same source.
class X11Source final : public ScreenSource {
 public:
  X11Source(std::shared_ptr<Connection> conn, xcb_window_t root, PixelFormat format, bool randr, bool shm,
            std::optional<Damage> damage)
      : conn_(std::move(conn)), root_(root), format_(format), randr_(randr), shm_(shm), damage_(damage) {}
  ~X11Source() override {
    // Frames still held elsewhere can keep the connection open after the source is gone, so the
    // server's damage objects are destroyed here and not left to the disconnect. On a broken
    // connection there is no one to tell.
    if (damage_ && xcb_connection_has_error(conn_->c) == 0) {
      xcb_damage_destroy(conn_->c, damage_->damage);
      xcb_xfixes_destroy_region(conn_->c, damage_->region);
      xcb_flush(conn_->c);
    }
  }
  X11Source(const X11Source&) = delete;
  X11Source& operator=(const X11Source&) = delete;

  std::optional<std::vector<Area>> take_damage() override {
    // No value means "unknown", and the caller must then assume a change anywhere; an empty list
    // means that nothing was drawn since the last call.
    if (!damage_ || connection_error()) return std::nullopt;
    // The notifications only say that damage appeared; the region says where. Dropping them
    // keeps xcb's event queue from growing.
    while (xcb_generic_event_t* e = xcb_poll_for_event(conn_->c)) std::free(e);
    // Moves the damage gathered so far into the region and clears it in one server-side step, so
    // drawing that happens afterwards counts for the next call. From here on the old damage is
    // gone from the server: if the fetch fails or the list is too long, returning no value is the
    // only trace of it.
    xcb_damage_subtract(conn_->c, damage_->damage, XCB_NONE, damage_->region);
    Reply<xcb_xfixes_fetch_region_reply_t> r{
        xcb_xfixes_fetch_region_reply(conn_->c, xcb_xfixes_fetch_region(conn_->c, damage_->region), nullptr)};
    if (!r) return std::nullopt;
    const int n = xcb_xfixes_fetch_region_rectangles_length(r.p);
    if (n < 0 || static_cast<std::uint32_t>(n) > kMaxDamageRects) return std::nullopt;
    const xcb_rectangle_t* rects = xcb_xfixes_fetch_region_rectangles(r.p);
    std::vector<Area> out;
    out.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) out.push_back({rects[i].x, rects[i].y, rects[i].width, rects[i].height});
    return out;
  }

  // Packs the areas into `buffer` in the order given, without gaps or row padding. A 10x2 area
  // takes 80 bytes at offset 0, and a 4x4 area after it takes 64 bytes at offset 80, for a total
  // of 144. An outer empty result asks the caller for another way to capture, unlike an error.
  std::optional<vl_protocol::Result<PixelFormat, ScreenError>> capture_areas(std::span<const Area> areas,
                                                                             PixelBuffer& buffer) override {
    if (auto e = connection_error()) return err(std::move(*e));
    std::uint64_t total = 0;
    for (const auto& a : areas) {
      // Checked before the casts below, which would otherwise wrap a value too big for the 16-bit
      // fields and capture some other place.
      if (a.width == 0 || a.height == 0 || a.width > 0x7FFF || a.height > 0x7FFF || a.x < -0x8000 ||
          a.x > 0x7FFF || a.y < -0x8000 || a.y > 0x7FFF)
        return err(ScreenError::temporary("capture area out of range"));
      total += std::uint64_t{a.width} * a.height * 4;
    }
    // Areas of zero size were refused above, so this is reached with an empty list only; the
    // buffer is left as it was.
    if (total == 0) return format_;
    if (shm_) {
      auto* seg = dynamic_cast<ShmStorage*>(buffer.storage());
      // A larger segment will do here, since the areas are addressed by offset; a segment from
      // another connection will not.
      if (seg == nullptr || seg->connection() != conn_.get() || seg->size() < total) {
        // Rounds up to a whole step: 20000 bytes become 1048576, and 3000000 become 3145728.
        const std::size_t size = (total + kAreaSegmentStep - 1) / kAreaSegmentStep * kAreaSegmentStep;
        auto fresh = ShmStorage::create(conn_, size);
        if (fresh == nullptr) return std::nullopt;  // the caller grabs the whole screen instead
        seg = fresh.get();
        buffer = PixelBuffer(std::move(fresh));
      }
      // Every request first, then every reply: one round trip for all areas.
      std::vector<xcb_shm_get_image_cookie_t> cookies;
      cookies.reserve(areas.size());
      std::uint64_t offset = 0;
      for (const auto& a : areas) {
        cookies.push_back(
            xcb_shm_get_image(conn_->c, root_, static_cast<std::int16_t>(a.x), static_cast<std::int16_t>(a.y),
                              static_cast<std::uint16_t>(a.width), static_cast<std::uint16_t>(a.height), ~0u,
                              XCB_IMAGE_FORMAT_Z_PIXMAP, seg->segment(), static_cast<std::uint32_t>(offset)));
        offset += std::uint64_t{a.width} * a.height * 4;
      }
      std::optional<ScreenError> failure;
      for (auto cookie : cookies) {
        xcb_generic_error_t* e = nullptr;
        Reply<xcb_shm_get_image_reply_t> r{xcb_shm_get_image_reply(conn_->c, cookie, &e)};
        if (!r && !failure) failure = ScreenError::temporary(x_error_text("shared-memory area capture", e));
      }
      if (failure) return err(std::move(*failure));
      return format_;
    }
    // A segment left from shared-memory use is replaced by heap memory, and a heap buffer is kept
    // as long as it is large enough.
    if (buffer.size() < total || dynamic_cast<ShmStorage*>(buffer.storage()) != nullptr)
      buffer = PixelBuffer::heap(total);
    if (buffer.size() < total) return err(ScreenError::temporary("out of memory for the screen capture"));
    std::uint64_t offset = 0;
    // Each area costs a round trip here, because its reply is awaited before the next request goes
    // out.
    for (const auto& a : areas) {
      xcb_generic_error_t* e = nullptr;
      Reply<xcb_get_image_reply_t> r{xcb_get_image_reply(
          conn_->c,
          xcb_get_image(conn_->c, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, static_cast<std::int16_t>(a.x),
                        static_cast<std::int16_t>(a.y), static_cast<std::uint16_t>(a.width),
                        static_cast<std::uint16_t>(a.height), ~0u),
          &e)};
      if (!r) return err(ScreenError::temporary(x_error_text("area capture", e)));
      const std::uint64_t size = std::uint64_t{a.width} * a.height * 4;
      // The copy below reads `size` bytes from the reply, so a shorter one must be refused first.
      if (static_cast<std::uint64_t>(xcb_get_image_data_length(r.p)) < size)
        return err(ScreenError::temporary("screen capture returned a short image"));
      std::memcpy(buffer.data() + offset, xcb_get_image_data(r.p), size);
      offset += size;
    }
    return format_;
  }

  vl_protocol::Result<std::vector<MonitorInfo>, ScreenError> monitors() override {
    if (auto e = connection_error()) return err(std::move(*e));
    // Cleared before the query, so that after a failure capture_monitor refuses every index
    // instead of using old positions.
    monitors_.clear();
    if (randr_) {
      xcb_generic_error_t* e = nullptr;
      // The argument 1 asks for active monitors only.
      Reply<xcb_randr_get_monitors_reply_t> r{
          xcb_randr_get_monitors_reply(conn_->c, xcb_randr_get_monitors(conn_->c, root_, 1), &e)};
      if (!r) return err(ScreenError::temporary(x_error_text("RandR monitor query", e)));
      for (auto it = xcb_randr_get_monitors_monitors_iterator(r.p); it.rem > 0;
           xcb_randr_monitor_info_next(&it)) {
        const auto* m = it.data;
        monitors_.push_back({{}, m->primary != 0, m->x, m->y, m->width, m->height});
      }
    }
    if (monitors_.empty()) {
      // Without RandR monitors the whole root window is the one monitor.
      xcb_generic_error_t* e = nullptr;
      Reply<xcb_get_geometry_reply_t> g{
          xcb_get_geometry_reply(conn_->c, xcb_get_geometry(conn_->c, root_), &e)};
      // The root window exists as long as its screen does, so a failure here is treated as
      // permanent, unlike a failed RandR query.
      if (!g) return err(ScreenError::permanent(x_error_text("root window query", e)));
      monitors_.push_back({"screen", true, 0, 0, g->width, g->height});
    }
    return monitors_;
  }

  vl_protocol::Result<Frame, ScreenError> capture_monitor(std::size_t index, PixelBuffer reuse) override {
    // Indexes refer to the last monitors() call; before the first one the list is empty and each
    // index is refused.
    if (index >= monitors_.size()) return err(ScreenError::temporary("no such monitor"));
    const auto& m = monitors_[index];
    return capture_rect(m.x, m.y, m.width, m.height, reuse);
  }

  std::optional<vl_protocol::Result<Frame, ScreenError>> capture_area(std::int32_t x, std::int32_t y,
                                                                      std::uint32_t width,
                                                                      std::uint32_t height,
                                                                      PixelBuffer& reuse) override {
    // The caller's buffer may be moved into the returned frame, so it must not count on its
    // contents afterwards.
    return capture_rect(x, y, width, height, reuse);
  }

 private:
  std::optional<ScreenError> connection_error() const {
    if (xcb_connection_has_error(conn_->c) != 0)
      return ScreenError::permanent("the X display connection is broken");
    return std::nullopt;
  }

  // Captures one rectangle into a frame whose rows follow each other without padding. For
  // 1920x1080 the stride is 7680 and the size 8294400 bytes.
  vl_protocol::Result<Frame, ScreenError> capture_rect(std::int32_t x, std::int32_t y, std::uint32_t width,
                                                       std::uint32_t height, PixelBuffer& reuse) {
    if (auto e = connection_error()) return err(std::move(*e));
    // X coordinates and sizes are 16-bit on the wire.
    if (width == 0 || height == 0 || width > 0x7FFF || height > 0x7FFF || x < -0x8000 || x > 0x7FFF ||
        y < -0x8000 || y > 0x7FFF)
      return err(ScreenError::temporary("capture area out of range"));
    const std::uint64_t size = std::uint64_t{width} * height * 4;
    Frame f;
    f.width = width;
    f.height = height;
    f.stride = std::size_t{width} * 4;
    f.format = format_;
    if (shm_) {
      PixelBuffer buffer = std::move(reuse);
      auto* seg = dynamic_cast<ShmStorage*>(buffer.storage());
      // The size must match exactly here, unlike in capture_areas, because the buffer becomes the
      // frame's pixels and its size goes with it.
      if (seg == nullptr || seg->connection() != conn_.get() || seg->size() != size) {
        auto fresh = ShmStorage::create(conn_, size);
        if (fresh != nullptr) {
          seg = fresh.get();
          buffer = PixelBuffer(std::move(fresh));
        } else {
          // Stays off for the life of the source, so later captures go straight to xcb_get_image
          // without trying to make a segment again.
          shm_ = false;  // no shared memory with this server (remote display, limits)
          seg = nullptr;
        }
      }
      if (seg != nullptr) {
        xcb_generic_error_t* e = nullptr;
        Reply<xcb_shm_get_image_reply_t> r{xcb_shm_get_image_reply(
            conn_->c,
            xcb_shm_get_image(conn_->c, root_, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                              static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), ~0u,
                              XCB_IMAGE_FORMAT_Z_PIXMAP, seg->segment(), 0),
            &e)};
        // Shared memory stays on after a failed request, since the segment itself was attached.
        // The buffer is released with this return, so the next capture makes a new one unless it
        // is given another.
        if (!r) return err(ScreenError::temporary(x_error_text("shared-memory screen capture", e)));
        f.pixels = std::move(buffer);
        return f;
      }
    }
    xcb_generic_error_t* e = nullptr;
    Reply<xcb_get_image_reply_t> r{xcb_get_image_reply(
        conn_->c,
        xcb_get_image(conn_->c, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, static_cast<std::int16_t>(x),
                      static_cast<std::int16_t>(y), static_cast<std::uint16_t>(width),
                      static_cast<std::uint16_t>(height), ~0u),
        &e)};
    if (!r) return err(ScreenError::temporary(x_error_text("screen capture", e)));
    const auto len = static_cast<std::uint64_t>(xcb_get_image_data_length(r.p));
    if (len < size) return err(ScreenError::temporary("screen capture returned a short image"));
    // Heap memory of exactly the right size is reused; anything else, a shared segment included,
    // gives way to a new allocation.
    f.pixels = reuse.size() == size && dynamic_cast<ShmStorage*>(reuse.storage()) == nullptr
                   ? std::move(reuse)
                   : PixelBuffer::heap(size);
    if (f.pixels.size() != size) return err(ScreenError::temporary("out of memory for the screen capture"));
    std::memcpy(f.pixels.data(), xcb_get_image_data(r.p), size);
    return f;
  }

  std::shared_ptr<Connection> conn_;
  xcb_window_t root_;
  PixelFormat format_;
  bool randr_;
  bool shm_;
  std::optional<Damage> damage_;
  // Filled by monitors() and read by capture_monitor; a changed screen layout shows only after the
  // next monitors() call.
  std::vector<MonitorInfo> monitors_;
};

// Starts damage reports for the whole screen; none when the server lacks DAMAGE or XFIXES 2.
std::optional<Damage> start_damage(xcb_connection_t* c, xcb_window_t root) {
  const auto* damage_ext = xcb_get_extension_data(c, &xcb_damage_id);
  const auto* fixes_ext = xcb_get_extension_data(c, &xcb_xfixes_id);
  if (damage_ext == nullptr || damage_ext->present == 0 || fixes_ext == nullptr || fixes_ext->present == 0)
    return std::nullopt;
  // Both extensions want their version asked before use.
  Reply<xcb_xfixes_query_version_reply_t> fv{
      xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 2, 0), nullptr)};
  Reply<xcb_damage_query_version_reply_t> dv{
      xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr)};
  // Regions came with XFIXES 2, and damage is read out through a region, so an older version is of
  // no use.
  if (!fv || fv->major_version < 2 || !dv) return std::nullopt;
  Damage d;
  d.region = xcb_generate_id(c);
  d.damage = xcb_generate_id(c);
  // Created empty; take_damage has the server fill it. The checked form waits for the answer, so a
  // refusal is noticed now and not as a stray error later.
  xcb_generic_error_t* e = xcb_request_check(c, xcb_xfixes_create_region_checked(c, d.region, 0, nullptr));
  if (e != nullptr) {
    std::free(e);
    return std::nullopt;
  }
  // One notification each time damage appears after a subtract, not one per drawing.
  e = xcb_request_check(c, xcb_damage_create_checked(c, d.damage, root, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY));
  if (e != nullptr) {
    std::free(e);
    // The region already exists on the server at this point and would otherwise stay until the
    // connection closes.
    xcb_xfixes_destroy_region(c, d.region);
    return std::nullopt;
  }
  return d;
}

// The byte layout of 32-bit pixels on this screen, or none when it is something else.
std::optional<PixelFormat> pixel_format(const xcb_setup_t* setup, const xcb_screen_t* screen) {
  bool bpp32 = false;
  // Depth and storage size differ: a depth of 24 is commonly stored in 32 bits, but can also be
  // packed into 24. The captures count four bytes a pixel, so the storage size decides.
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it))
    if (it.data->depth == screen->root_depth) bpp32 = it.data->bits_per_pixel == 32;
  if (!bpp32) return std::nullopt;
  const xcb_visualtype_t* visual = nullptr;
  // Finds the root window's visual, whose masks tell where each colour sits within the pixel
  // value.
  for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem > 0 && visual == nullptr;
       xcb_depth_next(&d))
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v))
      if (v.data->visual_id == screen->root_visual) visual = v.data;
  if (visual == nullptr) return std::nullopt;
  // Masks describe the pixel as a number, and the byte order decides how it lies in memory. With
  // red at 0xFF0000, the least significant byte, blue, comes first on an LSB-first server, giving
  // BGRX; the other order gives XRGB.
  const bool lsb = setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
  if (visual->red_mask == 0xFF0000 && visual->green_mask == 0xFF00 && visual->blue_mask == 0xFF)
    return lsb ? PixelFormat::BGRX : PixelFormat::XRGB;
  if (visual->red_mask == 0xFF && visual->green_mask == 0xFF00 && visual->blue_mask == 0xFF0000)
    return lsb ? PixelFormat::RGBX : PixelFormat::XBGR;
  return std::nullopt;
}

}  // namespace

// Each early return drops the only reference to the connection and so closes it.
vl_protocol::Result<std::unique_ptr<ScreenSource>, ScreenError> open_screen(const std::string& display,
                                                                            ScreenOptions options) {
  auto conn = std::make_shared<Connection>();
  int screen_num = 0;
  conn->c = xcb_connect(display.empty() ? nullptr : display.c_str(), &screen_num);
  if (xcb_connection_has_error(conn->c) != 0) return err(ScreenError::permanent("cannot open the X display"));
  const xcb_setup_t* setup = xcb_get_setup(conn->c);
  auto it = xcb_setup_roots_iterator(setup);
  // The screen number comes from the display name: ":0.1" gives 1, so one step is taken from the
  // first screen.
  for (int i = 0; i < screen_num && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) return err(ScreenError::permanent("the X display has no such screen"));
  const xcb_screen_t* screen = it.data;
  const auto format = pixel_format(setup, screen);
  if (!format) return err(ScreenError::permanent("unsupported pixel layout of the X display"));

  bool randr = false;
  if (const auto* ext = xcb_get_extension_data(conn->c, &xcb_randr_id); ext != nullptr && ext->present != 0) {
    Reply<xcb_randr_query_version_reply_t> v{
        xcb_randr_query_version_reply(conn->c, xcb_randr_query_version(conn->c, 1, 5), nullptr)};
    // The monitor request came with RandR 1.5: 1.6 and 2.0 pass, 1.4 does not, and the root window
    // then counts as one monitor.
    randr = v && (v->major_version > 1 || (v->major_version == 1 && v->minor_version >= 5));
  }
  bool shm = false;
  if (options.shared_memory) {
    if (const auto* ext = xcb_get_extension_data(conn->c, &xcb_shm_id); ext != nullptr && ext->present != 0) {
      Reply<xcb_shm_query_version_reply_t> v{
          xcb_shm_query_version_reply(conn->c, xcb_shm_query_version(conn->c), nullptr)};
      // An answer shows only that the server knows the extension. Whether it can attach our memory
      // turns out at the first capture.
      shm = static_cast<bool>(v);
    }
  }
  const auto damage = options.damage ? start_damage(conn->c, screen->root) : std::nullopt;
  return std::unique_ptr<ScreenSource>(
      std::make_unique<X11Source>(std::move(conn), screen->root, *format, randr, shm, damage));
}

}  // namespace vl_agent::platform::x11
