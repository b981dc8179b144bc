// Screen capture on a 1920x1080 Xvfb display, all in one run (build Release):
//  - an unchanged pass (grab + compare) costs at most 1.5 times a bare MIT-SHM grab plus a
//    memcmp of two frames;
//  - a full 510-tile frame at quality 70 encodes in at most 8 ms on four threads;
//  - a still screen at the default pace costs under 2% of one core, and one changed tile
//    reaches a sealed frame within 10 ms of its pass starting.
// The last benchmark prints each goal with its measured figure.
#include <benchmark/benchmark.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "support/xvfb.hpp"
#include "vl_agent/platform/x11/screen.hpp"
#include "vl_agent/session/capture.hpp"
#include "vl_agent/session/capture_grab.hpp"
#include "vl_protocol/crypto.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using vl_agent::capture::CaptureCtl;
using vl_agent::capture::TileDiffer;
using vl_agent::platform::PixelBuffer;
using vl_agent::platform::PixelFormat;

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;

// Mean nanoseconds per iteration of each measured path, for the closing goal report.
std::atomic<double> g_bare_ns{0}, g_pass_ns{0}, g_encode_ns{0}, g_still_cpu{0}, g_latency_max_ms{0},
    g_latency_median_ms{0};

vl_test::Xvfb& display() {
  static std::unique_ptr<vl_test::Xvfb> xvfb = [] {
    std::string error;
    auto x = vl_test::Xvfb::start({kWidth, kHeight, 24}, &error);
    if (!x) {
      std::fprintf(stderr, "cannot start Xvfb: %s\n", error.c_str());
      std::exit(1);
    }
    return x;
  }();
  return *xvfb;
}

// Paints a rectangle of the root window and waits for the server to have done it.
void paint(std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h, std::uint32_t rgb) {
  xcb_connection_t* c = xcb_connect(display().display().c_str(), nullptr);
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_gcontext_t gc = xcb_generate_id(c);
  const std::uint32_t values[] = {rgb};
  xcb_create_gc(c, gc, screen->root, XCB_GC_FOREGROUND, values);
  const xcb_rectangle_t rect{x, y, w, h};
  xcb_poly_fill_rectangle(c, screen->root, gc, 1, &rect);
  xcb_free_gc(c, gc);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  xcb_disconnect(c);
}

// A desktop-like picture: flat panels, a gradient and rows of "text".
void paint_desktop() {
  paint(0, 0, kWidth, kHeight, 0x2E3440);
  for (int i = 0; i < 32; ++i)
    paint(0, static_cast<std::int16_t>(i * 8), kWidth, 8, 0x101820u + std::uint32_t(i) * 0x030303u);
  paint(200, 300, 1400, 700, 0xFAFAFA);
  for (int row = 0; row < 40; ++row)
    for (int word = 0; word < 30; ++word)
      paint(static_cast<std::int16_t>(220 + word * 45), static_cast<std::int16_t>(320 + row * 16),
            static_cast<std::uint16_t>(10 + (row * 7 + word * 13) % 30), 9,
            (row + word) % 5 == 0 ? 0x1060C0 : 0x202020);
}

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Baseline: one MIT-SHM grab of the whole screen into a reused segment, and a memcmp of it
// against the previous frame.
void BM_BareShmGrabAndMemcmp(benchmark::State& state) {
  paint_desktop();
  xcb_connection_t* c = xcb_connect(display().display().c_str(), nullptr);
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const std::size_t size = std::size_t{kWidth} * kHeight * 4;
  const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  auto* addr = static_cast<std::uint8_t*>(shmat(id, nullptr, 0));
  const xcb_shm_seg_t seg = xcb_generate_id(c);
  std::free(xcb_request_check(c, xcb_shm_attach_checked(c, seg, static_cast<std::uint32_t>(id), 0)));
  shmctl(id, IPC_RMID, nullptr);
  std::vector<std::uint8_t> previous(size);
  std::free(xcb_shm_get_image_reply(
      c, xcb_shm_get_image(c, screen->root, 0, 0, kWidth, kHeight, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, seg, 0),
      nullptr));
  std::memcpy(previous.data(), addr, size);
  for (auto _ : state) {
    std::free(xcb_shm_get_image_reply(
        c, xcb_shm_get_image(c, screen->root, 0, 0, kWidth, kHeight, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, seg, 0),
        nullptr));
    benchmark::DoNotOptimize(std::memcmp(addr, previous.data(), size));
  }
  xcb_shm_detach(c, seg);
  shmdt(addr);
  xcb_disconnect(c);
  state.counters["ms"] = benchmark::Counter(double(state.iterations()),
                                            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Our unchanged pass: grab into the spare buffer and diff against the previous frame.
void BM_UnchangedPass(benchmark::State& state) {
  paint_desktop();
  auto source = vl_agent::platform::x11::open_screen(display().display());
  if (!source) std::abort();
  TileDiffer differ;
  for (int i = 0; i < 3; ++i) {  // fill the pool: previous frame and spare buffer
    auto g = vl_agent::capture::grab(**source, 0, differ.take_spare());
    if (!g) std::abort();
    (void)differ.diff(g->width, g->height, g->stride, g->format, std::move(g->pixels), false);
  }
  for (auto _ : state) {
    auto g = vl_agent::capture::grab(**source, 0, differ.take_spare());
    auto tiles = differ.diff(g->width, g->height, g->stride, g->format, std::move(g->pixels), false);
    if (!tiles || !tiles->empty()) std::abort();
  }
}

// A full frame of 510 tiles at quality 70 on four encoding threads.
void BM_FullFrameEncode(benchmark::State& state) {
  paint_desktop();
  auto source = vl_agent::platform::x11::open_screen(display().display());
  if (!source) std::abort();
  auto g = vl_agent::capture::grab(**source, 0, PixelBuffer{});
  if (!g) std::abort();
  std::vector<std::uint8_t> image(g->pixels.data(), g->pixels.data() + g->pixels.size());
  TileDiffer differ(vl_agent::capture::make_jpeg_encoder, static_cast<std::size_t>(state.range(0)));
  differ.quality = 70;
  std::size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    PixelBuffer buffer = differ.take_spare();
    if (buffer.size() != image.size()) buffer = PixelBuffer::heap(image.size());
    std::memcpy(buffer.data(), image.data(), image.size());
    state.ResumeTiming();
    auto tiles = differ.diff(kWidth, kHeight, g->stride, g->format, std::move(buffer), true);
    if (!tiles || tiles->size() != 510) std::abort();
    bytes = 0;
    for (const auto& t : *tiles) bytes += t.jpeg.size();
  }
  state.counters["frame_kB"] = double(bytes) / 1024.0;
}

// The capture task at the default pace on a still screen, and one changed tile at a time,
// sealed with the session cipher as the engine does.
void BM_LiveCapture(benchmark::State& state) {
  paint_desktop();
  auto ctl = std::make_shared<CaptureCtl>();
  vl_protocol::crypto::Key key{};
  key.fill(0x42);
  vl_protocol::crypto::SessionCipher cipher(key, {1, 2, 3}, vl_protocol::crypto::Role::Agent);
  std::mutex mutex;
  std::condition_variable cv;
  std::size_t frames = 0;
  std::chrono::steady_clock::time_point pass_start, sealed_at;
  std::atomic<bool> stop{false};

  struct Timed final : vl_agent::platform::ScreenSource {
    std::unique_ptr<vl_agent::platform::ScreenSource> inner;
    std::function<void()> on_grab;
    vl_protocol::Result<std::vector<vl_agent::platform::MonitorInfo>, vl_agent::platform::ScreenError>
    monitors() override {
      on_grab();
      return inner->monitors();
    }
    vl_protocol::Result<vl_agent::platform::Frame, vl_agent::platform::ScreenError> capture_monitor(
        std::size_t i, PixelBuffer b) override {
      return inner->capture_monitor(i, std::move(b));
    }
  };

  vl_agent::capture::CaptureDeps d;
  d.ctl = ctl;
  d.send = [&](const vl_protocol::messages::SessionMsg& m) {
    auto sealed = cipher.seal_to_bytes(m);
    benchmark::DoNotOptimize(sealed);
    if (const auto* f = m.get_if<vl_protocol::messages::ScreenFrame>()) {
      ctl->frame_acked(f->frame_no);
      std::lock_guard lock(mutex);
      sealed_at = std::chrono::steady_clock::now();
      ++frames;
      cv.notify_all();
    }
  };
  d.secure_desktop = [](bool) {};
  d.stopped = [&] { return stop.load(); };
  asio::thread_pool pool(2);
  d.blocking = pool.get_executor();
  d.open_source = [&]() -> vl_protocol::Result<std::unique_ptr<vl_agent::platform::ScreenSource>,
                                               vl_agent::platform::ScreenError> {
    auto s = vl_agent::platform::x11::open_screen(display().display());
    if (!s) return vl_protocol::err(std::move(s).error());
    auto t = std::make_unique<Timed>();
    t->inner = std::move(*s);
    t->on_grab = [&] {
      std::lock_guard lock(mutex);
      pass_start = std::chrono::steady_clock::now();
    };
    return std::unique_ptr<vl_agent::platform::ScreenSource>(std::move(t));
  };
  asio::io_context ioc;
  asio::co_spawn(ioc, vl_agent::capture::run(std::move(d)), asio::detached);
  std::thread io([&] { ioc.run(); });

  auto wait_frames = [&](std::size_t n) {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, 10s, [&] { return frames >= n; });
  };
  wait_frames(1);
  std::vector<double> latencies;
  double cpu_share = 0;
  for (auto _ : state) {
    // Still screen: let the pace settle to its idle rate, then measure CPU over 3 s.
    std::this_thread::sleep_for(3s);
    const double cpu0 = process_cpu_seconds();
    const auto wall0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(3s);
    cpu_share = (process_cpu_seconds() - cpu0) /
                std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    // One changed tile at a time.
    for (int i = 0; i < 20; ++i) {
      std::size_t before;
      {
        std::lock_guard lock(mutex);
        before = frames;
      }
      paint(static_cast<std::int16_t>(1000 + i), 700, 1, 1, 0xFF00FFu ^ std::uint32_t(i));
      wait_frames(before + 1);
      std::lock_guard lock(mutex);
      latencies.push_back(std::chrono::duration<double, std::milli>(sealed_at - pass_start).count());
    }
  }
  stop.store(true);
  ioc.stop();
  io.join();
  pool.join();
  std::sort(latencies.begin(), latencies.end());
  g_still_cpu = cpu_share * 100;
  g_latency_max_ms = latencies.empty() ? 0 : latencies.back();
  g_latency_median_ms = latencies.empty() ? 0 : latencies[latencies.size() / 2];
  state.counters["still_cpu_pct"] = cpu_share * 100;
  state.counters["tile_latency_max_ms"] = g_latency_max_ms.load();
  state.counters["tile_latency_median_ms"] = g_latency_median_ms.load();
}

// Mean time per iteration measured by Google Benchmark, kept for the goal report.
class GoalReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      const double ns = r.GetAdjustedRealTime() * (r.time_unit == benchmark::kMillisecond   ? 1e6
                                                   : r.time_unit == benchmark::kMicrosecond ? 1e3
                                                                                            : 1.0);
      const std::string name = r.benchmark_name();
      if (name.starts_with("BM_BareShmGrabAndMemcmp")) g_bare_ns = ns;
      if (name.starts_with("BM_UnchangedPass")) g_pass_ns = ns;
      if (name.starts_with("BM_FullFrameEncode/4")) g_encode_ns = ns;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

BENCHMARK(BM_BareShmGrabAndMemcmp)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UnchangedPass)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FullFrameEncode)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LiveCapture)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  GoalReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double ratio = g_bare_ns > 0 ? g_pass_ns / g_bare_ns : 0;
  std::printf("goal unchanged pass <= 1.5 x bare grab+memcmp: %.2f ms vs %.2f ms = %.2fx %s\n",
              g_pass_ns / 1e6, g_bare_ns / 1e6, ratio, ratio <= 1.5 ? "met" : "MISSED");
  std::printf("goal full 510-tile frame, q70, 4 threads <= 8 ms: %.2f ms %s\n", g_encode_ns / 1e6,
              g_encode_ns / 1e6 <= 8 ? "met" : "MISSED");
  std::printf("goal still screen < 2%% of one core: %.2f%% %s\n", g_still_cpu.load(),
              g_still_cpu < 2 ? "met" : "MISSED");
  std::printf("goal one tile sealed within 10 ms of its pass: max %.2f ms, median %.2f ms %s\n",
              g_latency_max_ms.load(), g_latency_median_ms.load(), g_latency_max_ms <= 10 ? "met" : "MISSED");
  benchmark::Shutdown();
  return 0;
}
