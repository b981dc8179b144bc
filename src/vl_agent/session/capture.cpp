#include "vl_agent/session/capture.hpp"

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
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

asio::awaitable<void> run(CaptureDeps d) {
  CaptureCtl& ctl = *d.ctl;
  CaptureClock& clock = *d.clock;
  TileDiffer differ(d.encoder);
  std::unique_ptr<platform::ScreenSource> source;

  std::uint64_t frames_sent = 0;
  Shape last;
  auto deadline = clock.now();
  std::uint32_t unchanged = 0;
  bool secure_reported = false;
  std::optional<CaptureClock::time_point> last_fallback;
  // The image the differ holds and when the last full pass was: damage may stand in for a
  // full pass only against a known image and for a while.
  std::optional<ImageShape> held;
  std::optional<CaptureClock::time_point> last_full;

  auto report_secure = [&](bool active) {
    secure_reported = active;
    if (d.secure_desktop) d.secure_desktop(active);
    d.send(SecureDesktopStatus{active});
  };

  for (;;) {
    if (d.stopped()) co_return;
    try {
      co_await clock.wait_until(deadline);
    } catch (const std::exception&) {
      co_return;  // cancelled: the session is ending
    }
    if (d.stopped()) co_return;

    const auto now = clock.now();
    const std::uint64_t acked = ctl.acked_frame.load();
    const bool window_full = frames_sent > acked && frames_sent - acked >= kMaxUnacked;
    if (window_full || (d.congested && d.congested())) {
      deadline = now + kAckPoll;
      continue;
    }
    std::uint32_t interval = ctl.interval_ms.load();
    if (unchanged >= kIdlePasses) interval = std::max(interval, kIdleIntervalMs);
    deadline = std::max(deadline + std::chrono::milliseconds(interval), now);

    // Grab, reusing the frame before the previous one.
    platform::PixelBuffer spare = differ.take_spare();
    platform::PixelBuffer scratch = differ.take_scratch();
    const std::int32_t index = ctl.monitor_index.load();
    const bool hint =
        held && last_full && now - *last_full < kFullPassEvery && !secure_reported && !ctl.force_full.load();
    const ImageShape* expect = hint ? &*held : nullptr;
    auto grab_job = [&]() -> vl_protocol::Result<Grab, ScreenError> {
      if (!source) {
        auto opened = d.open_source();
        if (!opened) return vl_protocol::err(std::move(opened).error());
        source = std::move(*opened);
      }
      auto g = grab_damaged(*source, index, std::move(spare), std::move(scratch), expect);
      if (!g && g.error().permanent_error()) source.reset();  // open it anew next pass
      return g;
    };
    auto grabbed = co_await on_pool(d.blocking, grab_job);
    // Until a diff succeeds the differ's image is not known to be current: a grab that failed
    // after taking the damage report would otherwise lose what it listed.
    held.reset();
    if (!grabbed) continue;
    auto& result = *grabbed;

    bool fallback_pass = false;
    std::optional<Grab> image;
    if (result) {
      image = std::move(*result);
    } else {
      const auto at = clock.now();
      const bool refresh = !last_fallback || at - *last_fallback > kFallbackRefresh;
      if (refresh) last_fallback = at;
      auto fallback_job = [&] { return d.fallback(ctl, refresh); };
      auto fb = co_await on_pool(d.blocking, fallback_job);
      if (fb && *fb) {
        if (!secure_reported) report_secure(true);
        image = from_fallback(std::move(**fb));
        fallback_pass = true;
      }
    }
    ctl.secure_active.store(fallback_pass);
    if (!image) {
      if (!secure_reported) report_secure(true);
      continue;
    }

    bool force = ctl.force_full.exchange(false);
    if (!fallback_pass && secure_reported) {
      report_secure(false);
      force = true;
    }

    Grab& g = *image;
    if (!g.partial) last_full = now;
    // Every pass: a monitor that moved without changing size still moves the input mapping.
    ctl.set_desktop_rect({g.origin_x, g.origin_y, g.width, g.height});
    if (!last.matches(g)) {
      last = {g.width, g.height, g.monitor_index, g.monitor_count, g.monitors};
      d.send(ScreenInfo{g.width, g.height, static_cast<std::uint32_t>(g.monitor_index), g.monitor_count,
                        g.monitors});
      force = true;
    }

    differ.quality = ctl.quality.load();
    auto diff_job = [&] {
      if (g.partial) return differ.diff_areas(g.areas, std::move(g.pixels), std::move(g.unused), force);
      differ.keep_scratch(std::move(g.unused));
      return differ.diff(g.width, g.height, g.stride, g.format, std::move(g.pixels), force);
    };
    std::optional<vl_protocol::Result<std::vector<Tile>>> tiles;
    if (g.partial && g.areas.empty() && !force && !differ.owes_tiles()) {
      // Nothing drawn: nothing to compare, so no pool thread is woken for it.
      tiles.emplace(differ.diff_areas(g.areas, std::move(g.pixels), std::move(g.unused), false));
    } else {
      tiles = co_await on_pool(d.blocking, diff_job);
    }
    if (!tiles || !*tiles) co_return;  // no way to diff: the session goes on without screen
    if (!fallback_pass) held = shape_of(g);
    auto& list = tiles->value();
    if (!list.empty()) {
      unchanged = 0;
      ++frames_sent;
      ctl.sent_frame.store(frames_sent);
      // Writing and sealing a frame takes about 0.5 ms of CPU at 0.5 MB and 2 ms at 2 MB
      // (frame_bench, BM_FrameSealer): too long for the engine task, so the pool does it.
      auto send_job = [&] {
        d.send(ScreenFrame{frames_sent, std::move(list)});
        return true;
      };
      co_await on_pool(d.blocking, send_job);
    } else {
      if (unchanged < std::numeric_limits<std::uint32_t>::max()) ++unchanged;
      ctl.raise_acked(frames_sent);
    }
  }
}

}  // namespace vl_agent::capture
