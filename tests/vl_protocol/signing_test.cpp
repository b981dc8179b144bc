/*
 * Checks Ed25519 key parsing and strict signature verification. A key arrives as base64 text,
 * parse_verifying_key turns it into a usable key or refuses it, and verify takes that key with a
 * message and a 64-byte signature. One RFC 8032 vector supplies the genuine input, which the tests
 * then alter.
 */
#include "vl_protocol/signing.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "support/tech_peer.hpp"
#include "support/testdata.hpp"
#include "vl_protocol/b64.hpp"

namespace vl_protocol::signing {
namespace {

using vl_test::Bytes;
using vl_test::from_hex;

struct Rfc8032Test1 {
  Bytes key, message, signature;
};

// Looks the vector up by name. If it is absent, the test is marked failed and the fields come back
// empty.
Rfc8032Test1 test1() {
  std::ifstream in(vl_test::testdata_path("crypto-vectors.json"));
  const auto all = nlohmann::json::parse(in);
  for (const auto& v : all.at("vectors"))
    if (v.at("name") == "ed25519-test-1")
      return {from_hex(v.at("public_key").get<std::string>()), from_hex(v.at("message").get<std::string>()),
              from_hex(v.at("signature").get<std::string>())};
  ADD_FAILURE() << "vector missing";
  return {};
}

// 32 bytes holding the little-endian number y with the sign bit of x.
Bytes encoded_y(std::uint64_t y_low, bool x_odd = false) {
  Bytes b(32, 0);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(y_low >> (8 * i));
  // The top bit of the last byte carries the sign of x; the other 255 bits hold y.
  if (x_odd) b[31] |= 0x80;
  return b;
}

// p - k = 2^255 - 19 - k, little-endian.
Bytes p_minus(std::uint8_t k) {
  Bytes b(32, 0xFF);
  // Only the lowest byte changes, which holds without a borrow for k up to 0xED. p_minus(0) is p
  // itself.
  b[0] = static_cast<std::uint8_t>(0xED - k);
  b[31] = 0x7F;
  return b;
}

TEST(Signing, Rfc8032Test1Verifies) {
  const auto v = test1();
  const auto key = parse_verifying_key(b64::encode(v.key));
  ASSERT_TRUE(key);
  EXPECT_TRUE(verify(*key, v.message, v.signature));
  EXPECT_FALSE(verify(*key, Bytes{0x00}, v.signature));
}

TEST(Signing, KeyTextIsStrictPaddedBase64OfThirtyTwoBytes) {
  const std::string text = b64::encode(test1().key);
  // 32 bytes make ten full groups and one padded group: 40 + 4 characters.
  ASSERT_EQ(text.size(), 44u);
  // Whitespace around the text is dropped, but a space inside it is refused, as is a missing pad
  // character.
  EXPECT_TRUE(parse_verifying_key(text + "\n"));
  EXPECT_TRUE(parse_verifying_key("  " + text + "\r\n"));
  EXPECT_FALSE(parse_verifying_key(text.substr(0, 43)));
  EXPECT_FALSE(parse_verifying_key(text.substr(0, 20) + " " + text.substr(20)));
  // 31, 32 and 33 bytes all encode to 44 characters, so the decoded length has to be checked, not
  // the text length.
  Bytes short_key = test1().key;
  short_key.pop_back();
  EXPECT_FALSE(parse_verifying_key(b64::encode(short_key)));
  Bytes long_key = test1().key;
  long_key.push_back(0);
  EXPECT_FALSE(parse_verifying_key(b64::encode(long_key)));
}

TEST(Signing, KeyMustDecodeToACurvePointButMayHaveSmallOrder) {
  struct Case {
    const char* name;
    Bytes key;
    bool parses;
  };
  // A y of p or more is refused because it would be a second encoding of a smaller y. At y = 1, x
  // is 0 and has no negative, so the sign bit must be clear. Small-order points do parse; verify
  // refuses them later.
  const Case cases[] = {
      {"y = 2 is off the curve", encoded_y(2), false},
      {"y = 7 is off the curve", encoded_y(7), false},
      {"y = p is not canonical", p_minus(0), false},
      {"y = p + 1 is not canonical",
       [] {
         Bytes b = p_minus(0);
         b[0] += 1;
         return b;
       }(),
       false},
      {"x = 0 with the sign bit set", encoded_y(1, true), false},
      {"identity", encoded_y(1), true},
      {"order 2 (y = p - 1)", p_minus(1), true},
      {"order 4 (y = 0)", encoded_y(0), true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parse_verifying_key(b64::encode(c.key)).has_value(), c.parses) << c.name;
}

TEST(Signing, StrictVerificationRefusesMalleableAndSmallOrderSignatures) {
  const auto v = test1();
  const auto key = parse_verifying_key(b64::encode(v.key));
  ASSERT_TRUE(key);

  // s + L, with L = 2^252 + 27742317777372353535851937790883648493 little-endian.
  const Bytes order = from_hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  // Adding L to s leaves the signature equation true, because L times the base point is the
  // identity. Only a check that s is below L refuses it.
  Bytes malleable = v.signature;
  unsigned carry = 0;
  // Bytes 0 to 31 hold R and 32 to 63 hold s, little-endian, so the carry runs upwards. A sum is
  // at most 255 + 255 + 1 = 511, so the carry is 0 or 1.
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = malleable[32 + i] + order[i] + carry;
    malleable[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  EXPECT_FALSE(verify(*key, v.message, malleable));

  Bytes short_sig(v.signature.begin(), v.signature.end() - 1);
  Bytes long_sig = v.signature;
  long_sig.push_back(0);
  EXPECT_FALSE(verify(*key, v.message, short_sig));
  EXPECT_FALSE(verify(*key, v.message, long_sig));

  // R = identity and s = 0 satisfy the bare equation under the identity key for any message.
  const auto identity = parse_verifying_key(b64::encode(encoded_y(1)));
  ASSERT_TRUE(identity);
  Bytes forgery = encoded_y(1);
  // The 32 bytes added here are s = 0.
  forgery.resize(64, 0);
  for (const Bytes& message : {Bytes{}, vl_test::bytes_of("manifest")})
    EXPECT_FALSE(verify(*identity, message, forgery));

  // A small-order R under a genuine key.
  Bytes small_r = v.signature;
  std::fill(small_r.begin(), small_r.begin() + 32, 0);
  // y = 1, the identity, now stands in for R while s stays genuine.
  small_r[0] = 1;
  EXPECT_FALSE(verify(*key, v.message, small_r));
}

}  // namespace
}  // namespace vl_protocol::signing
