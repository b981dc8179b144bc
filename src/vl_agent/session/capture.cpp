#include "vl_agent/session/capture.hpp"

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <exception>
#include <limits>
#include <utility>

#include "vl_agent/session/capture_grab.hpp"

namespace vl_agent::capture {
namespace {

namespace asio = boost::asio;
using platform::ScreenError;
using vl_protocol::messages::MonitorRect;
using vl_protocol::messages::ScreenFrame;
using vl_protocol::messages::ScreenInfo;
using vl_protocol::messages::SecureDesktopStatus;
using vl_protocol::messages::Tile;

class SteadyClock final : public CaptureClock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  asio::awaitable<void> wait_until(time_point when) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, when);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

// Runs `job` on the blocking pool and comes back; none when the job ended abnormally.
// The job cannot be interrupted, so the task's cancellation is not passed on to it: a
// cancelled pool coroutine throws on its way back after the job, on a pool thread, where
// nothing catches it and the process ends. The task sees its cancellation at its next wait.
template <class F>
asio::awaitable<std::optional<std::invoke_result_t<F&>>> on_pool(asio::any_io_executor pool, F& job) {
  // Wrapped in optional: a co_spawn result must be default-constructible.
  using R = std::optional<std::invoke_result_t<F&>>;
  try {
    co_return co_await asio::co_spawn(
        pool, [&job]() -> asio::awaitable<R> { co_return R(job()); },
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

// What the technician was last told about the captured area.
struct Shape {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t index = -1;
  std::uint32_t count = 0;
  std::vector<MonitorRect> monitors;

  bool matches(const Grab& g) const {
    return width == g.width && height == g.height && index == g.monitor_index && count == g.monitor_count &&
           monitors == g.monitors;
  }
};

Grab from_fallback(FallbackImage&& image) {
  Grab g;
  const std::size_t size = std::size_t{image.width} * image.height * 4;
  g.pixels = platform::PixelBuffer::heap(size);
  if (g.pixels.size() == size && image.rgba.size() >= size)
    std::memcpy(g.pixels.data(), image.rgba.data(), size);
  g.width = image.width;
  g.height = image.height;
  g.stride = std::size_t{image.width} * 4;
  g.format = platform::PixelFormat::RGBX;
  g.monitor_count = 1;
  return g;
}

}  // namespace

std::shared_ptr<CaptureClock> steady_capture_clock() {
  return std::make_shared<SteadyClock>();
}

std::optional<FallbackImage> fallback_grab(CaptureCtl& ctl, bool refresh) {
  (void)refresh;
  auto lock = ctl.lock_fallback();
  lock.active() = false;
  return std::nullopt;
}

namespace {

// One session's capture: the state that passes share, and the steps of a pass.
class CaptureLoop {
 public:
  explicit CaptureLoop(CaptureDeps deps)
      : d_(std::move(deps)), ctl_(*d_.ctl), clock_(*d_.clock), differ_(d_.encoder), deadline_(clock_.now()) {}

  asio::awaitable<void> run() {
    for (;;) {
      if (!co_await wait_turn()) co_return;
      const auto now = clock_.now();
      if (hold_back(now)) continue;
      schedule_next(now);
      auto grabbed = co_await grab();
      if (!grabbed) continue;
      auto image = co_await image_of(std::move(*grabbed));
      ctl_.secure_active.store(image && image->fallback);
      if (!image) {
        if (!secure_reported_) report_secure(true);
        continue;
      }
      if (!co_await send_changes(*image)) co_return;
    }
  }

 private:
  // A grabbed image, or the secure desktop's image standing in for one.
  struct Image {
    Grab grab;
    bool fallback = false;
  };

  // Waits for the next pass; false when the session is ending.
  asio::awaitable<bool> wait_turn() {
    if (d_.stopped()) co_return false;
    try {
      co_await clock_.wait_until(deadline_);
    } catch (const std::exception&) {
      co_return false;  // cancelled: the session is ending
    }
    co_return !d_.stopped();
  }

  // The acknowledgement window is full or the hub is not reading: look again shortly.
  bool hold_back(CaptureClock::time_point now) {
    const std::uint64_t acked = ctl_.acked_frame.load();
    const bool window_full = frames_sent_ > acked && frames_sent_ - acked >= kMaxUnacked;
    if (!window_full && !(d_.congested && d_.congested())) return false;
    deadline_ = now + kAckPoll;
    return true;
  }

  // The technician's pace, slower while the screen stays unchanged.
  void schedule_next(CaptureClock::time_point now) {
    std::uint32_t interval = ctl_.interval_ms.load();
    if (unchanged_ >= kIdlePasses) interval = std::max(interval, kIdleIntervalMs);
    pace_ = std::chrono::milliseconds(interval);
    deadline_ = std::max(deadline_ + pace_, now);
  }

  // Grabs on the pool, reusing the frame before the previous one; none when the job failed.
  asio::awaitable<std::optional<vl_protocol::Result<Grab, ScreenError>>> grab() {
    platform::PixelBuffer spare = differ_.take_spare();
    platform::PixelBuffer scratch = differ_.take_scratch();
    const std::int32_t index = ctl_.monitor_index.load();
    const bool hint = held_ && !secure_reported_ && !ctl_.force_full.load();
    const ImageShape* expect = hint ? &*held_ : nullptr;
    std::vector<platform::Area> band;
    if (expect) {
      band = check_band(expect->width, expect->height, check_row_, pace_);
      check_row_ = after_band(band);
    }
    auto grab_job = [&]() -> vl_protocol::Result<Grab, ScreenError> {
      if (!source_) {
        auto opened = d_.open_source();
        if (!opened) return vl_protocol::err(std::move(opened).error());
        source_ = std::move(*opened);
      }
      auto g = grab_damaged(*source_, index, std::move(spare), std::move(scratch), expect, band);
      if (!g && g.error().permanent_error()) source_.reset();  // open it anew next pass
      return g;
    };
    auto grabbed = co_await on_pool(d_.blocking, grab_job);
    // Until a diff succeeds the differ's image is not known to be current: a grab that failed
    // after taking the damage report would otherwise lose what it listed.
    held_.reset();
    co_return grabbed;
  }

  // The grab's image, or else the secure desktop's; none when neither has one.
  asio::awaitable<std::optional<Image>> image_of(vl_protocol::Result<Grab, ScreenError> grabbed) {
    if (grabbed) co_return Image{std::move(*grabbed), false};
    const auto at = clock_.now();
    const bool refresh = !last_fallback_ || at - *last_fallback_ > kFallbackRefresh;
    if (refresh) last_fallback_ = at;
    auto fallback_job = [&] { return d_.fallback(ctl_, refresh); };
    auto fb = co_await on_pool(d_.blocking, fallback_job);
    if (!fb || !*fb) co_return std::nullopt;
    if (!secure_reported_) report_secure(true);
    co_return Image{from_fallback(std::move(**fb)), true};
  }

  // Tells the technician what changed in `image`; false when no diff can run.
  asio::awaitable<bool> send_changes(Image& image) {
    bool force = ctl_.force_full.exchange(false);
    if (!image.fallback && secure_reported_) {
      report_secure(false);
      force = true;
    }
    Grab& g = image.grab;
    // Every pass: a monitor that moved without changing size still moves the input mapping.
    ctl_.set_desktop_rect({g.origin_x, g.origin_y, g.width, g.height});
    if (announce_shape(g)) force = true;
    auto sent = co_await diff_and_send(g, force);
    if (!sent || !*sent) co_return false;  // no way to diff: the session goes on without screen
    if (!image.fallback) held_ = shape_of(g);
    co_return true;
  }

  // Sends ScreenInfo when the captured area changed; true when it did.
  bool announce_shape(const Grab& g) {
    if (last_.matches(g)) return false;
    last_ = {g.width, g.height, g.monitor_index, g.monitor_count, g.monitors};
    d_.send(ScreenInfo{g.width, g.height, static_cast<std::uint32_t>(g.monitor_index), g.monitor_count,
                       g.monitors});
    return true;
  }

  // Diffs `g` and sends what changed, in one job on the pool: the frame goes out from the
  // thread that encoded it. None when the job failed, an error when no diff can run.
  asio::awaitable<std::optional<vl_protocol::Result<void>>> diff_and_send(Grab& g, bool force) {
    differ_.quality = ctl_.quality.load();
    auto diff_job = [&]() -> vl_protocol::Result<void> {
      if (!g.partial) differ_.keep_scratch(std::move(g.unused));
      auto tiles = g.partial
                       ? differ_.diff_areas(g.areas, std::move(g.pixels), std::move(g.unused), force)
                       : differ_.diff(g.width, g.height, g.stride, g.format, std::move(g.pixels), force);
      if (!tiles) return vl_protocol::err(std::move(tiles).error());
      drop_unused_buffer(g.partial);
      send_tiles(std::move(*tiles));
      return {};
    };
    co_return co_await on_pool(d_.blocking, diff_job);
  }

  // Whole grabs go through the spare image, damage passes through the area buffer: after a
  // run of passes of one kind the other kind's buffer goes back, and is made again when that
  // kind comes back. A run, not every pass: remaking 8 MB each time cost more than the rest.
  void drop_unused_buffer(bool partial) {
    if (partial != run_partial_) {
      run_partial_ = partial;
      run_length_ = 0;
    }
    if (++run_length_ != kUnusedBufferPasses) return;
    if (partial)
      differ_.drop_spare();
    else
      differ_.drop_scratch();
  }

  // Sends the tiles as the next frame, or counts a pass without changes. Writing and sealing
  // a frame takes about 0.5 ms of CPU at 0.5 MB and 2 ms at 2 MB (frame_bench,
  // BM_FrameSealer): too long for the engine task, so it runs in the diff's job.
  void send_tiles(std::vector<Tile> list) {
    if (list.empty()) {
      if (unchanged_ < std::numeric_limits<std::uint32_t>::max()) ++unchanged_;
      ctl_.raise_acked(frames_sent_);
      // The screen went still after frames: what they left free on the heap goes back.
      if (unchanged_ == kIdlePasses && frames_sent_ > settled_at_) {
        settled_at_ = frames_sent_;
        differ_.drop_recycled();
        if (d_.release_heap && d_.blocking) asio::post(d_.blocking, d_.release_heap);
      }
      return;
    }
    unchanged_ = 0;
    ++frames_sent_;
    ctl_.sent_frame.store(frames_sent_);
    vl_protocol::messages::SessionMsg msg(ScreenFrame{frames_sent_, std::move(list)});
    d_.send(msg);
    // Sealed and queued: the tiles' buffers serve the next frame.
    if (auto* frame = msg.get_if<ScreenFrame>()) differ_.recycle(std::move(frame->tiles));
  }

  void report_secure(bool active) {
    secure_reported_ = active;
    if (d_.secure_desktop) d_.secure_desktop(active);
    d_.send(SecureDesktopStatus{active});
  }

  CaptureDeps d_;
  CaptureCtl& ctl_;
  CaptureClock& clock_;
  TileDiffer differ_;
  std::unique_ptr<platform::ScreenSource> source_;
  std::uint64_t frames_sent_ = 0;
  Shape last_;
  CaptureClock::time_point deadline_;
  std::uint32_t unchanged_ = 0;
  bool secure_reported_ = false;
  std::optional<CaptureClock::time_point> last_fallback_;
  // The image the differ holds: damage may stand in for a full pass only against it.
  std::optional<ImageShape> held_;
  // The pace of the current pass, and the tile row where the next check band starts.
  std::chrono::milliseconds pace_{0};
  std::uint32_t check_row_ = 0;
  // The kind of the last diffs (damage pass or whole grab) and how many in a row.
  bool run_partial_ = false;
  std::uint32_t run_length_ = 0;
  // frames_sent_ when the heap was last released.
  std::uint64_t settled_at_ = 0;
};

}  // namespace

asio::awaitable<void> run(CaptureDeps d) {
  CaptureLoop loop(std::move(d));
  co_await loop.run();
}

}  // namespace vl_agent::capture
