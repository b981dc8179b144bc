/*
 * Checks that sealed session messages leave through the shared queue in sequence order, whichever
 * thread or copy of the Sealer sent them, and that ending one session takes out only its own
 * frames. A Sealer joins the agent's cipher to the sending end of the queue. Frames taken from the
 * other end are opened with the technician's cipher, which refuses a wrong order and so serves as
 * the proof.
 */
#include "vl_agent/engine/sealer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "vl_agent/runtime/queue.hpp"
#include "vl_protocol/envelope.hpp"

namespace vl_agent::net {
namespace {

namespace msg = vl_protocol::messages;
using vl_protocol::crypto::Role;
using vl_protocol::crypto::SessionCipher;

struct Pair {
  SharedCipher agent;
  SessionCipher tech;
};

// Both ends share one fixed key and session id and differ only in role, so each can open what the
// other seals. Another call gives the same key and id but ciphers with counts of their own.
Pair cipher_pair() {
  vl_protocol::crypto::Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  vl_protocol::envelope::SessionId sid{};
  sid[0] = 0x42;
  return {std::make_shared<LockedCipher>(SessionCipher(key, sid, Role::Agent)),
          SessionCipher(key, sid, Role::Technician)};
}

TEST(Sealer, FramesFromManyThreadsLeaveInStrictSequenceOrder) {
  auto [agent, tech] = cipher_pair();
  auto [out, frames] = runtime::BlockingQueue<WsMessage>::create();
  constexpr int kThreads = 6;
  constexpr std::uint64_t kPerThread = 300;
  {
    // The sealer and its copies hold senders too, so they have to be gone along with out before
    // the queue closes and the pop loop below can end.
    Sealer sealer(agent, out);
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t)
      senders.emplace_back([copy = sealer, t] {
        for (std::uint64_t i = 0; i < kPerThread; ++i)
          copy.send(msg::Pong{static_cast<std::uint64_t>(t) * kPerThread + i});
      });
    for (auto& s : senders) s.join();
  }
  { auto gone = std::move(out); }
  // The receiver refuses anything out of order, so opening every frame in queue order
  // proves the sequence numbers left strictly increasing.
  std::uint64_t expected_seq = 1;
  while (auto frame = frames.pop()) {
    ASSERT_EQ(frame->kind, WsMessage::Kind::Binary);
    auto env = vl_protocol::envelope::Envelope::from_bytes(frame->binary);
    ASSERT_TRUE(env.has_value());
    EXPECT_EQ(env->seq, expected_seq);
    auto opened = tech.open(*env);
    ASSERT_TRUE(opened) << "frame " << expected_seq;
    ++expected_seq;
  }
  // Numbers start at 1, so after 6 * 300 = 1800 frames the next expected one is 1801.
  EXPECT_EQ(expected_seq - 1, kThreads * kPerThread);
}

TEST(Sealer, SendAfterTheConnectionClosedUsesUpTheNumberAndDropsTheFrame) {
  auto [agent, tech] = cipher_pair();
  auto [out, frames] = runtime::BlockingQueue<WsMessage>::create();
  Sealer sealer(agent, out);
  { auto gone = std::move(frames); }
  sealer.send(msg::Pong{1});
  // The number is taken when the message is sealed, before the queue turns the frame away, so it
  // counts 1 although nothing was delivered.
  EXPECT_EQ(agent->cipher.send_number(), 1u);
}

TEST(Sealer, SendFnSealsThroughTheSameCipher) {
  auto [agent, tech] = cipher_pair();
  auto [out, frames] = runtime::BlockingQueue<WsMessage>::create();
  // The Sealer is a temporary, so the function has to keep what it needs after the Sealer is gone.
  const session::SendFn send = Sealer(agent, out).send_fn();
  send(msg::SessionMsg(msg::Chat{"tech", "hello"}));
  auto frame = frames.try_pop();
  ASSERT_TRUE(frame);
  auto opened = tech.open(*vl_protocol::envelope::Envelope::from_bytes(frame->binary));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened.value(), msg::SessionMsg(msg::Chat{"tech", "hello"}));
}

// Frames the hub has not taken when a session ends never reach its technician; the frames
// of the next session and the control frames keep their places, and the byte count stays
// that of what is left.
TEST(Sealer, EndingDropsTheSessionsQueuedFramesAndEveryLaterOne) {
  auto [ended_cipher, ended_tech] = cipher_pair();
  auto [next_cipher, next_tech] = cipher_pair();
  auto [out, frames] = runtime::BlockingQueue<WsMessage>::create();
  const Sealer ended(ended_cipher, out);
  const Sealer next(next_cipher, out);
  ended.send(msg::Pong{1});
  out.send(WsMessage::text_frame("control 1"));
  next.send(msg::Pong{2});
  ended.send(msg::Pong{3});
  out.send(WsMessage::text_frame("control 2"));
  next.send(msg::Pong{4});

  // Pongs 1 and 3 are still queued and are taken out; pong 5 comes after the end and is never
  // queued.
  ended.end();
  ended.send(msg::Pong{5});
  next.send(msg::Pong{6});

  std::vector<std::string> left;
  std::size_t bytes = 0;
  // Read before the loop, because every frame taken out lowers the gauge.
  const std::size_t counted = out.gauge().bytes();
  while (auto frame = frames.try_pop()) {
    bytes += frame->queued_bytes();
    if (frame->kind == WsMessage::Kind::Text) {
      left.push_back(frame->text);
      continue;
    }
    // Pongs 2, 4 and 6 are this session's first three frames, so they open only if none was lost
    // or moved.
    auto opened = next_tech.open(*vl_protocol::envelope::Envelope::from_bytes(frame->binary));
    ASSERT_TRUE(opened) << "a frame out of the next session's order";
    left.push_back("pong " + std::to_string(opened.value().get_if<msg::Pong>()->n));
  }
  EXPECT_EQ(left, (std::vector<std::string>{"control 1", "pong 2", "control 2", "pong 4", "pong 6"}));
  EXPECT_EQ(counted, bytes);
  EXPECT_EQ(out.gauge().bytes(), 0u);
}

}  // namespace
}  // namespace vl_agent::net
