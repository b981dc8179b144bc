#include "vl_protocol/utf8.hpp"

#include <gtest/gtest.h>

namespace vl_protocol::utf8 {
namespace {

TEST(Utf8, DecodeRejectsOverlongsSurrogatesAndOutOfRange) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"a", true},
      {"\xC3\xA9", true},           // é
      {"\xE2\x82\xAC", true},       // €
      {"\xF0\x9F\x98\x80", true},   // U+1F600
      {"\xC0\xAF", false},          // overlong "/"
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate D800
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"\xC3", false},              // truncated
      {"\x80", false},              // lone continuation
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(Utf8, SanitizeReplacesEachMaximalInvalidSubpart) {
  EXPECT_EQ(sanitize("ok"), "ok");
  EXPECT_EQ(sanitize("a\xFF"
                     "b"),
            "a\xEF\xBF\xBD"
            "b");
  // A truncated three-byte sequence is one replacement, not two.
  EXPECT_EQ(sanitize("\xE2\x82"
                     "x"),
            "\xEF\xBF\xBD"
            "x");
  // A surrogate encoding is three replacements: its second byte is not valid after ED.
  EXPECT_EQ(sanitize("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_TRUE(is_valid(sanitize("\xC0\xAF\xF0\x9F\x98")));
}

TEST(Utf8, TrimRemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim(" \t\n\xC2\xA0"
                 "abc\xE3\x80\x80 "),
            "abc");  // NBSP and ideographic space
  EXPECT_EQ(trim("\xE2\x80\x8B"
                 "a"),
            "\xE2\x80\x8B"
            "a");  // zero-width space is not White_Space
  EXPECT_EQ(trim(""), "");
  EXPECT_EQ(trim(" \xC2\x85 "), "");
  EXPECT_EQ(trim_end("a\xFF "), "a\xFF");
}

TEST(Utf8, CharCountCountsCharactersNotBytes) {
  EXPECT_EQ(char_count("abc"), 3u);
  EXPECT_EQ(char_count("\xC3\xA9t\xC3\xA9"), 3u);
  EXPECT_EQ(char_count("\xF0\x9F\x98\x80"), 1u);
}

TEST(Utf8, FirstCharsNeverCutsACharacter) {
  struct Case {
    std::string_view text;
    std::size_t max;
    std::string_view want;
  };
  const Case cases[] = {
      {"abc", 2, "ab"},
      {"abc", 10, "abc"},
      {"abc", 0, ""},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80x", 3, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      // An invalid sequence counts as one character and is kept as it stands.
      {"\xE2\x82z", 1, "\xE2\x82"},
  };
  for (const auto& c : cases) EXPECT_EQ(first_chars(c.text, c.max), c.want) << c.text << " " << c.max;
}

}  // namespace
}  // namespace vl_protocol::utf8
