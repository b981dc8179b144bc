// The capture loop against a real X server: Xvfb, RandR monitors, MIT-SHM.
#include <gtest/gtest.h>
#include <turbojpeg.h>
#include <xcb/xcb.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <span>
#include <thread>

#include "support/test_card.hpp"
#include "support/xvfb.hpp"
#include "vl_agent/platform/x11/screen.hpp"
#include "vl_agent/session/capture.hpp"

namespace vl_agent::capture {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using vl_protocol::messages::MonitorRect;
using vl_protocol::messages::ScreenFrame;
using vl_protocol::messages::ScreenInfo;
using vl_protocol::messages::SessionMsg;
using vl_protocol::messages::Tile;

// Generous bound so a broken loop fails instead of hanging; no timing is asserted.
constexpr auto kPatience = 30s;

// Decodes a tile to RGB; empty when it is not a JPEG of the tile's size.
std::vector<std::uint8_t> decode(const Tile& t) {
  tjhandle h = tjInitDecompress();
  int w = 0, ht = 0, sub = 0, cs = 0;
  std::vector<std::uint8_t> rgb;
  // The header is checked before any pixel is decoded, so the buffer is sized from dimensions
  // already known to match the tile.
  if (tjDecompressHeader3(h, t.jpeg.data(), t.jpeg.size(), &w, &ht, &sub, &cs) == 0 && w == int(t.w) &&
      ht == int(t.h)) {
    rgb.resize(std::size_t(w) * ht * 3);
    // Pitch 0 means tightly packed rows, so pixel (x, y) starts at byte (y * w + x) * 3, which the
    // pixel checks below rely on. A failed decode clears the buffer, giving callers the same empty
    // result as a bad header.
    if (tjDecompress2(h, t.jpeg.data(), t.jpeg.size(), rgb.data(), w, 0, ht, TJPF_RGB, 0) != 0) rgb.clear();
  }
  tjDestroy(h);
  return rgb;
}

// Counts grabs of a real source so that the test can wait for passes.
class CountingSource final : public platform::ScreenSource {
 public:
  CountingSource(std::unique_ptr<platform::ScreenSource> inner, std::function<void()> on_grab)
      : inner_(std::move(inner)), on_grab_(std::move(on_grab)) {}
  vl_protocol::Result<std::vector<platform::MonitorInfo>, platform::ScreenError> monitors() override {
    // Only monitor queries are counted, before the inner source answers, so a failing query counts
    // too. The other overrides forward without counting.
    on_grab_();
    return inner_->monitors();
  }
  vl_protocol::Result<platform::Frame, platform::ScreenError> capture_monitor(
      std::size_t i, platform::PixelBuffer b) override {
    return inner_->capture_monitor(i, std::move(b));
  }
  std::optional<vl_protocol::Result<platform::Frame, platform::ScreenError>> capture_area(
      std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, platform::PixelBuffer& b) override {
    return inner_->capture_area(x, y, w, h, b);
  }
  std::optional<std::vector<platform::Area>> take_damage() override { return inner_->take_damage(); }
  std::optional<vl_protocol::Result<platform::PixelFormat, platform::ScreenError>> capture_areas(
      std::span<const platform::Area> areas, platform::PixelBuffer& b) override {
    return inner_->capture_areas(areas, b);
  }

 private:
  std::unique_ptr<platform::ScreenSource> inner_;
  std::function<void()> on_grab_;
};

// The capture task on its own io thread against an Xvfb display, recording what it sends.
class LiveCapture {
 public:
  // The callbacks capture `this` and run on the io thread or the pool, so the object must stay in
  // place until the destructor has joined both.
  LiveCapture(const std::string& display, std::shared_ptr<CaptureCtl> ctl) : ctl_(std::move(ctl)) {
    CaptureDeps d;
    d.ctl = ctl_;
    d.send = [this](const SessionMsg& m) {
      std::lock_guard lock(mutex_);
      sent_.push_back(m);
      // Each frame is acknowledged as soon as it is recorded, so the loop is not left waiting for
      // a viewer that does not exist here. This runs with mutex_ held.
      if (const auto* f = m.get_if<ScreenFrame>()) ctl_->frame_acked(f->frame_no);
      cv_.notify_all();
    };
    d.secure_desktop = [](bool) {};
    d.stopped = [this] { return stop_.load(); };
    d.blocking = pool_.get_executor();
    d.open_source =
        [this,
         display]() -> vl_protocol::Result<std::unique_ptr<platform::ScreenSource>, platform::ScreenError> {
      // `display` is captured by value because the constructor's reference argument may be gone by
      // the time the loop opens its source.
      auto s = platform::x11::open_screen(display);
      if (!s) return vl_protocol::err(std::move(s).error());
      return std::unique_ptr<platform::ScreenSource>(std::make_unique<CountingSource>(std::move(*s), [this] {
        std::lock_guard lock(mutex_);
        ++grabs_;
        cv_.notify_all();
      }));
    };
    // The completion handler ignores the exception pointer: a coroutine that throws sets ended_
    // just like one that returns, so the destructor's wait finishes either way.
    asio::co_spawn(ioc_, run(std::move(d)),
                   asio::bind_cancellation_slot(stop_signal_.slot(), [this](std::exception_ptr) {
                     std::lock_guard lock(mutex_);
                     ended_ = true;
                     cv_.notify_all();
                   }));
    // Started after co_spawn, which gives the context its first work; run() on a context without
    // work would return at once.
    thread_ = std::thread([this] { ioc_.run(); });
  }
  // The order matters: ask the loop to stop, wait for it to end, then stop the context and join
  // both the io thread and the pool. The members are destroyed only after this body, so late
  // callbacks still find them alive.
  ~LiveCapture() {
    stop_.store(true);
    // Posted rather than emitted here because a cancellation signal is not thread-safe and its
    // slot is used by the coroutine on the io thread.
    asio::post(ioc_, [this] { stop_signal_.emit(asio::cancellation_type::terminal); });
    {
      std::unique_lock lock(mutex_);
      // Checks ended_ first, so a loop that finished earlier causes no wait. The timeout keeps a
      // loop that ignores the stop request from blocking here forever.
      cv_.wait_for(lock, kPatience, [&] { return ended_; });
    }
    ioc_.stop();
    thread_.join();
    pool_.join();
  }

  // Waits until `pred(sent messages, grabs)` holds; false after kPatience.
  template <class Pred>
  bool wait(Pred pred) {
    // The predicate runs with mutex_ held and gets the live vector and counter. It must not call
    // sent() or grabs(), which would lock the same non-recursive mutex again.
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kPatience, [&] { return pred(sent_, grabs_); });
  }
  // Returns a copy so a test can inspect the messages while the loop keeps appending. Pointers
  // taken from it stay valid only as long as that copy.
  std::vector<SessionMsg> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::size_t grabs() {
    std::lock_guard lock(mutex_);
    return grabs_;
  }

 private:
  std::shared_ptr<CaptureCtl> ctl_;
  asio::io_context ioc_;
  asio::thread_pool pool_{2};
  asio::cancellation_signal stop_signal_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<SessionMsg> sent_;
  std::size_t grabs_ = 0;
  bool ended_ = false;
  std::thread thread_;
};

std::size_t count_frames(const std::vector<SessionMsg>& sent) {
  std::size_t n = 0;
  for (const auto& m : sent) n += m.get_if<ScreenFrame>() != nullptr;
  return n;
}

// Returns the k-th frame counting from 0, or null when there are too few. The pointer refers into
// `sent`, so the vector must outlive it. k drops only on frames: with k = 1 the first frame lowers
// it to 0 and the second is returned.
const ScreenFrame* frame(const std::vector<SessionMsg>& sent, std::size_t k) {
  for (const auto& m : sent)
    if (const auto* f = m.get_if<ScreenFrame>(); f && k-- == 0) return f;
  return nullptr;
}

TEST(CaptureX11Test, FullHdDesktopThenNothingWhileStillThenExactlyTheChangedTile) {
  std::string error;
  auto xvfb = vl_test::Xvfb::start({1920, 1080, 24}, &error);
  ASSERT_NE(xvfb, nullptr) << error;
  auto ctl = std::make_shared<CaptureCtl>();
  LiveCapture live(xvfb->display(), ctl);

  ASSERT_TRUE(live.wait([](auto& sent, std::size_t) { return count_frames(sent) >= 1; }));
  auto sent = live.sent();
  ASSERT_GE(sent.size(), 2u);
  ASSERT_NE(sent[0].get_if<ScreenInfo>(), nullptr);
  EXPECT_EQ(*sent[0].get_if<ScreenInfo>(), (ScreenInfo{1920, 1080, 0, 1, {}}));
  const ScreenFrame* first = sent[1].get_if<ScreenFrame>();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->frame_no, 1u);
  // 1920 / 64 gives 30 columns and 1080 / 64 rounds up to 17 rows, so 510 tiles. The last row
  // starts at index 16 * 30 = 480 and is 1080 - 1024 = 56 pixels high.
  ASSERT_EQ(first->tiles.size(), 510u);
  for (std::size_t i = 0; i < 510; ++i) {
    const Tile& t = first->tiles[i];
    // Tiles come row by row: index 31, for example, is column 1 of row 1, at (64, 64).
    ASSERT_EQ(std::tuple(t.x, t.y, t.w, t.h),
              std::tuple((i % 30) * 64, (i / 30) * 64, 64u, i >= 480 ? 56u : 64u));
    ASSERT_FALSE(decode(t).empty()) << i;
  }
  EXPECT_EQ(ctl->desktop_rect(), (DesktopRect{0, 0, 1920, 1080}));

  // Still screen: several more passes, no frame.
  const std::size_t seen = live.grabs();
  // Progress is measured in monitor queries made after the first frame rather than in elapsed
  // time, so a slow machine only makes this take longer.
  ASSERT_TRUE(live.wait([&](auto&, std::size_t grabs) { return grabs >= seen + 5; }));
  EXPECT_EQ(count_frames(live.sent()), 1u);

  // One pixel must dirty one tile: 1000 / 64 is column 15 and 700 / 64 is row 10, so the tile
  // starts at (960, 640).
  ASSERT_TRUE(vl_test::paint_root(xvfb->display(), 1000, 700, 1, 1, 0xFFFFFF));
  ASSERT_TRUE(live.wait([](auto& s, std::size_t) { return count_frames(s) >= 2; }));
  const auto after = live.sent();
  const ScreenFrame* second = frame(after, 1);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->frame_no, 2u);
  ASSERT_EQ(second->tiles.size(), 1u);
  const Tile& t = second->tiles[0];
  EXPECT_EQ(std::tuple(t.x, t.y, t.w, t.h), std::tuple(960u, 640u, 64u, 64u));
  const auto rgb = decode(t);
  ASSERT_FALSE(rgb.empty());
  // A threshold instead of an exact 255, because JPEG is lossy and a single bright pixel is
  // blurred into its block.
  EXPECT_GT(rgb[(60 * 64 + 40) * 3], 128);  // the white dot at (40, 60) of the tile
}

// Whether the rectangle (x, y, w, h) lies inside one of `areas`.
bool covered(const std::vector<platform::Area>& areas, std::int32_t x, std::int32_t y, std::uint32_t w,
             std::uint32_t h) {
  // One area has to hold the whole rectangle; several that cover it together do not count. The
  // sums are 64-bit because adding a signed 32-bit x to an unsigned width would be done unsigned:
  // -10 + 5 would become 4294967291.
  for (const auto& a : areas)
    if (a.x <= x && a.y <= y && std::int64_t{a.x} + a.width >= std::int64_t{x} + w &&
        std::int64_t{a.y} + a.height >= std::int64_t{y} + h)
      return true;
  return false;
}

TEST(CaptureX11Test, DamageReportsWhatWasDrawnOnceAndAreasCaptureIt) {
  std::string error;
  auto xvfb = vl_test::Xvfb::start({640, 480, 24}, &error);
  ASSERT_NE(xvfb, nullptr) << error;
  // Both passes share one server but open their own source, so the same expectations are held
  // against capture with and without shared memory.
  for (const bool shm : {true, false}) {
    auto opened = platform::x11::open_screen(xvfb->display(), {shm, true});
    ASSERT_TRUE(opened);
    auto& source = **opened;
    ASSERT_TRUE(source.take_damage());  // whatever was drawn before counts no more
    ASSERT_TRUE(vl_test::paint_root(xvfb->display(), 100, 40, 30, 20, 0xFF0000));
    ASSERT_TRUE(vl_test::paint_root(xvfb->display(), 500, 300, 2, 2, 0x00FF00));
    const auto damage = source.take_damage();
    ASSERT_TRUE(damage);
    EXPECT_TRUE(covered(*damage, 100, 40, 30, 20));
    EXPECT_TRUE(covered(*damage, 500, 300, 2, 2));
    // Two small drawings far apart must not be reported as one area spanning the screen.
    EXPECT_FALSE(covered(*damage, 0, 0, 640, 480));
    const auto again = source.take_damage();
    // Present but empty: damage is still being tracked and nothing is new, which differs from
    // having no damage report at all.
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->empty());

    // Two areas in one buffer, each packed after the other.
    const std::vector<platform::Area> areas = {{96, 32, 64, 32}, {499, 299, 4, 4}};
    platform::PixelBuffer buffer;
    auto format = source.capture_areas(areas, buffer);
    ASSERT_TRUE(format && *format);
    ASSERT_GE(buffer.size(), std::size_t{64 * 32 + 16} * 4);
    // The byte order depends on the pixel format the server uses, so channels are looked up
    // instead of assumed.
    const auto o = platform::channel_offsets(format->value());
    auto rgb = [&](std::size_t pixel) {
      const std::uint8_t* p = buffer.data() + pixel * 4;
      return (std::uint32_t{p[o.r]} << 16) | (std::uint32_t{p[o.g]} << 8) | p[o.b];
    };
    EXPECT_EQ(rgb(0), 0u);                   // (96, 32)
    // Row 10, column 4 of the first area: x = 96 + 4 is the first red column, so a shift by one
    // pixel would show.
    EXPECT_EQ(rgb(10 * 64 + 4), 0xFF0000u);  // (100, 42)
    EXPECT_EQ(rgb(64 * 32 + 0), 0u);         // (499, 299)
    // The second area starts at pixel 64 * 32 and is 4 wide, so offset 5 is its row 1, column 1,
    // the first green pixel. Offset 15 is row 3, column 3, just past the 2 by 2 square.
    EXPECT_EQ(rgb(64 * 32 + 5), 0x00FF00u);  // (500, 300)
    EXPECT_EQ(rgb(64 * 32 + 15), 0u);        // (502, 302)
    // Back to black, so the next pass does not find this one's colours where it expects 0.
    ASSERT_TRUE(vl_test::paint_root(xvfb->display(), 0, 0, 640, 480, 0));
  }
}

TEST(CaptureX11Test, TwoMonitorsMakeOneCanvasWithTheUncoveredStripBlack) {
  std::string error;
  auto xvfb = vl_test::Xvfb::start({3200, 1080, 24}, &error);
  ASSERT_NE(xvfb, nullptr) << error;
  // Sizes are given as pixels/millimetres, followed by the position. The second monitor names no
  // output, so the server's single output is enough for both.
  ASSERT_EQ(xvfb->run({"xrandr", "--setmonitor", "*main", "1920/508x1080/286+0+0", "screen"}).status, 0);
  ASSERT_EQ(xvfb->run({"xrandr", "--setmonitor", "right", "1280/338x1024/270+1920+0", "none"}).status, 0);
  // The whole root is white, including the part no monitor covers. Black there can therefore come
  // only from composing the canvas, not from copying the screen.
  ASSERT_TRUE(vl_test::paint_root(xvfb->display(), 0, 0, 3200, 1080, 0xFFFFFF));
  auto ctl = std::make_shared<CaptureCtl>();
  // Chosen before the loop starts so that the very first ScreenInfo already describes both
  // monitors.
  ctl->select_monitor(0xFFFFFFFF);
  LiveCapture live(xvfb->display(), ctl);
  ASSERT_TRUE(live.wait([](auto& sent, std::size_t) { return count_frames(sent) >= 1; }));
  const auto sent = live.sent();
  ASSERT_NE(sent[0].get_if<ScreenInfo>(), nullptr);
  EXPECT_EQ(
      *sent[0].get_if<ScreenInfo>(),
      (ScreenInfo{
          3200, 1080, 0xFFFFFFFF, 2, {MonitorRect{0, 0, 1920, 1080}, MonitorRect{1920, 0, 1280, 1024}}}));
  const ScreenFrame* f = frame(sent, 0);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(f->tiles.size(), 50u * 17u);
  // The strip below the right monitor is exactly the last tile row (y 1024, 56 high) right of
  // column 1920: those tiles decode black, their neighbours above and to the left white.
  std::size_t strip_tiles = 0;
  for (const Tile& t : f->tiles) {
    const auto rgb = decode(t);
    ASSERT_FALSE(rgb.empty());
    const bool strip = t.y == 1024 && t.x >= 1920;
    strip_tiles += strip;
    // A step of 61 bytes is not a multiple of 3, so the samples rotate through red, green and blue
    // while checking only a fraction of the bytes.
    for (std::size_t i = 0; i < rgb.size(); i += 61) {
      if (strip)
        ASSERT_LT(rgb[i], 8) << t.x << "," << t.y;
      else
        ASSERT_GT(rgb[i], 247) << t.x << "," << t.y;
    }
  }
  // (3200 - 1920) / 64 = 20. Without this count the loop would also pass if no tile had been
  // treated as part of the strip.
  EXPECT_EQ(strip_tiles, 20u);
}

}  // namespace
}  // namespace vl_agent::capture
