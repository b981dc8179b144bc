/*
 * Exercises SessionCipher, which seals messages into numbered envelopes and opens those of the
 * other side. Both ends share a key and a session id but differ in role, and the role selects the
 * direction part of the nonce. Some tests pair two SessionCipher objects; others use TechPeer, so
 * that the wire format is checked against a second implementation. The state that matters is the
 * send number and the highest accepted receive number, and much of the file pins down when these
 * move and when they must not.
 */
#include "vl_protocol/crypto.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/tech_peer.hpp"
#include "vl_protocol/messages/session.hpp"

namespace vl_protocol::crypto {
namespace {

using envelope::Envelope;
using envelope::SessionId;
using vl_test::Bytes;
using vl_test::bytes_of;
using vl_test::TechPeer;

constexpr SessionId kSession = {0x6f, 0x1c, 0x2a, 0x90, 0x11, 0x22, 0x43, 0x44,
                                0x85, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc};

Key test_key() {
  Key key{};
  // Gives the bytes 1, 4, 7 and so on, so each test gets the same key and no two neighbouring
  // bytes are equal.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(3 * i + 1);
  return key;
}

Envelope parse(const Bytes& frame) {
  auto env = Envelope::from_bytes(frame);
  // An EXPECT does not leave the function, so a frame that fails to parse yields an empty Envelope
  // and the calling test goes on to fail in its own checks.
  EXPECT_TRUE(env);
  return env ? *env : Envelope{};
}

Bytes to_vec(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

TEST(SessionCipher, SealNumbersFromOneAndBuildsTheNonceFromDirectionAndNumber) {
  SessionCipher agent(test_key(), kSession, Role::Agent);
  SessionCipher tech(test_key(), kSession, Role::Technician);
  for (std::uint64_t n = 1; n <= 10; ++n) {
    const Envelope a = agent.seal_bytes(bytes_of("x"));
    const Envelope t = tech.seal_bytes(bytes_of("x"));
    EXPECT_EQ(a.seq, n);
    EXPECT_EQ(a.session_id, kSession);
    // The nonce is 12 bytes: four for the direction, 1 for the agent and 2 for the technician,
    // then the number as eight big-endian bytes. With n at most 10, only the last byte changes.
    const envelope::Nonce agent_nonce = {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(n)};
    const envelope::Nonce tech_nonce = {0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(n)};
    EXPECT_EQ(a.nonce, agent_nonce);
    EXPECT_EQ(t.nonce, tech_nonce);
    EXPECT_EQ(a.ciphertext.size(), 1u);
  }
  // Sending and receiving are counted apart: ten seals leave the receive number at 0.
  EXPECT_EQ(agent.send_number(), 10u);
  EXPECT_EQ(agent.receive_number(), 0u);
}

TEST(SessionCipher, TechnicianWrittenFromTheWireFormatOpensAgentEnvelopesAndBack) {
  SessionCipher agent(test_key(), kSession, Role::Agent);
  TechPeer tech = TechPeer::with_session_key(kSession, test_key());

  for (const std::string& text :
       std::vector<std::string>{"", "{\"type\":\"Ping\"}", std::string(70'000, 'z')}) {
    const Bytes up = agent.seal_bytes(to_vec(text)).to_bytes();
    // The ciphertext is as long as the plaintext, so an empty message still makes a frame of
    // kHeaderSize bytes.
    EXPECT_EQ(up.size(), envelope::kHeaderSize + text.size());
    EXPECT_EQ(tech.open(up), to_vec(text));

    // The reply goes through parse, so this direction covers reading the frame bytes as well as
    // decryption.
    const auto down = agent.open_bytes(parse(tech.seal(to_vec(text))));
    ASSERT_TRUE(down) << display(down.error());
    EXPECT_EQ(*down, to_vec(text));
  }
  EXPECT_EQ(agent.receive_number(), 3u);
}

TEST(SessionCipher, SealFrameAppendsTheEnvelopesBytesAndNumbersLikeSealBytes) {
  SessionCipher framed(test_key(), kSession, Role::Agent);
  SessionCipher enveloped(test_key(), kSession, Role::Agent);
  TechPeer tech = TechPeer::with_session_key(kSession, test_key());
  for (const std::string& text :
       std::vector<std::string>{"", "{\"type\":\"Ping\"}", std::string(70'000, 'z')}) {
    // The two marker bytes would be lost or changed if seal_frame cleared the buffer or wrote from
    // its start.
    Bytes frame = {0xEE, 0xEE};  // appended after what the buffer holds
    framed.seal_frame(to_vec(text), frame);
    // Both ciphers have the same key, session, role and number at each step, so their frames must
    // match byte for byte.
    const Bytes expected = enveloped.seal_bytes(to_vec(text)).to_bytes();
    ASSERT_EQ(frame.size(), 2 + expected.size());
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 2), (Bytes{0xEE, 0xEE}));
    EXPECT_EQ(Bytes(frame.begin() + 2, frame.end()), expected);
    EXPECT_EQ(tech.open(Bytes(frame.begin() + 2, frame.end())), to_vec(text));
  }
  EXPECT_EQ(framed.send_number(), 3u);
}

TEST(SessionCipher, RefusalsFollowTheCheckOrderAndChangeNothing) {
  SessionCipher agent(test_key(), kSession, Role::Agent);
  TechPeer tech = TechPeer::with_session_key(kSession, test_key());
  // Accepting number 5 first gives the cases below a boundary: 5 and lower are stale, 6 is the
  // next new one.
  ASSERT_TRUE(agent.open_bytes(parse(tech.seal_numbered(5, bytes_of("five")))));

  SessionId other = kSession;
  other[15] ^= 1;
  struct Case {
    const char* name;
    std::uint64_t seq;
    void (*tamper)(Envelope&, const SessionId&);
    CryptoError expected;
  };
  // The order of checks is session, number, nonce, then authentication. Each case breaks one check
  // while passing the ones before it, so the error tells which check refused. Changing seq from 6
  // to 9 alone, for example, passes the number check but leaves a nonce built for 6.
  const Case cases[] = {
      // Another session is refused before the number is looked at, even a stale number.
      {"other session, stale number", 3, [](Envelope& e, const SessionId& o) { e.session_id = o; },
       CryptoError::WrongSession},
      {"same number again", 5, [](Envelope&, const SessionId&) {}, CryptoError::Replayed},
      {"lower number", 4, [](Envelope&, const SessionId&) {}, CryptoError::Replayed},
      {"number field changed alone", 6, [](Envelope& e, const SessionId&) { e.seq = 9; },
       CryptoError::NonceMismatch},
      {"agent's own direction", 6, [](Envelope& e, const SessionId&) { e.nonce[3] = kAgentDirection; },
       CryptoError::NonceMismatch},
      // The number is authenticated as associated data, not only through the nonce.
      {"number and nonce changed together", 6,
       [](Envelope& e, const SessionId&) {
         e.seq = 9;
         // Rebuilding the nonce for 9 gets the envelope past the nonce check, so what is left to
         // refuse it is the authentication.
         e.nonce = nonce_for(kTechnicianDirection, 9);
       },
       CryptoError::AuthenticationFailed},
      {"ciphertext bit", 6, [](Envelope& e, const SessionId&) { e.ciphertext[0] ^= 0x01; },
       CryptoError::AuthenticationFailed},
      {"tag bit", 6, [](Envelope& e, const SessionId&) { e.tag[15] ^= 0x80; },
       CryptoError::AuthenticationFailed},
  };
  for (const Case& c : cases) {
    Envelope env = parse(tech.seal_numbered(c.seq, bytes_of("payload")));
    c.tamper(env, other);
    const auto opened = agent.open_bytes(env);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error(), c.expected) << c.name;
    // A refused envelope must not move the receive number. If a forged 9 did, the genuine 6 after
    // this loop would be turned away as a replay.
    EXPECT_EQ(agent.receive_number(), 5u) << c.name;
  }
  // The refusals left the cipher as it was: the next genuine envelope opens.
  const auto next = agent.open_bytes(parse(tech.seal_numbered(6, bytes_of("six"))));
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, bytes_of("six"));
}

TEST(SessionCipher, AnEnvelopeTheAgentSealedIsRefusedWhenHandedBack) {
  SessionCipher agent(test_key(), kSession, Role::Agent);
  const Envelope own = agent.seal_bytes(bytes_of("echo"));
  // The envelope has number 1, which is new to the receiving side, so the number check passes and
  // the agent's own direction in the nonce is what gets it refused.
  const auto opened = agent.open_bytes(own);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), CryptoError::NonceMismatch);
}

TEST(SessionCipher, GapsAreAllowedButNumbersOnlyGrow) {
  SessionCipher agent(test_key(), kSession, Role::Agent);
  TechPeer tech = TechPeer::with_session_key(kSession, test_key());
  auto open_n = [&](std::uint64_t n) {
    return agent.open_bytes(parse(tech.seal_numbered(n, bytes_of("m"))));
  };

  // The receive number starts at 0 and a new number must be greater, so 0 can never be accepted.
  const auto zero = open_n(0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(), CryptoError::Replayed);
  EXPECT_TRUE(open_n(2));
  EXPECT_TRUE(open_n(7));
  // Once 7 is accepted, the skipped numbers 3 to 6 are lost for good, just like 7 itself. A late
  // envelope is not told apart from a repeated one.
  for (std::uint64_t n = 3; n <= 7; ++n) {
    const auto r = open_n(n);
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error(), CryptoError::Replayed) << n;
  }
  EXPECT_TRUE(open_n(8));
  EXPECT_EQ(agent.receive_number(), 8u);
}

TEST(SessionCipher, OpeningTheSameEnvelopeTwiceIsAReplay) {
  SessionCipher agent(test_key(), kSession, Role::Agent);
  SessionCipher tech(test_key(), kSession, Role::Technician);
  // An empty plaintext is a valid message: it opens as an empty value, not as a failure.
  const Envelope env = tech.seal_bytes({});
  const auto first = agent.open_bytes(env);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->empty());
  const auto second = agent.open_bytes(env);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), CryptoError::Replayed);
}

TEST(SessionCipher, ADifferentKeyFailsAuthentication) {
  SessionCipher agent(test_key(), kSession, Role::Agent);
  Key other = test_key();
  // One flipped key bit is enough. Session, number and nonce all still agree, so the failure can
  // only come from authentication.
  other[0] ^= 1;
  SessionCipher tech(other, kSession, Role::Technician);
  const auto r = agent.open_bytes(tech.seal_bytes(bytes_of("hello")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CryptoError::AuthenticationFailed);
  EXPECT_EQ(agent.receive_number(), 0u);
}

TEST(SessionCipher, MessagesTravelAsCompactJsonBothWays) {
  SessionCipher agent(test_key(), kSession, Role::Agent);
  TechPeer tech = TechPeer::with_session_key(kSession, test_key());
  const messages::SessionMsg pong = messages::Pong{42};

  const auto plaintext = tech.open(agent.seal_to_bytes(pong));
  ASSERT_TRUE(plaintext);
  EXPECT_EQ(std::string(plaintext->begin(), plaintext->end()), R"({"type":"Pong","n":42})");

  // Here "n" stands before "type", so reading must not depend on the order of the JSON members.
  const auto back = agent.open(parse(tech.seal(bytes_of(R"({"n":7,"type":"Ping"})"))));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, messages::SessionMsg(messages::Ping{7}));
}

TEST(SessionCipher, SealGivesANumberedEnvelopeThatOpensAsTheMessageAndMatchesTheFastPath) {
  SessionCipher agent(test_key(), kSession, Role::Agent);
  SessionCipher fast(test_key(), kSession, Role::Agent);
  SessionCipher tech(test_key(), kSession, Role::Technician);
  const std::vector<messages::SessionMsg> sent = {
      messages::Pong{42}, messages::Chat{"Ann", std::string(70'000, 'z')}, messages::Ping{7}};
  for (std::uint64_t n = 1; n <= sent.size(); ++n) {
    const messages::SessionMsg& msg = sent[n - 1];
    const Envelope env = agent.seal(msg);
    EXPECT_EQ(env.seq, n);
    EXPECT_EQ(env.session_id, kSession);
    // Both agents have sealed the same messages in the same order, so seal and seal_to_bytes must
    // agree in number, nonce and ciphertext.
    EXPECT_EQ(env.to_bytes(), fast.seal_to_bytes(msg)) << "same number, same bytes";
    const auto opened = tech.open(env);
    ASSERT_TRUE(opened) << display(opened.error());
    EXPECT_EQ(*opened, msg);
  }
  EXPECT_EQ(agent.send_number(), sent.size());
  EXPECT_EQ(tech.receive_number(), sent.size());
}

TEST(SessionCipher, AnAuthenticButUnreadablePlaintextUsesUpItsNumber) {
  for (const std::string text : {"", "{", R"({"type":"NoSuchMessage"})"}) {
    SessionCipher agent(test_key(), kSession, Role::Agent);
    TechPeer tech = TechPeer::with_session_key(kSession, test_key());
    const Envelope env = parse(tech.seal(to_vec(text)));
    const auto r = agent.open(env);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), CryptoError::MalformedPlaintext) << text;
    // Unlike the refusals above, this envelope passed authentication, so its number is spent
    // before the text is read as a message. Opening it again therefore reports a replay, not the
    // malformed text.
    EXPECT_EQ(agent.receive_number(), env.seq);
    const auto again = agent.open(env);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), CryptoError::Replayed);
  }
}

TEST(CryptoError, DisplayTexts) {
  EXPECT_EQ(display(CryptoError::WrongSession), "envelope belongs to another session");
  EXPECT_EQ(display(CryptoError::Replayed), "replayed or out-of-order sequence number");
  EXPECT_EQ(display(CryptoError::NonceMismatch), "nonce does not match direction/sequence");
  EXPECT_EQ(display(CryptoError::AuthenticationFailed), "authentication failed");
  EXPECT_EQ(display(CryptoError::MalformedPlaintext), "malformed plaintext");
}

}  // namespace
}  // namespace vl_protocol::crypto
