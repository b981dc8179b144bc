/*
 * Checks the agent's half of a SPAKE2 password key exchange and the encrypted session it opens.
 * The Spake2 tests compare the arithmetic, transcript and keys with vectors from a JSON file. The
 * Pairing tests run an AgentExchange against a TechPeer: create gives the agent's share, attempt
 * answers it with the peer's share and confirmation, and verify checks both and returns a cipher
 * and the agent's own confirmation. Since verify consumes the exchange, loops over failing input
 * create a new one for each case.
 */
#include "vl_protocol/pake.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "support/tech_peer.hpp"
#include "support/testdata.hpp"

namespace vl_protocol::pake {
namespace {

using envelope::SessionId;
using vl_test::Bytes;
using vl_test::bytes_of;
using vl_test::from_hex;
using vl_test::TechPeer;
using vl_test::to_hex;

// Session id used by both ends. Tests that need a mismatch copy it and flip one bit.
constexpr SessionId kSession = {0x3b, 0x7e, 0x1f, 0x52, 0x9c, 0x0d, 0x4a, 0x61,
                                0xb2, 0x8e, 0x5f, 0x10, 0x27, 0xd4, 0xc3, 0x99};

// Filters the vector file by `kind`, keeping file order. An unknown kind gives an empty array, not
// a failure; a file that can't be read makes parse throw, which fails the calling test.
nlohmann::json vectors_of_kind(const std::string& kind) {
  std::ifstream in(vl_test::testdata_path("crypto-vectors.json"));
  const auto all = nlohmann::json::parse(in);
  nlohmann::json out = nlohmann::json::array();
  for (const auto& v : all.at("vectors"))
    if (v.at("kind") == kind) out.push_back(v);
  return out;
}

// Decodes hex into an array of N bytes. A wrong length is recorded as a failure, and the min()
// keeps the copy inside both buffers, leaving missing bytes zero. EXPECT is needed here because
// ASSERT returns without a value and so can't be used in a function that returns one.
template <std::size_t N>
std::array<std::uint8_t, N> fixed(const std::string& hex) {
  const Bytes b = from_hex(hex);
  std::array<std::uint8_t, N> out{};
  EXPECT_EQ(b.size(), N) << hex;
  std::copy_n(b.begin(), std::min(N, b.size()), out.begin());
  return out;
}

TEST(Spake2, Rfc9382VectorsDriveSharesTranscriptKeysAndConfirmations) {
  const auto vectors = vectors_of_kind("spake2");
  // Guards the loop below, which would pass without checking anything if the list were empty.
  ASSERT_EQ(vectors.size(), 4u);
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.at("name").get<std::string>());
    // Taking y from the vector instead of a random source makes B's share and all that follows
    // reproducible.
    const auto y = fixed<kScalarSize>(v.at("y"));
    const auto w = fixed<kScalarSize>(v.at("w"));
    const std::string id_a = v.at("A"), id_b = v.at("B");
    const Bytes aad = bytes_of(v.at("aad").get<std::string>());
    const Bytes pa = from_hex(v.at("pA").get<std::string>());

    const auto pb = share_b(y, w);
    ASSERT_TRUE(pb);
    EXPECT_EQ(to_hex(*pb), v.at("pB"));

    // The stages are compared in the order they are derived, so the first mismatch shows which one
    // went wrong: share, transcript, key schedule, then confirmation.
    const auto tt = transcript_b(y, w, *pb, pa, id_a, id_b);
    ASSERT_TRUE(tt);
    EXPECT_EQ(to_hex(*tt), v.at("TT"));

    const KeySchedule ks = key_schedule(*tt, aad);
    EXPECT_EQ(to_hex(ks.ke), v.at("Ke"));
    EXPECT_EQ(to_hex(ks.ka), v.at("Ka"));
    EXPECT_EQ(to_hex(ks.kca), v.at("KcA"));
    EXPECT_EQ(to_hex(ks.kcb), v.at("KcB"));
    // A's confirmation is the MAC of the transcript under KcA. B's uses KcB, so the two differ
    // although they cover the same transcript.
    EXPECT_EQ(to_hex(mac(ks.kca, *tt)), v.at("AConf"));

    const Bytes a_conf = from_hex(v.at("AConf").get<std::string>());
    // Runs the same steps in one call, which returns keys only if A's confirmation matches.
    const auto keys = respond_b(y, w, *pb, pa, a_conf, id_a, id_b, aad);
    ASSERT_TRUE(keys);
    EXPECT_EQ(to_hex(keys->ke), v.at("Ke"));
    EXPECT_EQ(to_hex(keys->confirmation), v.at("BConf"));

    // B's own confirmation is not A's.
    const auto reflected = respond_b(y, w, *pb, pa, keys->confirmation, id_a, id_b, aad);
    ASSERT_FALSE(reflected);
    EXPECT_EQ(reflected.error(), PakeError::ConfirmationFailed);
  }
}

TEST(Spake2, ConstantsDecodeToTheRfcPoints) {
  for (const auto& v : vectors_of_kind("ec-point")) {
    const std::string name = v.at("name");
    // Any vector name other than the M one is taken to be N.
    const std::string_view hex = name == "spake2-p256-M" ? kPointM : kPointN;
    EXPECT_EQ(hex, v.at("compressed").get<std::string>()) << name;
    // The constants are stored compressed, so decoding has to recover y. Comparing the
    // uncompressed form checks that the right one of the two roots was picked.
    EXPECT_EQ(to_hex(constant_point(hex)), v.at("uncompressed")) << name;
  }
}

// Changes one input of the password scalar at a time and expects a different result. The equality
// with Password::code shows that a code goes in as the bytes of its digits, leading zero included.
TEST(Spake2, PasswordScalarDependsOnSessionKindAndSecret) {
  const Bytes code = bytes_of("04213");
  SessionId other = kSession;
  other[0] ^= 0x80;
  const Scalar base = derive_w("code", kSession, code);
  EXPECT_EQ(base, Password::code(kSession, "04213").w());
  EXPECT_NE(base, derive_w("code", other, code));
  EXPECT_NE(base, derive_w("unattended", kSession, code));
  // The same five bytes as the code, so only the kind differs.
  EXPECT_NE(base, Password::unattended(kSession, code).w());
  EXPECT_NE(base, derive_w("code", kSession, bytes_of("04214")));
}

TEST(Pairing, CodeAndUnattendedSecretPairWithTheTechnicianAndTrafficFlowsBothWays) {
  Bytes hash(32);
  // Gives 0xF0 to 0xFF, then 0xE0 to 0xEF: 32 distinct bytes outside ASCII, so the secret must
  // pass through as raw bytes and not as text.
  for (std::size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<std::uint8_t>(0xF0 ^ i);
  struct Case {
    const char* name;
    Password password;
    TechPeer tech;
  };
  Case cases[] = {
      {"code", Password::code(kSession, "00917"), TechPeer::with_code(kSession, "00917")},
      {"unattended", Password::unattended(kSession, hash),
       TechPeer(kSession, TechPeer::Kind::Unattended, hash)},
  };
  // Taken by non-const reference because the peer carries state from attempt through confirm to
  // seal and open.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto exchange = AgentExchange::create(c.password);
    ASSERT_TRUE(exchange);
    const auto attempt = c.tech.attempt(exchange->share());
    ASSERT_TRUE(attempt);
    // The peer's attempt is built on the agent's share, so verify can only follow it. The
    // std::move marks the exchange as used up by this call.
    auto verified = std::move(*exchange).verify(attempt->share, attempt->confirmation);
    ASSERT_TRUE(verified) << display(verified.error());
    ASSERT_TRUE(c.tech.confirm(verified->confirmation));

    crypto::SessionCipher& cipher = verified->cipher;
    EXPECT_EQ(cipher.role(), crypto::Role::Agent);
    EXPECT_EQ(cipher.session_id(), kSession);
    // Both directions start counting at zero.
    EXPECT_EQ(cipher.send_number(), 0u);
    EXPECT_EQ(cipher.receive_number(), 0u);

    // One message each way: what the agent seals the peer opens, then the reverse. Equal keys on
    // both ends but swapped directions would fail here.
    const Bytes up = cipher.seal_bytes(bytes_of("{\"hello\":1}")).to_bytes();
    EXPECT_EQ(c.tech.open(up), bytes_of("{\"hello\":1}"));
    const auto env = envelope::Envelope::from_bytes(c.tech.seal(bytes_of("{\"back\":2}")));
    ASSERT_TRUE(env);
    const auto down = cipher.open_bytes(*env);
    ASSERT_TRUE(down);
    EXPECT_EQ(*down, bytes_of("{\"back\":2}"));
  }
}

// Each peer differs from the agent in one respect: the code, the session, or the kind with the
// same five bytes. A share is a valid curve point whatever the password was, so the mismatch can't
// show before the confirmation is compared.
TEST(Pairing, WrongCodeSessionOrKindFailsConfirmationNotTheShare) {
  const Password agent_password = Password::code(kSession, "31337");
  SessionId other = kSession;
  other[15] ^= 1;
  const Bytes code = bytes_of("31337");
  TechPeer techs[] = {
      TechPeer::with_code(kSession, "31338"),
      TechPeer::with_code(other, "31337"),
      TechPeer(kSession, TechPeer::Kind::Unattended, code),
  };
  for (TechPeer& tech : techs) {
    auto exchange = AgentExchange::create(agent_password);
    ASSERT_TRUE(exchange);
    const auto attempt = tech.attempt(exchange->share());
    ASSERT_TRUE(attempt);
    const auto verdict = std::move(*exchange).verify(attempt->share, attempt->confirmation);
    ASSERT_FALSE(verdict);
    EXPECT_EQ(verdict.error(), PakeError::ConfirmationFailed);
  }
}

TEST(Pairing, MalformedSharesAreInvalid) {
  const Password password = Password::code(kSession, "55555");
  TechPeer tech = TechPeer::with_code(kSession, "55555");

  // One genuine attempt supplies the share that the cases below alter, and a confirmation to send
  // with them.
  auto exchange = AgentExchange::create(password);
  ASSERT_TRUE(exchange);
  const auto attempt = tech.attempt(exchange->share());
  ASSERT_TRUE(attempt);
  const Bytes good = attempt->share;

  // An uncompressed P-256 point is 0x04, then 32 bytes of x and 32 of y, 65 in all. This swaps the
  // leading byte and keeps the length, so the prefix alone must cause the refusal.
  auto with_prefix = [&](std::uint8_t b) {
    Bytes s = good;
    s[0] = b;
    return s;
  };
  Bytes off_curve = good;
  off_curve[64] ^= 0x01;  // y + 1 is not a square root of the same right-hand side
  Bytes longer = good;
  longer.push_back(0);
  struct Case {
    const char* name;
    Bytes share;
  };
  // The w·M case has a valid encoding and lies on the curve. It fails one step later: the agent
  // subtracts w·M from the share, which leaves the point at infinity.
  const Case cases[] = {
      {"64 bytes", Bytes(good.begin(), good.end() - 1)},
      {"66 bytes", longer},
      {"prefix 02", with_prefix(0x02)},
      {"prefix 03", with_prefix(0x03)},
      {"prefix 00", with_prefix(0x00)},
      {"hybrid prefix 06", with_prefix(0x06)},
      {"not on the curve", off_curve},
      {"w·M unmasks to infinity", tech.w_times_m()},
      {"empty", Bytes{}},
  };
  for (const Case& c : cases) {
    auto fresh = AgentExchange::create(password);
    ASSERT_TRUE(fresh);
    const auto verdict = std::move(*fresh).verify(c.share, attempt->confirmation);
    ASSERT_FALSE(verdict) << c.name;
    // InvalidShare, not ConfirmationFailed: the share is judged before the confirmation counts.
    EXPECT_EQ(verdict.error(), PakeError::InvalidShare) << c.name;
  }
}

TEST(Pairing, ConfirmationMustBeExactlyTheExpectedThirtyTwoBytes) {
  const Password password = Password::code(kSession, "12121");
  TechPeer tech = TechPeer::with_code(kSession, "12121");
  // Changes the last of the 32 bytes, so a comparison that stops early would miss it.
  auto flip = [](Bytes b) {
    b[31] ^= 0x01;
    return b;
  };
  auto extend = [](Bytes b) {
    b.push_back(0);
    return b;
  };
  auto cut = [](Bytes b) {
    b.pop_back();
    return b;
  };
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing.
    Bytes (*change)(Bytes);
  };
  // The 33-byte case starts with the correct 32 bytes, so it passes if only that prefix is
  // compared; the length must be checked too.
  const Case cases[] = {{"31 bytes", cut}, {"33 bytes with the right prefix", extend}, {"one bit", flip}};
  for (const Case& c : cases) {
    auto exchange = AgentExchange::create(password);
    ASSERT_TRUE(exchange);
    const auto attempt = tech.attempt(exchange->share());
    ASSERT_TRUE(attempt);
    const auto verdict = std::move(*exchange).verify(attempt->share, c.change(attempt->confirmation));
    ASSERT_FALSE(verdict) << c.name;
    EXPECT_EQ(verdict.error(), PakeError::ConfirmationFailed) << c.name;
  }
}

TEST(Pairing, ASubstitutedValidShareFailsConfirmation) {
  const Password password = Password::code(kSession, "80808");
  TechPeer tech = TechPeer::with_code(kSession, "80808");
  auto exchange = AgentExchange::create(password);
  ASSERT_TRUE(exchange);
  const auto first = tech.attempt(exchange->share());
  // A second attempt against the same agent share draws a new share. Both are valid and use the
  // right password.
  const auto second = tech.attempt(exchange->share());
  ASSERT_TRUE(first && second);
  ASSERT_NE(first->share, second->share);
  // The confirmation covers the transcript, which contains the peer's share, so the one made for
  // the first share doesn't fit the second.
  const auto verdict = std::move(*exchange).verify(second->share, first->confirmation);
  ASSERT_FALSE(verdict);
  EXPECT_EQ(verdict.error(), PakeError::ConfirmationFailed);
}

TEST(Pairing, RetryWithANewShareFromTheSamePasswordSucceeds) {
  const Password password = Password::code(kSession, "24680");
  auto first = AgentExchange::create(password);
  auto second = AgentExchange::create(password);
  ASSERT_TRUE(first && second);
  // The password is the same, but each exchange draws its own secret scalar, so the shares differ.
  EXPECT_NE(first->share(), second->share());

  TechPeer mistyped = TechPeer::with_code(kSession, "24681");
  const auto bad = mistyped.attempt(first->share());
  ASSERT_TRUE(bad);
  // Spends only the first exchange; the second was created beforehand and still accepts a correct
  // attempt.
  const auto refused = std::move(*first).verify(bad->share, bad->confirmation);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), PakeError::ConfirmationFailed);

  TechPeer tech = TechPeer::with_code(kSession, "24680");
  const auto good = tech.attempt(second->share());
  ASSERT_TRUE(good);
  auto accepted = std::move(*second).verify(good->share, good->confirmation);
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(tech.confirm(accepted->confirmation));
}

TEST(Pairing, AnExchangeVerifiesOnlyOnce) {
  const Password password = Password::code(kSession, "11111");
  TechPeer tech = TechPeer::with_code(kSession, "11111");
  auto exchange = AgentExchange::create(password);
  ASSERT_TRUE(exchange);
  const auto attempt = tech.attempt(exchange->share());
  ASSERT_TRUE(attempt);
  // Moved into a named object so that verify can be called on it twice.
  AgentExchange ex = std::move(*exchange);
  // Three zero bytes are no valid share. The call fails, and the failure still uses up the
  // exchange.
  ASSERT_FALSE(std::move(ex).verify(Bytes(3), attempt->confirmation));
  // The right share and confirmation no longer open a spent exchange.
  const auto again = std::move(ex).verify(attempt->share, attempt->confirmation);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), PakeError::ConfirmationFailed);
}

TEST(Spake2, SecretScalarIsDrawnByRejectionBelowTheOrder) {
  // The order n of the P-256 group, big-endian. Valid secret scalars run from 1 to n - 1.
  const Bytes order = from_hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
  Bytes below = order;
  // The last byte goes from 0x51 to 0x50 without a borrow, which gives n - 1, the largest valid
  // scalar.
  below[31] -= 1;
  // The first three draws must be rejected: n itself, a value above n, and zero. The fourth is
  // accepted.
  std::vector<Bytes> draws = {order, Bytes(32, 0xFF), Bytes(32, 0), below};
  std::size_t used = 0;
  const code::RandomSource scripted = [&](std::span<std::uint8_t> out) {
    // Reports failure once the script runs out, standing in for a random source that stops
    // working.
    if (used >= draws.size() || out.size() != 32) return false;
    std::copy(draws[used].begin(), draws[used].end(), out.begin());
    ++used;
    return true;
  };
  const auto s = draw_scalar(scripted);
  ASSERT_TRUE(s);
  EXPECT_EQ(Bytes(s->begin(), s->end()), below);
  // Four draws for one scalar: a rejected draw is replaced by a new one, not reduced modulo n.
  EXPECT_EQ(used, 4u);
  // All draws are used up, so the source now fails. The failure must reach the caller here and
  // through create, instead of a scalar from unfilled bytes.
  EXPECT_FALSE(draw_scalar(scripted));
  EXPECT_FALSE(AgentExchange::create(Password::code(kSession, "00000"), scripted));
}

TEST(PakeError, DisplayTexts) {
  EXPECT_EQ(display(PakeError::InvalidShare), "invalid key share");
  EXPECT_EQ(display(PakeError::ConfirmationFailed),
            "key confirmation failed (wrong code or password, or the messages were changed)");
}

}  // namespace
}  // namespace vl_protocol::pake
