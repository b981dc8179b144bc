/*
 * Pins the byte layout of an envelope and its reading back. A sample with a distinct run of bytes
 * in each field is written and compared with hand-written hex, then parsed whole, cut to the bare
 * header, and cut one byte short of it.
 */
#include "vl_protocol/envelope.hpp"

#include <gtest/gtest.h>

#include "support/tech_peer.hpp"

namespace vl_protocol::envelope {
namespace {

using vl_test::from_hex;

Envelope sample() {
  Envelope env;
  for (std::size_t i = 0; i < env.session_id.size(); ++i)
    env.session_id[i] = static_cast<std::uint8_t>(0xA0 + i);
  // The bytes 01 to 08 all differ, so a little-endian writer would produce 08 first and fail the
  // comparison.
  env.seq = 0x0102030405060708;
  for (std::size_t i = 0; i < env.nonce.size(); ++i) env.nonce[i] = static_cast<std::uint8_t>(0xB0 + i);
  for (std::size_t i = 0; i < env.tag.size(); ++i) env.tag[i] = static_cast<std::uint8_t>(0xC0 + i);
  env.ciphertext = {0xDE, 0xAD, 0xBE};
  return env;
}

TEST(Envelope, ToBytesLaysOutFieldsWithBigEndianNumber) {
  const auto expected = from_hex(
      "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"
      "0102030405060708"
      "b0b1b2b3b4b5b6b7b8b9babb"
      "c0c1c2c3c4c5c6c7c8c9cacbcccdcecf"
      "deadbe");
  EXPECT_EQ(sample().to_bytes(), expected);
}

TEST(Envelope, FromBytesReturnsTheSameFields) {
  const Envelope env = sample();
  const auto back = Envelope::from_bytes(env.to_bytes());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, env);
}

TEST(Envelope, FromBytesNeedsTheWholeHeaderAndAcceptsEmptyCiphertext) {
  const auto bytes = sample().to_bytes();
  // The fields before the ciphertext take 16 + 8 + 12 + 16 = 52 bytes, so this cut loses the last
  // byte of the tag.
  EXPECT_FALSE(Envelope::from_bytes(std::span(bytes).first(kHeaderSize - 1)));
  EXPECT_FALSE(Envelope::from_bytes({}));
  const auto header_only = Envelope::from_bytes(std::span(bytes).first(kHeaderSize));
  ASSERT_TRUE(header_only);
  EXPECT_TRUE(header_only->ciphertext.empty());
  EXPECT_EQ(header_only->seq, 0x0102030405060708u);
  EXPECT_EQ(header_only->tag, sample().tag);
}

}  // namespace
}  // namespace vl_protocol::envelope
