/*
 * Checks engine records without running the engine task: a fresh password exchange, a download
 * whose thread outlives its record, and the clearing done by end_local. The last case builds an
 * Engine by hand from queues and a temp directory, then reads the receiving end of the event queue
 * to see what was reported.
 */
#include "vl_agent/engine/records.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "support/temp_dir.hpp"
#include "vl_agent/engine/engine.hpp"
#include "vl_agent/runtime/queue.hpp"

namespace vl_agent::net {
namespace {

namespace msg = vl_protocol::messages;

TEST(Pending, CreateStartsAnExchangeAndMarksTheUnattendedPath) {
  const auto sid = vl_protocol::Uuid::random_v4();
  const auto password = vl_protocol::pake::Password::code(sid.bytes, "01234");
  struct Case {
    std::optional<std::string> code;
    bool unattended;
  };
  for (const auto& c : {Case{"01234", false}, Case{std::nullopt, true}}) {
    auto created = Pending::create(sid, "Tech", password, c.code);
    ASSERT_TRUE(created);
    const auto& p = created.value().pending;
    EXPECT_EQ(p.unattended, c.unattended);
    EXPECT_EQ(p.code, c.code);
    EXPECT_EQ(p.attempts, 0u);
    // Only our half of the exchange exists so far, so there is no cipher until the other side's
    // share arrives.
    EXPECT_FALSE(p.cipher.has_value());
    ASSERT_TRUE(p.exchange.has_value());
    EXPECT_EQ(created.value().share, p.exchange->share());
    EXPECT_EQ(created.value().share[0], 0x04) << "an uncompressed point";
  }
}

TEST(Download, DroppingItLeavesTheThreadRunningToItsEnd) {
  std::atomic<bool> finished{false};
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto [ack, acks] = files::AckQueue::make();
  {
    Download d(std::move(ack), cancel, std::make_shared<std::atomic<bool>>(false),
               std::thread([cancel, &finished, acks = std::move(acks)]() mutable {
                 while (!cancel->load()) std::this_thread::yield();
                 finished = true;
               }));
  }
  EXPECT_FALSE(finished.load()) << "the drop neither joined nor stopped it";
  // The thread writes to finished by reference, so the test has to let it run out before that
  // local goes away.
  cancel->store(true);
  while (!finished.load()) std::this_thread::yield();
}

TEST(Engine, EndLocalClearsEveryRecordAndReportsOnlyWhenOneExisted) {
  vl_test::TempDir dir;
  auto [ui, events] = UiEventQueue::create();
  auto [out, frames] = runtime::BlockingQueue<WsMessage>::create();
  EngineParts parts;
  parts.ui = ui;
  parts.out = out;
  parts.stores = Stores::create(dir.path(), 1);
  parts.data_dir = dir.path();
  Engine engine(std::move(parts));

  // Nothing is recorded yet, so this end has to stay silent.
  engine.end_local(msg::EndReason::Error);
  EXPECT_EQ(events.try_pop(), std::nullopt);

  // A prompt on its own counts as a record: ending it clears busy() and reports the given reason.
  engine.prompt = Engine::Prompt{vl_protocol::Uuid::random_v4(), "Tech"};
  engine.end_local(msg::EndReason::TechEnded);
  EXPECT_FALSE(engine.busy());
  EXPECT_EQ(events.try_pop(), UiEvent(UiEvent::Ended{msg::EndReason::TechEnded}));
}

}  // namespace
}  // namespace vl_agent::net
