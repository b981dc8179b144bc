/*
 * Tests the set of feature flags as JSON and as a value. Flags default to on, so the tests build
 * their expected values by switching single flags off from Features{} or on from all_off(). The
 * cases cover lenient and strict reading, three written forms, combining two sets, and the phrases
 * that describe a set.
 */
#include "vl_protocol/messages/features.hpp"

#include <gtest/gtest.h>

namespace vl_protocol::messages {
namespace {

// Takes the base by value and returns the changed copy, so calls nest to change several flags.
Features with(bool Features::*flag, bool value, Features base = {}) {
  base.*flag = value;
  return base;
}

TEST(Features, ReadsObjectsArraysAndDefaultsMissingFlagsToOn) {
  struct Case {
    std::string text;
    Features expected;
  };
  // Array elements fill flags in written order, so "[false]" turns off control, the first one.
  // Keys are case-sensitive: "Screen" is skipped as unknown and screen stays on.
  const Case cases[] = {
      {"{}", Features{}},
      {"[]", Features{}},
      {R"({"screen":false})", with(&Features::screen, false)},
      {"[false]", with(&Features::control, false)},
      {R"({"Screen":false,"extra":[1,2]})", Features{}},
      {"{\"chat\":false}\r\n \t", with(&Features::chat, false)},
      {R"({"control":false,"commands":false,"software":false,"rdp":false,"windowsUpdate":false,"chat":false,"files":false,"screen":false})",
       Features::all_off()},
  };
  for (const auto& c : cases) {
    auto f = Features::from_json(c.text);
    ASSERT_TRUE(f) << c.text << ": " << f.error();
    EXPECT_EQ(*f, c.expected) << c.text;
  }
}

TEST(Features, RejectsWrongKindsDuplicatesAndExtraText) {
  // The array has nine elements for eight flags. A null flag is an error, although a missing one
  // means on.
  const std::string_view bad[] = {
      R"({"screen":null})",
      R"({"chat":"yes"})",
      R"({"chat":1})",
      "[true,true,true,true,true,true,true,true,true]",
      R"({"screen":false,"screen":true})",
      "null",
      R"("x")",
      "{} x",
      "",
      "true",
  };
  for (auto text : bad) EXPECT_FALSE(Features::from_json(text)) << text;
}

TEST(Features, WritesCompactPrettyAndValueForms) {
  EXPECT_EQ(
      Features{}.to_json(),
      R"({"control":true,"commands":true,"software":true,"rdp":true,"windowsUpdate":true,"chat":true,"files":true,"screen":true})");
  const Features off = Features::all_off();
  EXPECT_EQ(Features::from_json(off.to_json()).value(), off);
  EXPECT_EQ(with(&Features::rdp, false).to_pretty(),
            "{\n  \"control\": true,\n  \"commands\": true,\n  \"software\": true,\n  \"rdp\": false,\n"
            "  \"windowsUpdate\": true,\n  \"chat\": true,\n  \"files\": true,\n  \"screen\": true\n}");
  // The value form lists its keys alphabetically, while to_json() keeps the fixed order that
  // starts with control.
  EXPECT_EQ(
      json::to_string(with(&Features::chat, false).to_value()),
      R"({"chat":false,"commands":true,"control":true,"files":true,"rdp":true,"screen":true,"software":true,"windowsUpdate":true})");
}

TEST(Features, IntersectAndDescribe) {
  // A flag stays on only when both sides have it on, so each side's single off flag survives.
  const Features both = with(&Features::screen, false).intersect(with(&Features::chat, false));
  EXPECT_EQ(both, with(&Features::chat, false, with(&Features::screen, false)));
  EXPECT_EQ(Features{}.intersect(both), both);

  EXPECT_EQ(Features{}.describe(),
            (std::vector<std::string>{"view screen", "control mouse and keyboard", "run commands",
                                      "manage software", "Remote Desktop", "Windows Update", "chat",
                                      "browse and transfer files"}));
  // A missing screen gets its own phrase, so the list is not empty even with every flag off.
  EXPECT_EQ(Features::all_off().describe(), std::vector<std::string>{"no screen (files & commands session)"});
  Features files_and_commands = Features::all_off();
  files_and_commands.files = files_and_commands.commands = true;
  // Phrases keep the order of the full list above, with the screen entry first.
  EXPECT_EQ(files_and_commands.describe(),
            (std::vector<std::string>{"no screen (files & commands session)", "run commands",
                                      "browse and transfer files"}));
}

}  // namespace
}  // namespace vl_protocol::messages
