/*
 * Checks the JSON form of Branding in both directions and the colour parser that stands beside it.
 * A default value is written, read back and compared, then a table of object and array texts goes
 * through from_json and to_json, so each row pins both what is accepted and how it is written
 * again. Reading does not judge colour texts: "red" passes through unchanged, and only
 * parse_hex_color refuses it.
 */
#include "vl_protocol/messages/branding.hpp"

#include <gtest/gtest.h>

namespace vl_protocol::messages {
namespace {

// The four members an object must have, without braces, so that a row can add further keys after
// them or wrap them in its own text.
constexpr std::string_view kRequired =
    R"("productName":"P","companyName":"","primaryColor":"red","accentColor":"#0EA5A4")";

TEST(Branding, DefaultWritesItsOptionalKeysAsNullAndReadsBack) {
  const Branding d = Branding::default_branding();
  EXPECT_EQ(
      d.to_json(),
      R"({"productName":"Halvenmoor","companyName":"","primaryColor":"#1E3A8A","accentColor":"#0EA5A4",)"
      R"("logoPng":null,"supportText":null,"supportUrl":null})");
  EXPECT_EQ(Branding::from_json(d.to_json()).value(), d);
  // The string starts empty, so the comparison does not show whether serialize appends or
  // replaces.
  std::string out;
  d.serialize(out);
  EXPECT_EQ(out, d.to_json());
}

// Unknown keys are dropped and absent optional ones become null, while a repeated known key is an
// error. An array must have exactly seven values, nulls included, and too few gives a different
// text from too many.
TEST(Branding, ReadsObjectsAndSevenElementArraysOnly) {
  struct Case {
    std::string text;
    std::string result;  // the written form, or "error: ..."
  };
  // Ends with the closing brace, so a row that uses it adds only the opening one.
  const std::string nulls = R"(,"logoPng":null,"supportText":null,"supportUrl":null})";
  const Case cases[] = {
      {"{" + std::string(kRequired) + "}", "{" + std::string(kRequired) + nulls},
      {"{" + std::string(kRequired) + R"(,"logoPng":null,"supportUrl":"u","x":1})",
       "{" + std::string(kRequired) + R"(,"logoPng":null,"supportText":null,"supportUrl":"u"})"},
      {R"({"productName":"P","companyName":"","primaryColor":"#000000"})",
       "error: missing field `accentColor`"},
      {"{" + std::string(kRequired) + R"(,"productName":"Q"})", "error: duplicate field `productName`"},
      {R"(["P","","red","#0EA5A4",null,null,null])", "{" + std::string(kRequired) + nulls},
      {R"(["P","","red","#0EA5A4","aVZCTw==","t","u"])",
       "{" + std::string(kRequired) + R"(,"logoPng":"aVZCTw==","supportText":"t","supportUrl":"u"})"},
      {R"(["P","","red","#0EA5A4"])", "error: invalid length 4, expected struct Branding with 7 elements"},
      {R"(["P","","red","#0EA5A4",null,null])",
       "error: invalid length 6, expected struct Branding with 7 elements"},
      {R"(["P","","red","#0EA5A4",null,null,null,null])",
       "error: invalid length 8, expected 7 elements in sequence"},
      {"{" + std::string(kRequired) + R"(,"logoPng":5})",
       "error: invalid type: integer `5`, expected a string"},
      // The file reader: white space around the value only.
      {"{" + std::string(kRequired) + "}\n", "{" + std::string(kRequired) + nulls},
      {"\r\n\t {" + std::string(kRequired) + "} ", "{" + std::string(kRequired) + nulls},
      {"{" + std::string(kRequired) + "}{" + std::string(kRequired) + "}", "error"},
      {"{" + std::string(kRequired) + "}x", "error"},
      {"\xEF\xBB\xBF{" + std::string(kRequired) + "}", "error"},
      {"", "error"},
      {"null", "error: invalid type: null, expected struct Branding"},
  };
  for (const auto& c : cases) {
    auto b = Branding::from_json(c.text);
    // A bare "error" accepts any failure text; other rows must match the written form or the full
    // message.
    if (c.result == "error")
      EXPECT_FALSE(b) << c.text;
    else
      EXPECT_EQ(b ? b->to_json() : "error: " + b.error(), c.result) << c.text;
  }
}

// Needs "#" and exactly six hex digits in either case, with no trimming: 1E, 3A, 8A give 30, 58,
// 138. "#+1E3A8" has the right length, so only a check of each digit refuses the sign.
TEST(Branding, ParseHexColor) {
  const std::pair<std::string_view, std::optional<Rgb>> cases[] = {
      {"#1E3A8A", Rgb{30, 58, 138}},  {"#1e3a8a", Rgb{30, 58, 138}},
      {"#0EA5A4", Rgb{14, 165, 164}}, {"#FFFFFF", Rgb{255, 255, 255}},
      {"#000000", Rgb{0, 0, 0}},      {"#aBcDeF", Rgb{0xAB, 0xCD, 0xEF}},
      {"1E3A8A", std::nullopt},       {"#1E3A8", std::nullopt},
      {"#1E3A8A0", std::nullopt},     {"#FFF", std::nullopt},
      {"#1G3A8A", std::nullopt},      {" #1E3A8A", std::nullopt},
      {"#1E3A8A ", std::nullopt},     {"#+1E3A8", std::nullopt},
      {"red", std::nullopt},          {"", std::nullopt},
  };
  // Compares optionals, so black, Rgb{0, 0, 0}, stays distinct from a refused text.
  for (const auto& [text, rgb] : cases) EXPECT_EQ(parse_hex_color(text), rgb) << text;
}

}  // namespace
}  // namespace vl_protocol::messages
