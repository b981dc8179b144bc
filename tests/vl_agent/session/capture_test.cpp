#include "vl_agent/session/capture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "support/async.hpp"
#include "support/fake/screen.hpp"

namespace vl_agent::capture {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::fake::FakeDesktop;
using vl_protocol::messages::MonitorRect;
using vl_protocol::messages::ScreenFrame;
using vl_protocol::messages::ScreenInfo;
using vl_protocol::messages::SecureDesktopStatus;
using vl_protocol::messages::SessionMsg;

// Virtual time: a wait jumps straight to its instant, running the actions scheduled up to it.
class VirtualClock final : public CaptureClock {
 public:
  time_point now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  asio::awaitable<void> wait_until(time_point when) override {
    std::multimap<time_point, std::function<void()>> due;
    {
      std::lock_guard lock(mutex_);
      waits_.push_back(when);
      now_ = std::max(now_, when);
      auto end = actions_.upper_bound(now_);
      due.insert(actions_.begin(), end);
      actions_.erase(actions_.begin(), end);
    }
    for (auto& [t, fn] : due) fn();
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  void at(std::chrono::milliseconds offset, std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    actions_.emplace(start_ + offset, std::move(fn));
  }
  std::int64_t elapsed_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now() - start_).count();
  }
  std::vector<std::int64_t> waits_ms() {
    std::lock_guard lock(mutex_);
    std::vector<std::int64_t> out;
    for (auto w : waits_)
      out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(w - start_).count());
    return out;
  }

 private:
  std::mutex mutex_;
  const time_point start_ = std::chrono::steady_clock::now();
  time_point now_ = start_;
  std::vector<time_point> waits_;
  std::multimap<time_point, std::function<void()>> actions_;
};

// What the technician and the front end received, in order.
struct Entry {
  std::optional<bool> ui;
  std::optional<SessionMsg> msg;
};

class CaptureLoopTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
  std::shared_ptr<CaptureCtl> ctl = std::make_shared<CaptureCtl>();
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  asio::thread_pool pool{2};
  std::vector<Entry> log;
  std::vector<std::int64_t> grab_ms;  // virtual time of each grab
  std::function<void(std::size_t)> on_grab;
  bool auto_ack = false;  // the technician acknowledges every frame at once

  CaptureDeps deps(std::chrono::milliseconds limit) {
    desktop->set_on_grab([this](std::size_t n) {
      grab_ms.push_back(clock->elapsed_ms());
      if (on_grab) on_grab(n);
    });
    CaptureDeps d;
    d.ctl = ctl;
    d.send = [this](const SessionMsg& m) {
      log.push_back({std::nullopt, m});
      if (const auto* f = m.get_if<ScreenFrame>(); f && auto_ack) ctl->frame_acked(f->frame_no);
    };
    d.secure_desktop = [this](bool active) { log.push_back({active, std::nullopt}); };
    d.stopped = [this, limit] { return clock->elapsed_ms() > limit.count(); };
    d.blocking = pool.get_executor();
    d.open_source =
        [this]() -> vl_protocol::Result<std::unique_ptr<platform::ScreenSource>, platform::ScreenError> {
      return desktop->source();
    };
    d.clock = clock;
    return d;
  }

  void run_for(std::chrono::milliseconds limit) { run_deps(deps(limit)); }
  void run_deps(CaptureDeps d) {
    const auto r = vl_test::run_task(run(std::move(d)), 60s);
    ASSERT_TRUE(r.done);
  }

  template <class T>
  std::vector<T> sent() const {
    std::vector<T> out;
    for (const auto& e : log)
      if (e.msg)
        if (const T* m = e.msg->get_if<T>()) out.push_back(*m);
    return out;
  }
  std::vector<std::uint64_t> frame_numbers() const {
    std::vector<std::uint64_t> out;
    for (const auto& f : sent<ScreenFrame>()) out.push_back(f.frame_no);
    return out;
  }
  // A compact trace: "ui+", "ui-", "secure+", "secure-", "info", "frame:<tiles>".
  std::vector<std::string> trace() const {
    std::vector<std::string> out;
    for (const auto& e : log) {
      if (e.ui) out.push_back(*e.ui ? "ui+" : "ui-");
      if (!e.msg) continue;
      if (const auto* s = e.msg->get_if<SecureDesktopStatus>())
        out.push_back(s->active ? "secure+" : "secure-");
      if (e.msg->get_if<ScreenInfo>()) out.push_back("info");
      if (const auto* f = e.msg->get_if<ScreenFrame>())
        out.push_back("frame:" + std::to_string(f->tiles.size()));
    }
    return out;
  }
};

TEST_F(CaptureLoopTest, FirstPassSendsScreenInfoThenFrameOneWithEveryTile) {
  desktop->add_monitor({"main", true, 100, 50, 200, 130});
  run_for(10ms);
  EXPECT_EQ(trace(), (std::vector<std::string>{"info", "frame:12"}));
  EXPECT_EQ(sent<ScreenInfo>().at(0), (ScreenInfo{200, 130, 0, 1, {}}));
  EXPECT_EQ(frame_numbers(), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(ctl->desktop_rect(), (DesktopRect{100, 50, 200, 130}));
  EXPECT_EQ(ctl->to_desktop(500, 5), (DesktopPoint{299, 55}));
}

TEST_F(CaptureLoopTest, AtMostThreeFramesAreUnacknowledgedAndOneAckLetsOneMoreOut) {
  const auto m = desktop->add_monitor({"main", true, 0, 0, 128, 64});
  on_grab = [&](std::size_t n) { desktop->set_pixel(m, 0, 0, static_cast<std::uint32_t>(n)); };
  clock->at(500ms, [&] { ctl->frame_acked(1); });
  run_for(1000ms);
  EXPECT_EQ(frame_numbers(), (std::vector<std::uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(grab_ms, (std::vector<std::int64_t>{0, 80, 160, 510}));
  // While the window is closed the task wakes every 15 ms.
  const auto waits = clock->waits_ms();
  const auto from = std::find(waits.begin(), waits.end(), 240);
  ASSERT_NE(from, waits.end());
  for (auto it = from; it + 1 != waits.end() && *(it + 1) <= 510; ++it) EXPECT_EQ(*(it + 1) - *it, 15);
}

TEST_F(CaptureLoopTest, AnAcknowledgementBeyondTheFramesSentOpensOnlyTheWindow) {
  const auto m = desktop->add_monitor({"main", true, 0, 0, 128, 64});
  on_grab = [&](std::size_t n) { desktop->set_pixel(m, 0, 0, static_cast<std::uint32_t>(n)); };
  // Two frames are out: acknowledging far ahead counts as acknowledging those two.
  clock->at(100ms, [&] { ctl->frame_acked(std::uint64_t{1} << 62); });
  run_for(1000ms);
  EXPECT_EQ(frame_numbers(), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(ctl->acked_frame.load(), 2u);
}

TEST_F(CaptureLoopTest, HoldsWhileSentFramesWaitForTheHub) {
  const auto m = desktop->add_monitor({"main", true, 0, 0, 128, 64});
  on_grab = [&](std::size_t n) { desktop->set_pixel(m, 0, 0, static_cast<std::uint32_t>(n)); };
  auto_ack = true;
  auto d = deps(700ms);
  d.congested = [this] {
    const auto t = clock->elapsed_ms();
    return t >= 100 && t < 500;
  };
  run_deps(std::move(d));
  // Grabs at 0 and 80, none while the queue is long, then the pace again.
  ASSERT_GE(grab_ms.size(), 4u);
  EXPECT_EQ(std::vector<std::int64_t>(grab_ms.begin(), grab_ms.begin() + 2),
            (std::vector<std::int64_t>{0, 80}));
  EXPECT_GE(grab_ms[2], 500);
  EXPECT_LT(grab_ms[2], 500 + kAckPoll.count());
  EXPECT_EQ(grab_ms[3] - grab_ms[2], 80);
}

TEST_F(CaptureLoopTest, StillScreenSlowsToFivePerSecondAndAChangeRestoresThePace) {
  const auto m = desktop->add_monitor({"main", true, 0, 0, 64, 64});
  ctl->set_quality(70, 20);
  on_grab = [&](std::size_t n) {
    if (n == 14) desktop->set_pixel(m, 1, 1, 0xFFFFFF);
  };
  run_for(1260ms);
  EXPECT_EQ(grab_ms, (std::vector<std::int64_t>{0, 50, 100, 150, 200, 250, 300, 350, 400, 450, 500, 550, 750,
                                                950, 1150, 1200, 1250}));
  // Passes without changes use no frame number and count as acknowledged.
  EXPECT_EQ(frame_numbers(), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(ctl->acked_frame.load(), 2u);
}

TEST_F(CaptureLoopTest, QualityChangeForcesAFullFrameAndSetsThePace) {
  const auto m = desktop->add_monitor({"main", true, 0, 0, 256, 128});
  on_grab = [&](std::size_t n) {
    if (n == 2) desktop->set_pixel(m, 200, 100, 0xFFFFFF);
    if (n == 3) ctl->set_quality(40, 10);
  };
  auto_ack = true;
  run_for(300ms);
  EXPECT_EQ(trace(), (std::vector<std::string>{"info", "frame:8", "frame:1", "frame:8"}));
  EXPECT_EQ(grab_ms, (std::vector<std::int64_t>{0, 80, 160, 240}));
  EXPECT_EQ(clock->waits_ms().back(), 340);  // 240 + 1000 / 10
}

TEST_F(CaptureLoopTest, GrabFailuresReportTheSecureDesktopOnceAndRecoveryResendsEverything) {
  desktop->add_monitor({"main", true, 0, 0, 64, 128});
  desktop->set_failure(platform::ScreenError::temporary("locked"));
  on_grab = [&](std::size_t n) {
    if (n == 4) desktop->set_failure(std::nullopt);
    if (n == 6) desktop->set_failure(platform::ScreenError::permanent("gone"));
    if (n == 7) desktop->set_failure(std::nullopt);
  };
  run_for(570ms);
  EXPECT_EQ(trace(), (std::vector<std::string>{"ui+", "secure+", "ui-", "secure-", "info", "frame:2", "ui+",
                                               "secure+", "ui-", "secure-", "frame:2"}));
  EXPECT_EQ(desktop->grabs(), 8u);
  EXPECT_FALSE(ctl->secure_active.load());
}

TEST_F(CaptureLoopTest, FallbackImageIsSentAsTheSecureDesktopAndRefreshedEveryThirtySeconds) {
  desktop->add_monitor({"main", true, 0, 0, 64, 64});
  desktop->set_failure(platform::ScreenError::temporary("locked"));
  auto d = deps(31s);
  std::vector<std::pair<std::int64_t, bool>> calls;
  d.fallback = [&](CaptureCtl& c, bool refresh) -> std::optional<FallbackImage> {
    calls.emplace_back(clock->elapsed_ms(), refresh);
    EXPECT_TRUE(c.secure_active.load() || calls.size() == 1);
    return FallbackImage{100, 70, std::vector<std::uint8_t>(100 * 70 * 4, 0x80)};
  };
  run_deps(std::move(d));
  EXPECT_EQ(trace(), (std::vector<std::string>{"ui+", "secure+", "info", "frame:4"}));
  EXPECT_EQ(sent<ScreenInfo>().at(0), (ScreenInfo{100, 70, 0, 1, {}}));
  EXPECT_TRUE(ctl->secure_active.load());
  std::vector<std::int64_t> refreshed;
  for (const auto& [t, r] : calls)
    if (r) refreshed.push_back(t);
  ASSERT_EQ(refreshed.size(), 2u);
  EXPECT_EQ(refreshed[0], 0);
  EXPECT_GT(refreshed[1], 30000);
}

TEST_F(CaptureLoopTest, MonitorSelectionAndMovesUpdateScreenInfoAndTheInputMapping) {
  desktop->add_monitor({"right", false, 1920, 0, 1280, 1024});
  desktop->add_monitor({"main", true, 0, 0, 1920, 1080});
  ctl->select_monitor(0xFFFFFFFF);
  on_grab = [&](std::size_t n) {
    if (n == 3) ctl->select_monitor(1);
    if (n == 5) desktop->move_monitor(0, 2000, 10);  // same size, new place
  };
  auto_ack = true;
  run_for(450ms);
  const auto infos = sent<ScreenInfo>();
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0], (ScreenInfo{3200, 1080, 0xFFFFFFFF, 2, {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}}}));
  EXPECT_EQ(infos[1], (ScreenInfo{1280, 1024, 1, 2, {}}));
  // The selection is read before the grab it arrives in, so that pass still sends the
  // canvas, in full; the next sends the new monitor.
  EXPECT_EQ(trace(), (std::vector<std::string>{"info", "frame:850", "frame:850", "info", "frame:320"}));
  EXPECT_EQ(ctl->desktop_rect(), (DesktopRect{2000, 10, 1280, 1024}));
  EXPECT_EQ(ctl->to_desktop(5, 5), (DesktopPoint{2005, 15}));
}

TEST_F(CaptureLoopTest, DamagePassesGrabOnlyWhatWasDrawnAndTheCheckBandFindsAMissedReport) {
  // 10 by 6 tiles: check bands of one tile row, six passes for the whole screen.
  const auto m = desktop->add_monitor({"main", true, 0, 0, 640, 384});
  desktop->track_damage();
  clock->at(200ms, [&] { desktop->set_pixel(m, 600, 300, 0xFFFFFF); });
  // Drawn but never reported: only the check band can find it.
  clock->at(300ms, [&] { desktop->set_pixel(m, 10, 10, 0xFF0000, false); });
  std::vector<std::int64_t> frame_ms;
  auto d = deps(1100ms);
  d.send = [this, &frame_ms, send = d.send](const SessionMsg& msg) {
    if (msg.get_if<ScreenFrame>()) frame_ms.push_back(clock->elapsed_ms());
    send(msg);
  };
  auto_ack = true;
  run_deps(std::move(d));
  EXPECT_EQ(trace(), (std::vector<std::string>{"info", "frame:60", "frame:1", "frame:1"}));
  const auto frames = sent<ScreenFrame>();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(std::pair(frames[1].tiles.at(0).x, frames[1].tiles.at(0).y), std::pair(576u, 256u));
  EXPECT_EQ(std::pair(frames[2].tiles.at(0).x, frames[2].tiles.at(0).y), std::pair(0u, 0u));
  // One whole grab, the first; every later pass grabs areas only.
  EXPECT_EQ(desktop->monitor_captures(), 1u);
  EXPECT_EQ(desktop->area_captures(), grab_ms.size() - 1);
  // The missed drawing is found within six passes of 80 ms.
  ASSERT_EQ(frame_ms.size(), 3u);
  EXPECT_LE(frame_ms[2], 300 + 6 * 80);
}

// Drawings the damage report misses, one on each tile row of a 17-row screen, `spacing` apart:
// how long after each its tile was sent, and how many whole grabs the run made.
struct MissedDrawings {
  std::vector<std::int64_t> delays_ms;
  std::size_t whole_grabs = 0;
};

// Every drawing arrived, and within a second.
void expect_each_within_a_second(const MissedDrawings& run) {
  for (std::size_t row = 0; row < run.delays_ms.size(); ++row) {
    EXPECT_GE(run.delays_ms[row], 0) << "row " << row;
    EXPECT_LE(run.delays_ms[row], 1000) << "row " << row;
  }
}

class CheckBandLoopTest : public CaptureLoopTest {
 protected:
  MissedDrawings draw_unreported(std::chrono::milliseconds spacing) {
    const auto m = desktop->add_monitor({"main", true, 0, 0, 640, 1088});
    desktop->track_damage();
    constexpr std::uint32_t kRows = 17;
    const auto drawn_at = [&](std::uint32_t row) { return spacing * (row + 1); };
    for (std::uint32_t row = 0; row < kRows; ++row)
      clock->at(drawn_at(row),
                [this, m, row] { desktop->set_pixel(m, 5, row * 64 + 7, 0x102030 + row, false); });
    std::map<std::uint32_t, std::int64_t> arrived;  // tile row -> time of its first frame
    auto d = deps(drawn_at(kRows - 1) + 1500ms);
    d.send = [&, send = d.send](const SessionMsg& msg) {
      if (const auto* f = msg.get_if<ScreenFrame>(); f && f->frame_no > 1)
        for (const auto& t : f->tiles) arrived.emplace(t.y / 64, clock->elapsed_ms());
      send(msg);
    };
    auto_ack = true;
    run_deps(std::move(d));
    MissedDrawings out;
    for (std::uint32_t row = 0; row < kRows; ++row) {
      const auto it = arrived.find(row);
      out.delays_ms.push_back(it == arrived.end() ? -1 : it->second - drawn_at(row).count());
    }
    out.whole_grabs = desktop->monitor_captures();
    return out;
  }
};

// The check band covers the screen within a second at the pace of the passes, wherever the
// drawing is and whenever it comes.
TEST_F(CheckBandLoopTest, AMissedDrawingArrivesWithinASecondAtTheIdlePace) {
  // Two seconds apart: ten still passes after each drawing bring the idle pace back.
  const auto run = draw_unreported(2000ms);
  expect_each_within_a_second(run);
  EXPECT_EQ(run.whole_grabs, 1u);
}

TEST_F(CheckBandLoopTest, AMissedDrawingArrivesWithinASecondAtTwoFramesASecond) {
  ctl->set_quality(70, 2);
  const auto run = draw_unreported(1300ms);
  expect_each_within_a_second(run);
  // A band of half the screen is still one area, not a reason for whole grabs.
  EXPECT_EQ(run.whole_grabs, 1u);
}

// Whole grabs go through two whole images, damage passes through a small area buffer: after
// a run of one kind, the other kind's buffer is given back.
TEST_F(CaptureLoopTest, TheBufferThatARunOfPassesDoesNotUseIsGivenBack) {
  const auto m = desktop->add_monitor({"main", true, 0, 0, 640, 384});
  desktop->track_damage();
  const std::size_t image = std::size_t{640} * 384 * 4;
  std::map<std::size_t, std::size_t> live;  // grab number -> live pixel bytes at its start
  on_grab = [&](std::size_t n) {
    live[n] = desktop->live_pixel_bytes();
    // Reported from the next grab on: grab 2 is a damage pass, 3 to 15 are whole grabs.
    if (n >= 2 && n <= 14) desktop->fill(m, 0x0A0A0Au * static_cast<std::uint32_t>(n));
  };
  auto_ack = true;
  run_for(4000ms);
  ASSERT_GT(live.size(), 27u);
  EXPECT_EQ(desktop->monitor_captures(), 14u);
  // A few whole grabs in: the previous image, the spare and the area buffer.
  EXPECT_GT(live.at(5), 2 * image);
  // Ten whole grabs in a row: the area buffer is gone.
  EXPECT_EQ(live.at(14), 2 * image);
  // Ten damage passes in a row (16 to 25): the spare is gone, a new area buffer is there.
  EXPECT_GT(live.at(27), image);
  EXPECT_LT(live.at(27), 2 * image);
}

TEST_F(CaptureLoopTest, ForcedFrameWhileDamageIsTrackedGrabsTheWholeScreen) {
  desktop->add_monitor({"main", true, 0, 0, 256, 128});
  desktop->track_damage();
  clock->at(100ms, [&] { ctl->set_quality(50, 12); });
  auto_ack = true;
  run_for(200ms);
  EXPECT_EQ(trace(), (std::vector<std::string>{"info", "frame:8", "frame:8"}));
  EXPECT_EQ(desktop->monitor_captures(), 2u);
}

TEST_F(CaptureLoopTest, TheHeapIsReleasedOnceEachTimeTheScreenGoesStillAfterFrames) {
  const auto m = desktop->add_monitor({"main", true, 0, 0, 64, 64});
  on_grab = [&](std::size_t n) {
    if (n == 20) desktop->set_pixel(m, 1, 1, 0xFFFFFF);
  };
  std::atomic<int> releases{0};
  auto d = deps(5000ms);
  d.release_heap = [&] { ++releases; };
  auto_ack = true;
  run_deps(std::move(d));
  pool.wait();
  // Frame 1, then still: one release; frame 2, then still for seconds: one more, no other.
  EXPECT_EQ(frame_numbers(), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(releases.load(), 2);
}

// The same drawing, seen with and without damage reports, gives the technician the same frames.
TEST(CaptureDamageTest, ReportedDrawingSendsTheSameFramesAsFullPasses) {
  struct Run : CaptureLoopTest {
    void TestBody() override {}
    std::vector<ScreenFrame> frames(bool damage) {
      const auto m = desktop->add_monitor({"main", true, 0, 0, 300, 200});
      if (damage) desktop->track_damage();
      for (int k = 1; k <= 12; ++k) {
        clock->at(std::chrono::milliseconds(k * 70), [this, m, k] {
          for (std::uint32_t i = 0; i < 5; ++i)
            desktop->set_pixel(m, (static_cast<std::uint32_t>(k) * 37 + i * 61) % 300,
                               (static_cast<std::uint32_t>(k) * 23 + i * 13) % 200,
                               0x010203u * static_cast<std::uint32_t>(k + i));
        });
      }
      auto_ack = true;
      run_for(1500ms);
      return sent<ScreenFrame>();
    }
    std::size_t full_grabs() const { return desktop->monitor_captures(); }
  };
  const auto full = Run().frames(false);
  Run with_damage;
  const auto hinted = with_damage.frames(true);
  EXPECT_GT(full.size(), 5u);
  EXPECT_EQ(hinted, full);
  EXPECT_LT(with_damage.full_grabs(), 4u);
}

TEST_F(CaptureLoopTest, TaskEndsWhenTheDiffCannotRun) {
  desktop->add_monitor({"main", true, 0, 0, 64, 64});
  auto d = deps(10s);
  d.encoder = []() -> std::unique_ptr<TileEncoder> { throw std::runtime_error("no encoder"); };
  run_deps(std::move(d));
  EXPECT_EQ(desktop->grabs(), 1u);
  EXPECT_EQ(trace(), (std::vector<std::string>{"info"}));
  EXPECT_LT(clock->elapsed_ms(), 10000);
}

// The session's end cancels the task while a grab runs on the pool: the grab finishes, the
// task ends, and the pool thread survives (a cancellation passed on to the pool's coroutine
// would be thrown there after the job, where nothing catches it).
TEST_F(CaptureLoopTest, CancelledDuringAGrabTheTaskEndsAndThePoolSurvives) {
  desktop->add_monitor({"main", true, 0, 0, 64, 64});
  std::promise<void> grabbing;
  std::promise<void> cancelled;
  auto cancelled_seen = cancelled.get_future().share();
  on_grab = [&](std::size_t n) {
    if (n != 1) return;
    grabbing.set_value();
    cancelled_seen.wait();
  };
  asio::io_context ioc;
  asio::cancellation_signal signal;
  std::promise<void> ended;
  auto task_ended = ended.get_future();
  asio::co_spawn(ioc, run(deps(10s)),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr) { ended.set_value(); }));
  std::thread runner([&] { ioc.run_for(30s); });
  grabbing.get_future().wait();
  asio::post(ioc, [&] {
    signal.emit(asio::cancellation_type::terminal);
    cancelled.set_value();
  });
  EXPECT_EQ(task_ended.wait_for(30s), std::future_status::ready);
  runner.join();
  EXPECT_EQ(desktop->grabs(), 1u);
  // The pool still takes work.
  std::promise<void> ran;
  asio::post(pool, [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(30s), std::future_status::ready);
}

}  // namespace
}  // namespace vl_agent::capture
