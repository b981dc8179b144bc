#include "vl_agent/engine/hub_link.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <thread>

#include "support/fake_hub.hpp"
#include "vl_agent/runtime/doorbell.hpp"
#include "vl_protocol/dial/connect.hpp"

namespace vl_agent::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(ReadHold, HoldsAboveTwiceTheLimitUntilUnderTheLimit) {
  constexpr std::size_t kLimit = 100;
  struct Step {
    std::size_t owed;
    bool held;
  };
  // Bytes owed to the hub one after the other, and whether the hub's frames wait then.
  const Step steps[] = {
      {0, false},  {150, false}, {200, false}, {201, true}, {150, true}, {100, true},
      {99, false}, {150, false}, {201, true},  {0, false},  {500, true}, {0, false},
  };
  auto [out, queue] = runtime::BlockingQueue<WsMessage>::create();
  ReadHold hold(out.gauge(), kLimit);
  std::size_t owed = 0;
  for (const auto& step : steps) {
    while (owed > step.owed) owed -= queue.try_pop()->queued_bytes();
    if (owed < step.owed) {
      out.send(WsMessage::text_frame(std::string(step.owed - owed, 'a')));
      owed = step.owed;
    }
    ASSERT_EQ(out.gauge().bytes(), step.owed);
    EXPECT_EQ(hold.check(), step.held) << "at " << step.owed << " bytes owed";
    EXPECT_EQ(hold.on(), step.held);
  }
}

// A reader waiting for the hold to end learns of it from whoever finds it ended: here the
// loop, taking a frame after the writer sent enough to bring the bytes owed under the limit.
TEST(HubInbox, TheLoopFindingTheHoldEndedWakesTheWaitingReader) {
  constexpr std::size_t kLimit = 100;
  auto [out, queue] = runtime::BlockingQueue<WsMessage>::create();
  HubInbox inbox;
  inbox.hold = ReadHold(out.gauge(), kLimit);
  out.send(WsMessage::text_frame(std::string(3 * kLimit, 'a')));
  inbox.frames.push_back(vl_protocol::dial::Frame{});
  ASSERT_TRUE(inbox.holding());
  EXPECT_FALSE(inbox.take());

  int wakes = 0;
  inbox.wake_reader = [&] { ++wakes; };
  ASSERT_TRUE(queue.try_pop());
  EXPECT_TRUE(inbox.take());
  EXPECT_EQ(wakes, 1);
  // Woken once: the reader sets a new ringer when it waits again.
  EXPECT_FALSE(inbox.holding());
  EXPECT_EQ(wakes, 1);
}

// An engine with more file work waiting than it takes holds the hub's frames as a backlog
// does. It rings the loop when that ends, and the loop looking for a frame, even with none
// waiting, wakes the reader the hold stopped.
TEST(HubInbox, AFullEngineHoldsTheFramesAndTheLoopLooksAgainWhenItIsNot) {
  auto [out, queue] = runtime::BlockingQueue<WsMessage>::create();
  HubInbox inbox;
  inbox.hold = ReadHold(out.gauge(), 100);
  bool full = true;
  inbox.engine_full = [&full] { return full; };
  int wakes = 0;
  const auto wait_for_wake = [&] { inbox.wake_reader = [&wakes] { ++wakes; }; };

  inbox.frames.push_back(vl_protocol::dial::Frame{});
  EXPECT_TRUE(inbox.holding());
  EXPECT_FALSE(inbox.take());
  wait_for_wake();
  full = false;
  EXPECT_TRUE(inbox.take());
  EXPECT_EQ(wakes, 1);

  full = true;
  EXPECT_TRUE(inbox.holding());
  wait_for_wake();
  full = false;
  EXPECT_FALSE(inbox.take());
  EXPECT_EQ(wakes, 2) << "nothing waiting, and the reader still learns the hold ended";

  // A writer that has ended releases every hold: the connection's end must be read.
  full = true;
  inbox.writer_ended = true;
  EXPECT_FALSE(inbox.holding());
}

// Plays the connection loop over a real link to the test hub: every hub frame it can take
// is answered with `answer_bytes`, as a hub's request is.
struct LoopOverLink {
  static constexpr std::size_t kLimit = 64 * 1024;
  static constexpr std::size_t kAnswerBytes = 4096;

  explicit LoopOverLink(std::string url) {
    asio::co_spawn(strand, serve(std::move(url)), [this](std::exception_ptr) { ended = true; });
    thread = std::thread([this] { ioc.run(); });
  }
  ~LoopOverLink() {
    stop = true;
    for (int i = 0; i < 500 && !ended; ++i) std::this_thread::sleep_for(10ms);
    work.reset();
    ioc.stop();
    thread.join();
  }

  asio::awaitable<void> serve(std::string url) {
    auto dialled = co_await vl_protocol::dial::connect(std::move(url));
    if (!dialled) co_return;
    auto conn = std::make_shared<vl_protocol::dial::Connection>(std::move(dialled.value()));
    auto bell = runtime::Doorbell::create(strand);
    auto link = open_hub_link(strand, conn, runtime::system_clock(), bell->ringer(), kLimit);
    connected = true;
    while (!stop) {
      while (auto frame = link.inbox->take()) {
        if (!*frame) co_return;
        ++taken;
        link.out.send(WsMessage::text_frame(std::string(kAnswerBytes, 'a')));
        most_owed = std::max(most_owed.load(), link.out.gauge().bytes());
      }
      held = link.inbox->hold.on();
      last_receive = link.inbox->last_receive.time_since_epoch().count();
      co_await bell->wait_until(std::chrono::steady_clock::now() + 10ms);
    }
    link.out.abort();
    conn->abort();
  }

  asio::io_context ioc;
  asio::strand<asio::io_context::executor_type> strand = asio::make_strand(ioc);
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  std::thread thread;
  std::atomic<bool> connected{false};
  std::atomic<bool> stop{false};
  std::atomic<bool> ended{false};
  std::atomic<bool> held{false};
  std::atomic<std::size_t> taken{0};
  std::atomic<std::size_t> most_owed{0};
  std::atomic<std::int64_t> last_receive{0};
};

// Waits until `count` has not moved for `still`; false when it still moves at `limit`.
bool comes_to_rest(const std::atomic<std::size_t>& count, std::chrono::milliseconds still,
                   std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t seen = count.load();
  auto since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    if (count.load() != seen) {
      seen = count.load();
      since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - since >= still) {
      return true;
    }
  }
  return false;
}

TEST(HubLink, AHubThatAsksWithoutReadingIsNoLongerReadAndItsAnswersStayBounded) {
  auto hub = vl_test::FakeHub::start_ws();
  ASSERT_NE(hub, nullptr);
  LoopOverLink loop(hub->url());
  auto peer = hub->accept(10s);
  ASSERT_TRUE(peer);
  peer->stop_reading_after_next();
  // Far more answers than the socket buffers and the queue's bound hold together.
  constexpr std::size_t kAsked = 40000;
  for (std::size_t i = 0; i < kAsked; ++i) peer->send_text("{\"ask\":" + std::to_string(i) + "}");

  ASSERT_TRUE(comes_to_rest(loop.taken, 500ms, 30s)) << loop.taken << " frames taken";
  EXPECT_TRUE(loop.held);
  EXPECT_LT(loop.taken, kAsked);
  // The hold sets in past twice the limit, so one more answer may follow the last look.
  EXPECT_GT(loop.most_owed, 2 * LoopOverLink::kLimit);
  EXPECT_LE(loop.most_owed, 2 * LoopOverLink::kLimit + LoopOverLink::kAnswerBytes);

  // The hub goes on asking: nothing more is taken, and as nothing is read or written the
  // hub shows no sign of life to the silence check.
  const std::size_t taken = loop.taken;
  const std::int64_t last_receive = loop.last_receive;
  for (std::size_t i = 0; i < 1000; ++i) peer->send_text("{\"again\":" + std::to_string(i) + "}");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(loop.taken, taken);
  EXPECT_EQ(loop.last_receive, last_receive);
  EXPECT_TRUE(loop.held);
}

}  // namespace
}  // namespace vl_agent::net
