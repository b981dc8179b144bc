/*
 * Tests a JSON parser that yields a tree of values or a positioned error, and the writers that
 * turn a tree into compact, pretty or key-sorted text. Trees come from parse, and results are
 * compared with exact text. Further cases cover the limits on nesting and tree size, string
 * escaping, independence from the process locale, and the phrases describe() gives for a value.
 */
#include "vl_protocol/json.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>

#include "support/temp_dir.hpp"

namespace vl_protocol::json {
namespace {

std::string nested(std::size_t levels, std::string_view inner = "") {
  return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

TEST(JsonParse, AcceptsAndRewritesCompactly) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {" {\"a\" : [1, -2, 3.50, true, false, null, \"x\"]} ", R"({"a":[1,-2,3.50,true,false,null,"x"]})"},
      {R"("\u00e9\/\ud83d\ude00")", "\"\xC3\xA9/\xF0\x9F\x98\x80\""},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {R"({"k":1,"k":2})", R"({"k":1,"k":2})"},  // duplicates are kept, in order
      {"[]", "[]"},
      {"{}", "{}"},
      {nested(127), nested(127)},
  };
  for (const auto& c : cases) {
    auto v = parse(c.in);
    ASSERT_TRUE(v) << c.in << ": " << v.error().display();
    EXPECT_EQ(to_string(*v), c.out);
  }
}

TEST(JsonParse, NumberKinds) {
  struct Case {
    std::string in;
    Kind kind;
  };
  // The kind follows the spelling first, so 7.0 is a float although it is whole. -0 is a float
  // because an integer would lose its sign. Integers just outside the 64-bit ranges, 2^64 and
  // -2^63 - 1, also become floats and are not refused.
  const Case cases[] = {
      {"0", Kind::Unsigned},
      {"7", Kind::Unsigned},
      {"-1", Kind::Negative},
      {"7.0", Kind::Float},
      {"1e3", Kind::Float},
      {"-0", Kind::Float},
      {"18446744073709551616", Kind::Float},  // beyond 64 bits
      {"-9223372036854775809", Kind::Float},
  };
  for (const auto& c : cases) {
    auto v = parse(c.in);
    ASSERT_TRUE(v) << c.in;
    EXPECT_EQ(v->kind, c.kind) << c.in;
  }
}

TEST(JsonParse, RejectsWithPositionedMessages) {
  struct Case {
    std::string in, message;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {R"({"type":"Ping","n":7}x)", "trailing characters at line 1 column 22"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{a:1}", "key must be a string at line 1 column 2"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\"}", "expected `,` or `}` at line 1 column 8"},
      {"[01]", "invalid number at line 1 column 3"},
      {"[1.]", "invalid number at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"nul1", "expected ident at line 1 column 4"},
      {"'a'", "expected value at line 1 column 1"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 8"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 1"},
      {"[-1000000000000000000000000000000000000e300]", "number out of range at line 1 column 2"},
      {"1e99999999999999999999", "number out of range at line 1 column 1"},
      {"[\n1,\n?]", "expected value at line 3 column 1"},
      {nested(128), "recursion limit exceeded at line 1 column 128"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.in);
    ASSERT_FALSE(v) << c.in;
    EXPECT_EQ(v.error().display(), c.message) << testing::PrintToString(c.in);
  }
}

TEST(JsonParse, DeepNestingInsideAnIgnoredMemberStillFails) {
  // A member that a caller would ignore is still parsed in full. The object uses one of the 127
  // levels, which leaves 126 for the arrays.
  EXPECT_FALSE(parse("{\"ignored\":" + nested(200) + "}"));
  EXPECT_TRUE(parse("{\"ok\":" + nested(126) + "}"));
  EXPECT_FALSE(parse("{\"bad\":" + nested(127) + "}"));
}

TEST(JsonWrite, EscapesExactlyTheControlsQuoteAndBackslash) {
  std::string out;
  write_string(out, std::string("\"\\/\b\t\n\f\r\x01\x1f\x7f\xC3\xA9", 13));
  EXPECT_EQ(out, "\"\\\"\\\\/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\xC3\xA9\"");
  out.clear();
  // The length is passed explicitly because a constructor that looks for the terminator would see
  // an empty string.
  write_string(out, std::string("\0", 1));
  EXPECT_EQ(out, "\"\\u0000\"");
}

TEST(JsonWrite, InvalidUtf8BecomesReplacementCharacters) {
  std::string out;
  // 0xFF can't begin a UTF-8 sequence and gives one replacement. E2 82 is a three-byte sequence
  // cut short by z, and its two bytes together give one more, so two appear in all.
  write_string(out, "a\xFF\xE2\x82z");
  EXPECT_EQ(out, "\"a\xEF\xBF\xBD\xEF\xBF\xBDz\"");
  EXPECT_TRUE(parse(out));
}

TEST(JsonWrite, PrettyFormUsesTwoSpacesAndKeepsEmptyContainersShort) {
  auto v = parse(R"({"b":[1,{"c":null}],"a":{},"e":[],"d":"x"})");
  ASSERT_TRUE(v);
  EXPECT_EQ(to_pretty_string(*v),
            "{\n  \"b\": [\n    1,\n    {\n      \"c\": null\n    }\n  ],\n  \"a\": {},\n  \"e\": [],\n  "
            "\"d\": \"x\"\n}");
}

TEST(JsonWrite, IndentingTheCompactFormGivesThePrettyForm) {
  const std::string_view texts[] = {
      R"({"b":[1,{"c":null}],"a":{},"e":[],"d":"x"})",
      // Brackets, commas, colons and escaped quotes inside strings are text.
      R"({"k\"{[,:]}":"a\"]},\\","n":[[],[[]],{"":{}}]})",
      R"([])",
      R"("just text")",
      R"(-1.5e3)",
  };
  for (auto text : texts) {
    auto v = parse(text);
    ASSERT_TRUE(v) << text;
    // indent() gets only the compact text and no tree, so it has to track strings and escaped
    // quotes itself to tell structure from content.
    EXPECT_EQ(indent(to_string(*v)), to_pretty_string(*v)) << text;
  }
}

TEST(JsonParse, TreeCostStaysWithinAMultipleOfTheText) {
  // Tiny containers cost about a hundred bytes each for a few bytes of text.
  std::string dense = "[";
  while (dense.size() < 4 * 1024 * 1024) dense += "[],";
  // The loop ends on a comma, so one more element is added before the outer bracket closes. The
  // text is then valid JSON of about 1.4 million empty arrays, and only the size rule can refuse
  // it.
  dense += "[]]";
  auto v = parse(dense);
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().message.starts_with("too many values for the size of the text"))
      << v.error().display();
  // The text is a single line, so the column is the offset reached. Refusing within the first four
  // fifths shows that the cost is checked during parsing and not after the tree is built.
  EXPECT_LT(v.error().column, dense.size() * 4 / 5) << "refused only near the end";

  // The same within a small text is fine, and so is real data of any size.
  std::string small = "[";
  // Three containers in 8 characters is denser than the refused text with one in 3, yet it passes
  // because the whole is only about 8 KB.
  for (int i = 0; i < 1000; ++i) small += "[[],{}],";
  small += "[]]";
  EXPECT_TRUE(parse(small));
  std::string listing = "{\"type\":\"FileList\",\"entries\":[";
  for (int i = 0; i < 100'000; ++i)
    listing += std::string(i ? "," : "") + R"({"name":"f)" + std::to_string(i) +
               R"(","is_dir":false,"size":1,"modified":null})";
  listing += "]}";
  EXPECT_TRUE(parse(listing));
}

// The window may set a locale whose decimal mark is a comma; numbers must read the same.
TEST(JsonParse, NumbersIgnoreTheCLocale) {
  // The locale is built in a temporary directory, and LOCPATH points the C library there, so de_DE
  // need not be installed; localedef and its sources must be.
  vl_test::TempDir dir;
  const std::string make =
      "localedef -i de_DE -f UTF-8 " + (dir / "de_DE.UTF-8").string() + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0) << "localedef (package locales) makes the test locale";
  ::setenv("LOCPATH", dir.path().c_str(), 1);
  // Copied into a string, because a later setlocale call may overwrite the buffer it returned.
  const std::string before = std::setlocale(LC_ALL, nullptr);
  ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
  // Read while the locale is active: with a comma as the decimal mark strtod stops at the dot and
  // gives 0, which proves that the switch took effect.
  const double c_reading = std::strtod("0.5", nullptr);
  auto v = parse("[0.25e-2,-12.5,1e-400]");
  // Restored before the results are checked, since a failing ASSERT leaves the function at once
  // and later tests would run with the comma.
  std::setlocale(LC_ALL, before.c_str());
  ::unsetenv("LOCPATH");
  ASSERT_EQ(c_reading, 0.0) << "the test locale's decimal mark is not a comma";
  ASSERT_TRUE(v);
  EXPECT_EQ(describe(v->items[0]), "floating point `0.0025`");
  EXPECT_EQ(describe(v->items[1]), "floating point `-12.5`");
  // Too small a number is rounded to zero, while too large a one such as 1e400 is an error.
  EXPECT_EQ(describe(v->items[2]), "floating point `0.0`");
}

TEST(JsonWrite, SortedOrdersKeysAtEveryLevel) {
  auto v = parse(R"({"ts":1,"data":{"z":1,"b":2},"event":"x"})");
  ASSERT_TRUE(v);
  EXPECT_EQ(to_string(sorted(*v)), R"({"data":{"b":2,"z":1},"event":"x","ts":1})");
}

TEST(JsonDescribe, NamesValuesAsReadErrorsDo) {
  struct Case {
    std::string in, described;
  };
  // Floats are described from their double value and not from their spelling, unlike in to_string:
  // 1e3 gives 1000.0, and 2^64 gives the short digits 18446744073709552000.0.
  const Case cases[] = {
      {"true", "boolean `true`"},
      {"-1", "integer `-1`"},
      {"7.0", "floating point `7.0`"},
      {"1e3", "floating point `1000.0`"},
      {"18446744073709551616", "floating point `18446744073709552000.0`"},
      {"-0", "floating point `-0.0`"},
      {"0.25e-2", "floating point `0.0025`"},
      {"-12.5", "floating point `-12.5`"},
      // Too small for a double: zero, keeping its sign.
      {"1e-400", "floating point `0.0`"},
      {"-0.0000000000000000000000000000000000001e-300", "floating point `-0.0`"},
      {R"("a\"b")", R"(string "a\"b")"},
      {"null", "null"},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.in);
    ASSERT_TRUE(v) << c.in;
    EXPECT_EQ(describe(*v), c.described);
  }
}

}  // namespace
}  // namespace vl_protocol::json
