/*
 * Checks the enrollment file and the management mode worked out from it, plus the grouping of
 * nine-digit ids for display. Saved files are compared as exact text and then loaded again, while
 * hand-written ones show what reading tolerates. The mode tests combine such a file with a
 * configuration: a readable file settles the matter, and the configured tenant key and mode count
 * only without one.
 */
#include "vl_agent/state/enrollment.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vl_agent::enrollment {
namespace {

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(EnrollmentStore, SavesThePrettyFormOwnerOnlyCreatingTheDirectory) {
  vl_test::TempDir root;
  const auto dir = root / "a" / "halvenmoor";
  // With nothing masked, the 0600 checked below must come from save itself. The mask is
  // process-wide, so it is restored before an assertion can leave the test.
  const mode_t old_mask = ::umask(0);
  auto r = save(dir, {std::nullopt, "Acme"});
  ::umask(old_mask);
  ASSERT_TRUE(r);
  // An absent key is written as null and not left out, with two-space indentation and no newline
  // at the end.
  EXPECT_EQ(vl_test::read_file(dir / "enrollment.json"),
            "{\n  \"tenantKey\": null,\n  \"company\": \"Acme\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "enrollment.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The 200 two-byte characters are cut to 128, which is 256 bytes, so the limit counts characters
  // and no character is split.
  ASSERT_TRUE(set_managed(dir, "key-1", repeat("\xC3\xA9", 200)));
  EXPECT_EQ(vl_test::read_file(dir / "enrollment.json"),
            "{\n  \"tenantKey\": \"key-1\",\n  \"company\": \"" + repeat("\xC3\xA9", 128) + "\"\n}");
  EXPECT_EQ(load(dir), (Enrollment{"key-1", repeat("\xC3\xA9", 128)}));
}

TEST(EnrollmentStore, ReadingRules) {
  vl_test::TempDir dir;
  struct Case {
    std::string text;
    std::optional<Enrollment> expected;
  };
  // Missing keys take defaults and unknown ones are ignored. A repeated key, a null company or
  // text that is not JSON loads as no enrollment at all.
  const Case cases[] = {
      {R"({"tenantKey":"k","company":"c"})", Enrollment{"k", "c"}},
      {R"({})", Enrollment{std::nullopt, ""}},
      {R"({"company":"c","other":[1]})", Enrollment{std::nullopt, "c"}},
      {R"({"company":"c","company":"d"})", std::nullopt},
      {R"({"company":null})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    vl_test::write_file(dir / "enrollment.json", c.text);
    EXPECT_EQ(load(dir.path()), c.expected) << c.text;
  }
}

TEST(ManagementMode, EnrollmentFileDecidesElseConfiguration) {
  vl_test::TempDir dir;
  struct Case {
    std::optional<std::string> file;
    std::optional<std::string> tenant_key;
    std::optional<std::string> mode_text;
    Mode expected;
  };
  // The last field is true for quick support. A key of nothing but spaces counts as none, but a
  // real one keeps its spaces, as " K " shows. A file that does not parse is treated like a
  // missing one. The mode text must be exactly "quick", and a usable tenant key overrides it.
  const Case cases[] = {
      // An unenrolled file means quick support whatever the configuration says.
      {R"({"tenantKey":"  ","company":"Acme"})", "T", std::nullopt, {std::nullopt, "Acme", true}},
      {R"({"tenantKey":null,"company":""})", "T", std::nullopt, {std::nullopt, "", true}},
      {R"({"tenantKey":" K ","company":"C"})", std::nullopt, "quick", {" K ", "C", false}},
      {"{not json", "T", std::nullopt, {"T", "", false}},
      {std::nullopt, " T ", "quick", {" T ", "", false}},
      {std::nullopt, "  ", "quick", {std::nullopt, "", true}},
      {std::nullopt, std::nullopt, "Quick", {std::nullopt, "", false}},
      {std::nullopt, std::nullopt, " quick", {std::nullopt, "", false}},
      {std::nullopt, std::nullopt, std::nullopt, {std::nullopt, "", false}},
  };
  for (const auto& c : cases) {
    // Each case starts without a file, so that one from an earlier case cannot decide for it.
    std::filesystem::remove(dir / "enrollment.json");
    if (c.file) vl_test::write_file(dir / "enrollment.json", *c.file);
    config::AgentConfig cfg;
    cfg.tenant_key = c.tenant_key;
    cfg.mode = c.mode_text;
    const Mode m = mode(cfg, dir.path());
    EXPECT_EQ(m, c.expected) << c.file.value_or("(no file)") << " / " << c.tenant_key.value_or("-") << " / "
                             << c.mode_text.value_or("-");
  }
}

TEST(GroupedId, OnlyNineAsciiDigitsAreGrouped) {
  EXPECT_EQ(grouped("123456789"), "123 456 789");
  // The last text is nine bytes long, so checking the length alone would let it through: it starts
  // with a two-byte digit outside ASCII. Its literal is split because a hex escape would otherwise
  // swallow the digits that follow.
  for (const char* unchanged : {"12345678", "1234567890", "12345678a", "",
                                "\xD9\xA1"
                                "2345678"})
    EXPECT_EQ(grouped(unchanged), unchanged);
}

}  // namespace
}  // namespace vl_agent::enrollment
