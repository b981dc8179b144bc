/*
 * Covers the trust file and the way its entries become the pins of the TLS configuration.
 * Configured, manual and learned entries are merged and installed in that order, and the tests
 * read the result back through the verifier. That configuration is reached through a global
 * accessor and outlives a test, so each test that checks pins first installs its own.
 */
#include "vl_agent/state/trust.hpp"

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vl_protocol/dial/trust.hpp"
#include "vl_protocol/fingerprint.hpp"
#include "vl_protocol/trustpins.hpp"

namespace vl_agent::trust {
namespace {

namespace fingerprint = vl_protocol::fingerprint;

constexpr std::int64_t kNow = 1'750'000'000;

// 32 colon-separated pairs of the one hexadecimal byte `b`.
std::string fp(const char* b) {
  std::string out;
  // The separator goes before every pair but the first, so "AA" gives "AA:AA:...:AA" with 31
  // colons.
  for (int i = 0; i < 32; ++i) out += (i ? ":" : "") + std::string(b);
  return out;
}

fingerprint::Digest digest(const std::string& text) {
  // Dereferences the parse result unchecked, so the text must be a valid fingerprint.
  return *fingerprint::parse_fingerprint(text);
}

std::int64_t fixed_now() {
  return kNow;
}

TEST(TrustStore, ManualTextSplitsConfiguredEntriesFirst) {
  const std::vector<std::string> configured{"A, B", "C"};
  // Commas, semicolons and newlines all separate entries, and the blank line between E and F
  // yields no empty entry.
  EXPECT_EQ(manual_text(configured, "D;E\n\nF"), "A\nB\nC\nD\nE\nF");
  EXPECT_EQ(manual_text({}, ""), "");
}

TEST(TrustStore, FileFormAndReadingRules) {
  vl_test::TempDir dir;
  EXPECT_EQ(load(dir.path()), TrustFile{});
  // The learned list is stored as a JSON string inside the JSON file, which is why its quotes
  // appear escaped in the expected text.
  save(dir.path(), {"x\ny", R"([{"pin":"p","added":1}])"});
  EXPECT_EQ(vl_test::read_file(dir / "trust.json"),
            "{\n  \"manual\": \"x\\ny\",\n  \"learned\": \"[{\\\"pin\\\":\\\"p\\\",\\\"added\\\":1}]\"\n}");
  EXPECT_EQ(load(dir.path()), (TrustFile{"x\ny", R"([{"pin":"p","added":1}])"}));
  struct Case {
    std::string text;
    TrustFile expected;
  };
  // An unknown key is ignored, while a repeated key, a wrong type or unparsable text empties the
  // whole result.
  const Case cases[] = {
      {R"({"learned":"[]","other":1})", {"", "[]"}},
      {R"({"manual":"a","manual":"b"})", {}},
      {R"({"manual":["a"]})", {}},
      {"not json", {}},
  };
  for (const auto& c : cases) {
    vl_test::write_file(dir / "trust.json", c.text);
    EXPECT_EQ(load(dir.path()), c.expected) << c.text;
  }
}

TEST(TrustStore, ApplyInstallsConfiguredManualAndLearnedEntries) {
  vl_test::TempDir dir;
  const std::vector<std::string> configured{fp("AA")};
  // One learned pin is 10 seconds old and the other 6,000,000 seconds, about 69.4 days, so the two
  // fall on either side of the age limit.
  save(dir.path(),
       {fp("BB"), vl_protocol::trustpins::to_json({{fp("CC"), kNow - 10}, {fp("DD"), kNow - 6'000'000}})});
  apply(dir.path(), configured, fixed_now);
  const auto& pins = vl_protocol::dial::tls_config()->verifier().pins();
  // The 70-day-old learned pin is not installed.
  EXPECT_EQ(pins, (std::vector<fingerprint::Digest>{digest(fp("AA")), digest(fp("BB")), digest(fp("CC"))}));
}

TEST(TrustStore, RefusedEntriesKeepThePreviousTrustAndSayWhy) {
  vl_test::TempDir dir;
  // Installs a known pin first, so the refused call has earlier trust to preserve.
  apply(dir.path(), std::vector<std::string>{fp("AA")}, fixed_now);
  testing::internal::CaptureStderr();
  apply(dir.path(),
        std::vector<std::string>{"-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----"},
        fixed_now);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("config: trusted certificates ignored: ")) << err;
  EXPECT_TRUE(err.ends_with("\n"));
  EXPECT_EQ(vl_protocol::dial::tls_config()->verifier().pins(), std::vector{digest(fp("AA"))});
}

TEST(TrustStore, LearnRestartsFromTheHubsPinsWhenTheLearnedTextIsInvalid) {
  vl_test::TempDir dir;
  save(dir.path(), {fp("BB"), "{not json"});
  // The unreadable learned text is replaced by a fresh list, while the manual text in the same
  // file stays. Of the two pins passed in, BB is already manual, so only CC is learned, stamped
  // with kNow.
  learn(dir.path(), {}, {fp("CC"), fp("BB")}, fixed_now);
  const TrustFile file = load(dir.path());
  EXPECT_EQ(file.manual, fp("BB"));
  // The pin already trusted by hand is not learned.
  EXPECT_EQ(
      vl_protocol::trustpins::read_learned(file.learned),
      (std::vector<vl_protocol::trustpins::LearnedPin>{{vl_protocol::trustpins::norm(fp("CC")), kNow}}));
  EXPECT_EQ(vl_protocol::dial::tls_config()->verifier().pins(),
            (std::vector<fingerprint::Digest>{digest(fp("BB")), digest(fp("CC"))}));
}

TEST(TrustStore, TrustAddsAcceptedEntriesOnceWithoutTheConfiguredOnes) {
  vl_test::TempDir dir;
  const std::vector<std::string> configured{fp("AA")};
  trust(dir.path(), configured, {fp("EE")}, fixed_now);
  const std::string first = vl_test::read_file(dir / "trust.json");
  // The configured AA is installed but not written into the manual text.
  EXPECT_EQ(load(dir.path()).manual, vl_protocol::trustpins::norm(fp("EE")));
  // Repeating the call must leave the file byte for byte the same, so no duplicate is appended.
  trust(dir.path(), configured, {fp("EE")}, fixed_now);
  EXPECT_EQ(vl_test::read_file(dir / "trust.json"), first);
  EXPECT_EQ(vl_protocol::dial::tls_config()->verifier().pins(),
            (std::vector<fingerprint::Digest>{digest(fp("AA")), digest(fp("EE"))}));
}

}  // namespace
}  // namespace vl_agent::trust
