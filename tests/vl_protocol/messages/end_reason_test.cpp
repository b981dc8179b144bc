/*
 * Checks that an end reason has one spelling, shared by its JSON string, its json::Value and its
 * stream output, and that reading this spelling gives the same value back. A second test fixes
 * which JSON shapes the reader takes.
 */
#include "vl_protocol/messages/end_reason.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace vl_protocol::messages {
namespace {

TEST(EndReason, NameIsTheJsonFormTheValueFormAndTheDebugText) {
  const std::pair<EndReason, std::string_view> members[] = {
      {EndReason::UserEnded, "UserEnded"},
      {EndReason::TechEnded, "TechEnded"},
      {EndReason::AdminForced, "AdminForced"},
      {EndReason::Denied, "Denied"},
      {EndReason::Timeout, "Timeout"},
      {EndReason::CodeExpired, "CodeExpired"},
      {EndReason::LockedOut, "LockedOut"},
      {EndReason::Error, "Error"},
      {EndReason::UnattendedUnavailable, "UnattendedUnavailable"},
  };
  for (const auto& [reason, name] : members) {
    EXPECT_EQ(end_reason_name(reason), name);
    std::string out;
    serialize(out, reason);
    EXPECT_EQ(out, "\"" + std::string(name) + "\"");
    EXPECT_EQ(to_value(reason), json::Value::from_string(std::string(name)));
    std::ostringstream debug;
    debug << reason;
    EXPECT_EQ(debug.str(), name);
    // Reads the text just written, so a writer and a reader that disagree on a name fail here.
    auto back = deserialize_end_reason(*json::parse(out));
    ASSERT_TRUE(back) << name;
    EXPECT_EQ(*back, reason);
  }
}

TEST(EndReason, ReadsANameOrAOneKeyUnitMapOnly) {
  // Null and {} both count as the empty payload of the object form.
  for (std::string_view good : {R"("LockedOut")", R"({"LockedOut":null})", R"({"LockedOut":{}})"})
    EXPECT_EQ(deserialize_end_reason(*json::parse(good)).value(), EndReason::LockedOut) << good;
  // Names match byte for byte, so case and a trailing space matter. Two keys fail even when both
  // are known names.
  for (std::string_view bad : {R"("lockedout")", R"("LockedOut ")", R"("")", "6", "true", "null",
                               R"(["LockedOut"])", "{}", R"({"LockedOut":null,"Error":null})",
                               R"({"LockedOut":1})", R"({"LockedOut":[]})", R"({"LockedOut":{"a":1}})"})
    EXPECT_FALSE(deserialize_end_reason(*json::parse(bad))) << bad;
}

}  // namespace
}  // namespace vl_protocol::messages
