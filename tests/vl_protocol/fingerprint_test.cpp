/*
 * Checks the text forms of a 32-byte digest. The helpers spell one known digest in many ways, as
 * hex with various separators and as base64, and each spelling has to parse to the same bytes.
 * Texts of the wrong length, alphabet or label have to be refused, and key pins are kept apart
 * from certificate fingerprints by their label.
 */
#include "vl_protocol/fingerprint.hpp"

#include <gtest/gtest.h>

#include "vl_protocol/b64.hpp"

namespace vl_protocol::fingerprint {
namespace {

// The values climb from A0 to FD (160 + 31 * 3 = 253), so none wraps and no two are equal; a lost
// or swapped byte can't go unnoticed.
Digest counting_digest() {
  Digest d{};
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(0xA0 + i * 3);
  return d;
}

// Byte i starts at i * 3 of the canonical text, since each pair is followed by a colon. The
// spellings built here therefore rely on format_fingerprint being right.
std::string hex_joined(const Digest& d, std::string_view sep, bool lower) {
  std::string canon = format_fingerprint(d);
  std::string out;
  for (std::size_t i = 0; i < 32; ++i) {
    if (i > 0) out += sep;
    std::string pair = canon.substr(i * 3, 2);
    if (lower)
      for (char& c : pair) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out += pair;
  }
  return out;
}

std::string to_url_safe(std::string s) {
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

TEST(Fingerprint, FormatIsUpperCaseHexPairs) {
  const Digest zero{};
  std::string expected = "00";
  for (int i = 1; i < 32; ++i) expected += ":00";
  EXPECT_EQ(format_fingerprint(zero), expected);
  // 32 pairs and 31 colons: 32 * 2 + 31 = 95.
  EXPECT_EQ(format_fingerprint(zero).size(), 95u);
  const std::uint8_t some[] = {0x0A, 0xFF, 0x5c};
  // The formatter doesn't insist on 32 bytes: three give three pairs, and none gives an empty
  // text.
  EXPECT_EQ(format_fingerprint(some), "0A:FF:5C");
  EXPECT_EQ(format_fingerprint({}), "");
}

TEST(Fingerprint, CertFingerprintHashesTheBytesAsGiven) {
  const std::string abc = "abc";
  // This is the well-known SHA-256 of "abc". The input is hashed without being parsed, so it need
  // not be a certificate.
  EXPECT_EQ(
      cert_fingerprint({reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()}),
      "BA:78:16:BF:8F:01:CF:EA:41:41:40:DE:5D:AE:22:23:B0:03:61:A3:96:17:7A:9C:B4:10:FF:61:F2:00:15:AD");
}

TEST(Fingerprint, ParsesEveryAcceptedForm) {
  const Digest d = counting_digest();
  const std::string b64 = b64::encode(d);
  // 32 bytes encode to 44 characters ending in one '='. The form that drops the last character
  // relies on this to remove padding and not data.
  ASSERT_EQ(b64.back(), '=');
  const std::string forms[] = {
      format_fingerprint(d),
      "SHA256 FINGERPRINT=" + hex_joined(d, ":", false),
      "  sha-256 fingerprint= " + hex_joined(d, "-", true) + " ",
      "Sha256 Fingerprint:" + hex_joined(d, " ", true),
      "sha256=" + hex_joined(d, "\t", false),
      "SHA-256:" + hex_joined(d, "", true),
      "sha256/" + b64,
      b64,
      b64.substr(0, b64.size() - 1),
      to_url_safe(b64),
      "sha256:" + b64,
      // Prefixes come off in table order, so 5 then 7 both go.
      "sha256: sha256/" + b64,
      "\u2003" + hex_joined(d, "--", false) + "\u2003",
  };
  for (const auto& f : forms) {
    auto got = parse_fingerprint(f);
    ASSERT_TRUE(got) << f;
    EXPECT_EQ(*got, d) << f;
  }
}

TEST(Fingerprint, RefusesOtherTexts) {
  const Digest d = counting_digest();
  const std::string hex = hex_joined(d, "", false);
  const std::uint8_t b31[31] = {1};
  const std::uint8_t b33[33] = {1};
  std::string b64 = b64::encode(d);
  // Lengths lie one byte either side of 32: 62 and 66 hex digits, 31 and 33 encoded bytes. A space
  // may separate hex pairs but not split base64.
  const std::string refused[] = {
      "",
      "   ",
      hex.substr(0, 62),
      hex + "AB",
      b64::encode(b31),
      b64::encode(b33),
      b64.substr(0, 10) + " " + b64.substr(10),
      "sha1:" + hex,
      "md5 fingerprint=" + hex,
      // Out of table order: the second label would have to come off first.
      "sha256/sha256:" + hex,
      "zz" + hex.substr(2),
  };
  for (const auto& r : refused) EXPECT_FALSE(parse_fingerprint(r)) << r;
}

TEST(Fingerprint, RefusesBase64WithNonZeroTrailingBits) {
  std::string b64 = b64::encode(counting_digest());
  b64.pop_back();  // 43 characters: the last carries 2 unused bits
  const char last = b64.back();
  b64.back() = static_cast<char>(last + 1);
  EXPECT_FALSE(parse_fingerprint(b64)) << b64;
}

TEST(Fingerprint, CanonicalTextRoundTrips) {
  Digest d{};
  for (int seed = 0; seed < 4; ++seed) {
    // The sum reaches 3 * 61 + 31 * 7 = 400, and the cast keeps its low eight bits, 144.
    for (std::size_t i = 0; i < 32; ++i) d[i] = static_cast<std::uint8_t>(seed * 61 + i * 7);
    EXPECT_EQ(parse_fingerprint(format_fingerprint(d)), d);
  }
}

TEST(SpkiPin, ParsesLabelledForms) {
  const Digest d = counting_digest();
  const std::string b64 = b64::encode(d);
  // Quotes around the value need not pair up: the last form has two before it and one after.
  const std::string forms[] = {
      "spki:" + format_fingerprint(d),
      "SPKI-SHA256:" + hex_joined(d, "-", true),
      "Spki-Sha256: sha256/" + b64,
      "pin-sha256=\"" + b64 + "\"",
      "  PIN-SHA256= \"\"" + to_url_safe(b64) + "\"  ",
  };
  for (const auto& f : forms) {
    auto got = parse_spki_pin(f);
    ASSERT_TRUE(got) << f;
    EXPECT_EQ(*got, d) << f;
  }
}

TEST(SpkiPin, NeedsAPrefixAndAValue) {
  const Digest d = counting_digest();
  // The bare hex that parse_fingerprint accepts is refused here, because a pin has to carry its
  // label.
  EXPECT_FALSE(parse_spki_pin(format_fingerprint(d)));
  EXPECT_FALSE(parse_spki_pin("spki:"));
  EXPECT_FALSE(parse_spki_pin(""));
  EXPECT_FALSE(parse_spki_pin(" \t "));
  EXPECT_FALSE(parse_spki_pin("key:" + format_fingerprint(d)));
  // A key pin is not a certificate fingerprint.
  EXPECT_FALSE(parse_fingerprint("spki:" + format_fingerprint(d)));
}

}  // namespace
}  // namespace vl_protocol::fingerprint
