/*
 * Checks how learned pins are written as JSON text and read back, merged with newly announced
 * ones, aged out and joined with the entries trusted by hand. The helpers turn a small seed into a
 * digest and spell it in several ways, so a test can feed one spelling and expect the canonical
 * one back. Stored text passes through read_learned before a merge, and text that can't be read
 * counts as an empty list. The current time is handed in as an argument, which keeps the results
 * fixed; only the check of now() reads the real clock.
 */
#include "vl_protocol/trustpins.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "support/certs.hpp"
#include "vl_protocol/b64.hpp"
#include "vl_protocol/dial/trust.hpp"
#include "vl_protocol/fingerprint.hpp"

namespace vl_protocol::trustpins {
namespace {

// Stands in for the current time in every merge and age check here. The last test also uses it as
// a lower bound for the real clock, so it must stay in the past.
constexpr std::int64_t kNow = 1'700'000'000;

// Byte i is seed * 7 + i, cut to 8 bits: seed 1 gives 7, 8, 9 and so on. As 7 is odd, two
// different seeds differ in the first byte already, so their pins never coincide.
fingerprint::Digest digest(std::uint8_t seed) {
  fingerprint::Digest d{};
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(seed * 7 + i);
  return d;
}
std::string canon(std::uint8_t seed) {
  return fingerprint::format_fingerprint(digest(seed));
}
// Same digest as canon(seed), but with dashes and lower-case hex, to prove that pins are matched
// by value and not by spelling. The cast to unsigned char is needed because std::tolower is
// undefined for negative char values.
std::string lower_dashed(std::uint8_t seed) {
  std::string s = canon(seed);
  for (char& c : s) {
    if (c == ':') c = '-';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return s;
}
// Encodes the raw digest bytes, not their hex text. Callers put the prefix in front that tells
// whether a certificate or a key is meant.
std::string base64(std::uint8_t seed) {
  return b64::encode(digest(seed));
}

TEST(LearnedPins, TextFormRoundTrips) {
  const std::vector<LearnedPin> pins = {{canon(1), kNow}, {"spki:" + canon(2), -5}};
  const std::string text = to_json(pins);
  EXPECT_EQ(text, "[{\"pin\":\"" + canon(1) + "\",\"added\":1700000000},{\"pin\":\"spki:" + canon(2) +
                      "\",\"added\":-5}]");
  EXPECT_EQ(read_learned(text), pins);
  EXPECT_EQ(to_json({}), "[]");
}

TEST(LearnedPins, ReadsObjectsInAnyOrderAndPairs) {
  // Three layouts in one list: an object with its keys swapped and an unknown nested key to skip,
  // a bare [pin, added] pair, and the lowest 64-bit time, which a reader that negates a positive
  // number can't hold.
  const std::string text =
      "[{\"added\":3,\"note\":{\"x\":[1]},\"pin\":\"A\"},[\"B\",4],{\"pin\":\"C\",\"added\":" +
      std::to_string(std::numeric_limits<std::int64_t>::min()) + "}]";
  const std::vector<LearnedPin> expected = {
      {"A", 3}, {"B", 4}, {"C", std::numeric_limits<std::int64_t>::min()}};
  EXPECT_EQ(read_learned(text), expected);
}

TEST(LearnedPins, AnythingElseReadsAsEmpty) {
  // One bad element spoils the whole list: the valid "A" in front of the stray 7 is lost too. A
  // missing or repeated key fails as well, and 9223372036854775808 is one above the largest 64-bit
  // signed value.
  const std::string_view unreadable[] = {
      "",
      "not json",
      "{\"pin\":\"A\",\"added\":1}",
      "[{\"pin\":\"A\"}]",
      "[{\"pin\":\"A\",\"added\":1,\"pin\":\"B\"}]",
      "[{\"pin\":1,\"added\":1}]",
      "[{\"pin\":\"A\",\"added\":1.5}]",
      "[{\"pin\":\"A\",\"added\":9223372036854775808}]",
      "[{\"pin\":\"A\",\"added\":\"1\"}]",
      "[[\"A\"]]",
      "[[\"A\",1,2]]",
      "[{\"pin\":\"A\",\"added\":1},7]",
      "[] []",
  };
  for (auto text : unreadable) EXPECT_TRUE(read_learned(text).empty()) << text;
  // Unreadable stored text doesn't block learning: the merge starts from nothing and still keeps
  // the announced pin.
  EXPECT_EQ(merge_json("not json", "", {canon(1)}, {}, kNow), to_json({{canon(1), kNow}}));
  EXPECT_TRUE(trust_entries("", "not json", kNow).empty());
}

TEST(Merge, KeepsTheFirstEightAnnounced) {
  std::vector<std::string> ten;
  for (std::uint8_t i = 0; i < 10; ++i) ten.push_back(canon(i));
  const auto merged = merge({}, {}, ten, kNow);
  ASSERT_EQ(merged.size(), kMaxLearnedPins);
  // All ten share the time kNow, so the order of announcement decides and entries 8 and 9 fall
  // out.
  for (std::size_t i = 0; i < merged.size(); ++i) EXPECT_EQ(merged[i], (LearnedPin{ten[i], kNow}));
}

TEST(Merge, AHugeAnnouncementKeepsTheFirstEightDistinctPins) {
  // The size of one full hub frame of pins; a quadratic merge would take minutes here.
  constexpr std::size_t kAnnounced = 250'000;
  std::vector<std::string> announced;
  announced.reserve(kAnnounced);
  const std::vector<std::string> manual = {canon(0)};
  // Bounded by the list size, not by i: the first 1000 rounds add two entries each, so i stops at
  // 249,000.
  for (std::size_t i = 0; announced.size() < kAnnounced; ++i) {
    fingerprint::Digest d{};
    // Spreading i over the first eight bytes makes each pin distinct. The last byte, 0xEE, keeps
    // them apart from canon(0) to canon(2), whose last bytes are 31, 38 and 45.
    for (std::size_t b = 0; b < 8; ++b) d[b] = static_cast<std::uint8_t>(i >> (8 * b));
    d[31] = 0xEE;
    // Repeats and an entry trusted by hand come first.
    if (i < 1000) announced.push_back(i % 2 ? lower_dashed(0) : fingerprint::format_fingerprint(d));
    announced.push_back(fingerprint::format_fingerprint(d));
  }
  const std::vector<LearnedPin> old = {{canon(1), kNow + 10}, {canon(2), kNow - 10}};
  // Of the eight places, old[0] takes the first because its time is later than kNow. Seven are
  // left for announced pins, so old[1], ten seconds older than those, drops out.
  const auto merged = merge(old, manual, announced, kNow);
  ASSERT_EQ(merged.size(), kMaxLearnedPins);
  // A pin stored with a later time stays ahead; the announced ones follow in order.
  EXPECT_EQ(merged[0], old[0]);
  // Works out the seven expected pins by plain search, independently of merge. The search stays
  // cheap because the list never grows past seven.
  std::vector<std::string> expected;
  for (const auto& pin : announced)
    if (pin != canon(0) && pin != lower_dashed(0) &&
        std::find(expected.begin(), expected.end(), pin) == expected.end() && expected.size() < 7)
      expected.push_back(pin);
  for (std::size_t i = 1; i < merged.size(); ++i) EXPECT_EQ(merged[i], (LearnedPin{expected[i - 1], kNow}));
}

TEST(Merge, AgesOutAfterSixtyDays) {
  // The age limit is inclusive: exactly kMaxPinAgeSecs is kept, one second more is not. The two
  // extreme times guard the arithmetic, since kNow minus the lowest 64-bit value would overflow.
  const std::vector<LearnedPin> old = {
      {canon(1), kNow - kMaxPinAgeSecs},
      {canon(2), kNow - kMaxPinAgeSecs - 1},
      {canon(3), kNow + 1000},  // a time in the future counts as fresh
      {canon(4), std::numeric_limits<std::int64_t>::min()},
      {canon(5), std::numeric_limits<std::int64_t>::max()},
  };
  // A merge puts the newest first, while trust_entries and active below keep the stored order 1,
  // 3, 5.
  const std::vector<LearnedPin> kept = {old[4], old[2], old[0]};
  EXPECT_EQ(merge(old, {}, {}, kNow), kept);
  EXPECT_EQ(trust_entries("", to_json(old), kNow), (std::vector<std::string>{canon(1), canon(3), canon(5)}));
  EXPECT_EQ(active(old, kNow), (std::vector<std::string>{canon(1), canon(3), canon(5)}));
}

TEST(Merge, AnnouncedAgainInAnotherFormRefreshesOneEntry) {
  const std::string first = merge_json("[]", "", {lower_dashed(1)}, {}, kNow - 100);
  EXPECT_EQ(read_learned(first), (std::vector<LearnedPin>{{canon(1), kNow - 100}}));
  // The base64 spelling leads to the same canonical pin as the dashed one, so the stored entry
  // gets the new time instead of a second entry appearing.
  const std::string second = merge_json(first, "", {"sha256/" + base64(1)}, {}, kNow);
  EXPECT_EQ(read_learned(second), (std::vector<LearnedPin>{{canon(1), kNow}}));
  // A key pin is stored in its canonical form too.
  const std::string key = merge_json("[]", "", {}, {"pin-sha256=\"" + base64(2) + "\""}, kNow);
  EXPECT_EQ(read_learned(key), (std::vector<LearnedPin>{{"spki:" + canon(2), kNow}}));
}

TEST(Merge, WhatIsTrustedByHandIsNeverLearned) {
  // Covers certificate 1 and key 2, each in a non-canonical spelling. The stored canon(2) is a
  // certificate pin, so the key entry doesn't cover it; it goes because its time, 1, is far past
  // the age limit.
  const std::string manual = "sha256:" + lower_dashed(1) + "\n" + "SPKI-SHA256:" + base64(2);
  const auto merged = merge_json("[{\"pin\":\"" + canon(2) + "\",\"added\":1}]", manual,
                                 {canon(1), "spki:" + canon(2), canon(3)}, {}, kNow);
  EXPECT_EQ(read_learned(merged), (std::vector<LearnedPin>{{canon(3), kNow}}));
  // Old pins are compared as stored: one equal to a manual entry's canonical form goes.
  const std::vector<LearnedPin> old = {{"spki:" + canon(2), kNow - 10}, {canon(4), kNow - 20}};
  EXPECT_EQ(merge(old, dial::split_trust_text(manual), {}, kNow), (std::vector<LearnedPin>{old[1]}));
}

TEST(Merge, RefusesOversizedInvalidAndPrivateKeyTexts) {
  const vl_test::TestCert cert = vl_test::mint_cert({});
  const std::string padded_pem = "  " + cert.pem + "\n";
  // The line breaks alone reach the size limit, so the certificate's own length pushes the text
  // over it.
  const std::string oversized = cert.pem + std::string(kMaxAnnouncedPinBytes, '\n');
  const auto merged =
      merge({}, {}, {oversized, cert.key.private_pem() + cert.pem, "nonsense", padded_pem}, kNow);
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].pin, cert.pem.substr(0, cert.pem.size() - 1));  // trimmed PEM text
  // Stored pins that are no valid entry are dropped at the next merge.
  EXPECT_TRUE(merge({{"nonsense", kNow}}, {}, {}, kNow).empty());
}

TEST(Merge, NewestFirstWithAnnouncedBeforeOldOnEqualTimes) {
  const std::vector<LearnedPin> old = {{canon(1), kNow - 50}, {canon(2), kNow}, {canon(3), kNow - 10}};
  const auto merged = merge(old, {}, {canon(4), canon(5)}, kNow);
  const std::vector<LearnedPin> expected = {
      {canon(4), kNow}, {canon(5), kNow}, {canon(2), kNow}, {canon(3), kNow - 10}, {canon(1), kNow - 50}};
  EXPECT_EQ(merged, expected);
}

TEST(TrustEntries, ManualFirstThenActiveLearnedWithoutKeys) {
  const vl_test::TestCert cert = vl_test::mint_cert({});
  // Mixes both separators, ";" and a line break, and ends with a private key, which must not come
  // out as a trust entry. canon(2) is also learned but is listed once, in its manual place.
  const std::string manual = canon(1) + "; " + canon(2) + "\n" + cert.key.private_pem();
  const std::string learned =
      to_json({{canon(2), kNow}, {canon(3), kNow}, {canon(4), kNow - kMaxPinAgeSecs - 1}});
  EXPECT_EQ(trust_entries(manual, learned, kNow), (std::vector<std::string>{canon(1), canon(2), canon(3)}));
}

TEST(AddManual, AppendsNewValidEntriesOnTheirOwnLines) {
  const std::vector<std::string> refused = {canon(1), "spki:" + canon(2)};
  const std::string once = add_manual("", refused);
  EXPECT_EQ(once, canon(1) + "\nspki:" + canon(2));
  // Adding the same entries again returns the text unchanged, so repeating the call is harmless.
  EXPECT_EQ(add_manual(once, refused), once);

  // Trailing blanks go; an entry known in another form, or invalid, is skipped;
  // a new one is added as given, trimmed.
  EXPECT_EQ(add_manual(lower_dashed(1) + " \n\n", {canon(1), "  " + lower_dashed(3) + " ", "nonsense", ""}),
            lower_dashed(1) + "\n" + lower_dashed(3));
  // Known is not extended within one call.
  EXPECT_EQ(add_manual("", {canon(4), canon(4)}), canon(4) + "\n" + canon(4));
}

// Forms that hold a digest are rewritten, and a key pin gets the "spki:" prefix. Other text is
// only trimmed and not checked: the PEM block here has no end line and still comes back.
TEST(Norm, CanonicalForms) {
  EXPECT_EQ(norm("  " + lower_dashed(1) + "\t"), canon(1));
  EXPECT_EQ(norm("pin-sha256=\"" + base64(1) + "\""), "spki:" + canon(1));
  EXPECT_EQ(norm("  -----BEGIN CERTIFICATE-----\nabc\n"), "-----BEGIN CERTIFICATE-----\nabc");
  EXPECT_EQ(norm(" something else "), "something else");
}

// Both conditions must hold: an explicit wss scheme, in any letter case and after trimming, and a
// true second argument. A bare "relay" is refused, although hub_url would complete it to a wss
// address.
TEST(MayLearn, OnlyRegisteredWssAddresses) {
  EXPECT_TRUE(may_learn("wss://relay/hub/session", true));
  EXPECT_TRUE(may_learn("  WSS://Relay/hub/session", true));
  EXPECT_FALSE(may_learn("ws://relay/hub/session", true));
  EXPECT_FALSE(may_learn("wss://relay/hub/session", false));
  EXPECT_FALSE(may_learn("relay", true));
}

TEST(Now, ClockBefore1970GivesZero) {
  using std::chrono::system_clock;
  EXPECT_EQ(unix_seconds(system_clock::time_point{} - std::chrono::seconds(10)), 0);
  EXPECT_EQ(unix_seconds(system_clock::time_point{} + std::chrono::seconds(5)), 5);
  // Reads the system clock, so this fails on a machine whose clock is set before kNow.
  EXPECT_GT(now(), kNow);
}

}  // namespace
}  // namespace vl_protocol::trustpins
