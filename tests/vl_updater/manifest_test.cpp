// Reading the signed envelope and the manifest: defaults, types, duplicates, forms.
#include "vl_updater/manifest.hpp"

#include <gtest/gtest.h>

#include "update_fixtures.hpp"

namespace {

using vl_protocol::manifest::read_manifest;
using vl_protocol::manifest::read_signed;
using vl_test::update::bytes_of;

// Seven required fields without braces, so that tests can append more. rolloutPercent is left out
// although it is required too, which lets each test choose its value. The sha256 of two characters
// is accepted, so reading does not check the length of a hash.
const std::string kHead =
    R"("product":"agent","channel":"stable","version":"1.4.0","platform":"linux-x64",)"
    R"("packageUrl":"https://u.example/agent.zip","sha256":"ab","published":"2026-03-01T10:00:00+01:00")";

// Pastes the text in as it stands, so a test can also repeat a key or give a wrong type. An empty
// argument adds no comma: the result is still valid JSON, and it is refused only for the missing
// rolloutPercent.
std::string manifest_with(const std::string& extra) {
  return "{" + kHead + (extra.empty() ? "" : "," + extra) + "}";
}

TEST(ManifestTest, OptionalFieldsTakeTheirDefaults) {
  // 255 is the largest value accepted, as 256 is refused further down. The reader checks the range
  // of a byte and does not hold the number to 100.
  auto m = read_manifest(bytes_of(manifest_with(R"("rolloutPercent":255)")));
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->product, "agent");
  EXPECT_EQ(m->package_url, "https://u.example/agent.zip");
  EXPECT_EQ(m->rollout_percent, 255);
  EXPECT_FALSE(m->min_version);
  EXPECT_FALSE(m->allow_downgrade);
  EXPECT_TRUE(m->machines.empty());
  EXPECT_FALSE(m->next_pubkeys);
  // 10:00 at +01:00 is 09:00 UTC.
  EXPECT_EQ(vl_protocol::time::format_rfc3339(m->published).substr(0, 19), "2026-03-01T09:00:00");
}

TEST(ManifestTest, EveryFieldIsRead) {
  // nextPubkeys comes back as plain text. "k:x" holds no usable key and is still read; splitting
  // and checking the list is left to TrustStore::with_next.
  auto m = read_manifest(bytes_of(manifest_with(
      R"("rolloutPercent":5,"minVersion":"1.0.0","allowDowngrade":true,"machines":["a","b"],"nextPubkeys":"k:x")")));
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->min_version, "1.0.0");
  EXPECT_TRUE(m->allow_downgrade);
  EXPECT_EQ(m->machines, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(m->next_pubkeys, "k:x");
}

TEST(ManifestTest, NullMinVersionAndNextKeysReadAsAbsent) {
  // Null means absent for these two fields only by their own rule: null for allowDowngrade or
  // machines makes the whole manifest unreadable, as the refused cases show.
  auto m =
      read_manifest(bytes_of(manifest_with(R"("rolloutPercent":1,"minVersion":null,"nextPubkeys":null)")));
  ASSERT_TRUE(m) << m.error();
  EXPECT_FALSE(m->min_version);
  EXPECT_FALSE(m->next_pubkeys);
}

TEST(ManifestTest, ExtraKeysAreSkippedWhateverTheirValue) {
  // Keys are matched by exact case, so "Product" is an extra key. Its number is neither a wrong
  // type for product nor a second product, and the nested value is skipped whole.
  auto m = read_manifest(bytes_of(manifest_with(R"("rolloutPercent":1,"extra":{"a":[1,null]},"Product":3)")));
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->product, "agent");
}

TEST(ManifestTest, RefusedManifests) {
  // Most cases spoil a single point of a manifest that would otherwise be read. A known key given
  // twice is refused even when both values agree, unlike an extra key, which is ignored. The array
  // of nine ends with the false for allowDowngrade, so the tenth value, the published date, is
  // missing.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"rollout 256", manifest_with(R"("rolloutPercent":256)")},
      {"rollout -1", manifest_with(R"("rolloutPercent":-1)")},
      {"rollout 50.5", manifest_with(R"("rolloutPercent":50.5)")},
      {"rollout missing", manifest_with("")},
      {"allowDowngrade null", manifest_with(R"("rolloutPercent":1,"allowDowngrade":null)")},
      {"machines null", manifest_with(R"("rolloutPercent":1,"machines":null)")},
      {"machines of numbers", manifest_with(R"("rolloutPercent":1,"machines":[1])")},
      {"published no date",
       "{" + std::string(R"("product":"agent","channel":"stable","version":"1.4.0",)") +
           R"("platform":"linux-x64","packageUrl":"u","sha256":"ab","published":"soon",)" +
           R"("rolloutPercent":1})"},
      {"product twice", manifest_with(R"("rolloutPercent":1,"product":"agent")")},
      {"trailing text", manifest_with(R"("rolloutPercent":1)") + " x"},
      {"not an object", "\"agent\""},
      {"array of nine", R"(["agent","stable","1.4.0","linux-x64","u","ab",1,null,false])"},
  };
  for (const auto& [what, text] : cases) EXPECT_FALSE(read_manifest(bytes_of(text))) << what;
}

TEST(ManifestTest, ArrayFormNeedsTenValuesAndMayStopBeforeTheLists) {
  // The closing bracket is left off so that the same ten values can be ended here or carried on
  // below. Position decides the meaning: 7 is the rollout, true is allowDowngrade, and the date
  // comes tenth, after them.
  const std::string ten =
      R"(["agent","stable","1.4.0","linux-x64","u","ab",7,null,true,"2026-03-01T09:00:00Z")";
  auto m = read_manifest(bytes_of(ten + "]"));
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->rollout_percent, 7);
  EXPECT_TRUE(m->allow_downgrade);
  EXPECT_TRUE(m->machines.empty());
  // Values eleven and twelve are the machines and the next keys, the two that an array may leave
  // out.
  auto full = read_manifest(bytes_of(ten + R"(,["h"],"k:v"])"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->machines, std::vector<std::string>{"h"});
  EXPECT_EQ(full->next_pubkeys, "k:v");
}

TEST(ManifestTest, SignedEnvelopeForms) {
  // Blanks around the object and an unknown key are both accepted. The base64 fields are handed on
  // undecoded, so bad encoding is found only when the envelope is verified.
  auto object = read_signed(R"( {"manifestB64":"bQ==","ed25519SigBase64":"c2ln","keyId":"k1","other":[]} )");
  ASSERT_TRUE(object) << object.error();
  EXPECT_EQ(object->manifest_b64, "bQ==");
  EXPECT_EQ(object->ed25519_sig_base64, "c2ln");
  EXPECT_EQ(object->key_id, "k1");
  // Without key names the order counts: manifest, signature, key id.
  auto array = read_signed(R"(["bQ==","c2ln","k1"])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->key_id, "k1");
  // A key spelled in another case is an extra key, so keyId is missing.
  EXPECT_FALSE(read_signed(R"({"manifestB64":"bQ==","ed25519SigBase64":"c2ln","KeyId":"k1"})"));
  // All three values are needed; unlike the manifest's array, this one may not stop early.
  EXPECT_FALSE(read_signed(R"(["bQ==","c2ln"])"));
  // A second value after the envelope is refused, even an empty object, so a text holds exactly
  // one envelope.
  EXPECT_FALSE(read_signed(R"({"manifestB64":"bQ==","ed25519SigBase64":"c2ln","keyId":"k1"}{})"));
}

}  // namespace
