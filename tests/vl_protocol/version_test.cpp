/*
 * Checks the ordering of version texts, the strict parser behind exact comparison and the mapping
 * of platform names. is_newer tolerates decoration around a version and answers false when either
 * side can't be read, while parse_semver accepts the bare form only.
 */
#include "vl_protocol/version.hpp"

#include <gtest/gtest.h>

#include <tuple>

namespace vl_protocol::version {
namespace {

TEST(Version, IsNewerFollowsSemanticVersionPrecedence) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  };
  // Numbers decide first, then the pre-release part, then the build metadata, which semantic
  // versioning itself leaves out of precedence. Build parts compare like pre-release ones: +10
  // beats +9 as a number, +a beats +99 because text ranks above numbers, and +1.1 beats +1 by
  // being longer. In 0.1.0-1 against 0.1.0+5 the pre-release loses before the build is looked at.
  const Case cases[] = {
      {"0.2.0", "0.1.0", true},
      {"0.1.0", "0.1.0", false},
      {"0.1.0", "0.2.0", false},
      {"v0.1.1", "0.1.0", true},
      {"vv0.1.1", "0.1.0", true},
      {" 0.1.1\n", "v0.1.0", true},
      {"1.10.0", "1.9.0", true},
      {"2.0.0", "1.99.99", true},
      {"0.1.0", "0.1.0-beta", true},
      {"0.1.0-beta", "0.1.0", false},
      {"1.0.0-alpha.1", "1.0.0-alpha", true},
      {"1.0.0-alpha.beta", "1.0.0-alpha.1", true},
      {"1.0.0-beta.11", "1.0.0-beta.2", true},
      {"1.0.0-rc.1", "1.0.0-beta.11", true},
      {"1.0.0-B", "1.0.0-A", true},
      {"1.0.0-a", "1.0.0-B", true},  // ASCII order
      {"1.0.0-alpha+9", "1.0.0-alpha+1", true},
      {"0.1.0+2", "0.1.0+1", true},
      {"0.1.0+1", "0.1.0+2", false},
      {"0.1.0+10", "0.1.0+9", true},
      {"0.1.0+a", "0.1.0+99", true},
      {"0.1.0+1.1", "0.1.0+1", true},
      {"0.1.0+1", "0.1.0", true},
      {"0.1.0+1", "0.1.0+1", false},
      {"0.1.0-1", "0.1.0+5", false},
      {"18446744073709551615.0.0", "18446744073709551614.0.0", true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

TEST(Version, UnreadableTextsAreNeverNewer) {
  for (const char* bad :
       {"0.1", "1", "", "v", "0.2.0 beta", "0.2. 0", "01.0.0", "0.01.0", "0.0.01", "1.0.0-01", "1.0.0-",
        "1.0.0+", "1.0.0-a..b", "1.0.0+a_b", "1.0.0x", "V1.0.0", "18446744073709551616.0.0", "-1.0.0"}) {
    // Tried on both sides, so a damaged version can neither be offered as an update nor be
    // replaced by one. 18446744073709551616 is one more than 64 bits hold.
    EXPECT_FALSE(is_newer(bad, "0.0.0")) << bad;
    EXPECT_FALSE(is_newer("99.0.0", bad)) << bad;
  }
  // Leading zeros are allowed in build metadata.
  EXPECT_TRUE(is_newer("1.0.0+001", "0.9.0"));
}

TEST(Version, TheStrictParserTakesNoDecorationAndKeepsEveryPart) {
  // is_newer accepts these decorations, but here they must fail.
  for (const char* decorated : {"v1.0.0", " 1.0.0", "1.0.0\n"})
    EXPECT_FALSE(parse_semver(decorated)) << decorated;
  const auto v = parse_semver("1.2.3-rc.1+build.007");
  ASSERT_TRUE(v);
  EXPECT_EQ(std::tie(v->major, v->minor, v->patch), std::make_tuple(1u, 2u, 3u));
  EXPECT_EQ(v->pre, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(v->build, (std::vector<std::string>{"build", "007"}));
  // Only identical versions are equal: build metadata with leading zeros is not the same build.
  EXPECT_EQ(compare(*v, *parse_semver("1.2.3-rc.1+build.007")), std::strong_ordering::equal);
  EXPECT_NE(compare(*v, *parse_semver("1.2.3-rc.1+build.7")), std::strong_ordering::equal);
}

TEST(Version, NormalizePlatformMapsOnlyExactAliases) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Plain "macos" stands for the arm64 build. Names outside the table come back untouched, with no
  // trimming or case folding.
  const Case cases[] = {
      {"macos", "osx-arm64"},   {"macos-arm64", "osx-arm64"}, {"osx-arm64", "osx-arm64"},
      {"macos-x64", "osx-x64"}, {"osx-x64", "osx-x64"},       {"linux-x64", "linux-x64"},
      {"MacOS", "MacOS"},       {" macos", " macos"},         {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_platform(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vl_protocol::version
