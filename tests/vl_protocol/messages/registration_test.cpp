/*
 * Tests the registration, inventory and update messages, then the checks for channel names and
 * package ids. Message cases go through check_cases as input text and expected outcome, so one row
 * covers reading and writing together. Reading a channel and validating it are separate: a message
 * carries any text, and valid_update_channel decides on it. ClientUpdateStatus is tested inside
 * its message and also alone.
 */
#include "vl_protocol/messages/registration.hpp"

#include <gtest/gtest.h>

#include "control_cases.hpp"

namespace vl_protocol::messages {
namespace {

using cases::check_cases;

// Absent, null and false are three different inputs. tenantKey and inventory accept null or
// absence and are then written as null. A flag may be absent, which means false, but null is an
// error. A quick flag given as false is not written back, so such input does not return unchanged.
// The type key may stand anywhere in the object, as the row that begins with quick shows.
TEST(RegistrationMessages, OptionalAndDefaultedFieldsReadAndWriteByTheirRules) {
  // Array lengths leave out the type tag: RegisterAgent fails with three values, reads with its
  // four required ones and fails with eight. CheckUpdatesNow ignores unknown keys, even repeated
  // ones, but takes no array element after its tag. In UpdateStatus, status must be present, yet
  // {} and [] are enough for it: four texts become empty, while available and checked are left
  // out. Times are written in UTC, so 10:00:00.5+02:00 becomes 08:00:00.500Z, and a time without
  // seconds fails.
  check_cases({
      // tenantKey and inventory always written (null when none), quick only when true.
      {R"({"type":"RegisterAgent","machineId":"m","displayName":"d","agentVersion":"0.1.0","os":"linux x86_64"})",
       R"({"type":"RegisterAgent","machineId":"m","displayName":"d","agentVersion":"0.1.0","os":"linux x86_64","tenantKey":null,"inventory":null})"},
      {R"({"quick":true,"type":"RegisterAgent","machineId":"m","displayName":"d","agentVersion":"v","os":"o","tenantKey":"k","inventory":null})",
       R"({"type":"RegisterAgent","machineId":"m","displayName":"d","agentVersion":"v","os":"o","tenantKey":"k","inventory":null,"quick":true})"},
      {R"({"type":"RegisterAgent","machineId":"m","displayName":"d","agentVersion":"v","os":"o","quick":false})",
       R"({"type":"RegisterAgent","machineId":"m","displayName":"d","agentVersion":"v","os":"o","tenantKey":null,"inventory":null})"},
      {R"({"type":"RegisterAgent","machineId":"m","displayName":"d","agentVersion":"v"})",
       "error: missing field `os`"},
      {R"({"type":"RegisterAgent","machineId":"m","displayName":"d","agentVersion":"v","os":"o","quick":null})",
       "error: invalid type: null, expected a boolean"},
      {R"({"type":"RegisterAgent","machineId":"m","displayName":"d","agentVersion":"v","os":"o","inventory":{}})",
       "error: missing field `osName`"},
      {R"(["RegisterAgent","m","d","v","o"])",
       R"({"type":"RegisterAgent","machineId":"m","displayName":"d","agentVersion":"v","os":"o","tenantKey":null,"inventory":null})"},
      {R"(["RegisterAgent","m","d","v"])",
       "error: invalid length 3, expected struct variant ControlMsg::RegisterAgent with 7 elements"},
      {R"(["RegisterAgent","m","d","v","o",null,null,true,1])",
       "error: invalid length 8, expected 7 elements in sequence"},

      // The two service flags always written; channel, quick and enroll only when set.
      {R"({"type":"Registered","machineId":"123 456 789"})",
       R"({"type":"Registered","machineId":"123 456 789","branding":null,"inventoryUpdates":false,"escrowBitlocker":false})"},
      {R"({"type":"Registered","machineId":"S","updateChannel":null,"quick":false,"enroll":false})",
       R"({"type":"Registered","machineId":"S","branding":null,"inventoryUpdates":false,"escrowBitlocker":false})"},
      // Any channel text reads unchanged; only the engine validates it.
      {R"({"type":"Registered","machineId":"S","updateChannel":" Beta","enroll":true,"quick":true,"inventoryUpdates":true})",
       R"({"type":"Registered","machineId":"S","branding":null,"inventoryUpdates":true,"escrowBitlocker":false,"updateChannel":" Beta","quick":true,"enroll":true})"},
      {R"({"type":"Registered","machineId":"S","inventoryUpdates":null})",
       "error: invalid type: null, expected a boolean"},
      {R"({"type":"Registered","branding":null})", "error: missing field `machineId`"},
      {R"({"type":"Registered","machineId":"S","branding":{"productName":"P"}})",
       "error: missing field `companyName`"},
      {R"(["Registered","S",null,true])",
       R"({"type":"Registered","machineId":"S","branding":null,"inventoryUpdates":true,"escrowBitlocker":false})"},

      {R"({"type":"InventoryUpdate"})", "error: missing field `inventory`"},
      {R"({"type":"InventoryUpdate","inventory":null})",
       "error: invalid type: null, expected struct Inventory"},

      {R"({"type":"CheckUpdatesNow","machineId":"x","nested":[{"a":[]}],"nested":1})",
       R"({"type":"CheckUpdatesNow"})"},
      {R"(["CheckUpdatesNow"])", R"({"type":"CheckUpdatesNow"})"},
      {R"(["CheckUpdatesNow",null])", "error: invalid length 1, expected 0 elements in sequence"},

      {R"({"type":"UpdateStatus","machineId":""})", "error: missing field `status`"},
      {R"({"type":"UpdateStatus","machineId":"","status":{}})",
       R"({"type":"UpdateStatus","machineId":"","status":{"current":"","state":"","message":"","channel":""}})"},
      {R"({"type":"UpdateStatus","machineId":"m","status":{"checked":"2024-05-01 10:00:00.5+02:00","available":"1.2.0","state":"x"}})",
       R"({"type":"UpdateStatus","machineId":"m","status":{"current":"","available":"1.2.0","state":"x","message":"","channel":"","checked":"2024-05-01T08:00:00.500Z"}})"},
      {R"({"type":"UpdateStatus","machineId":"m","status":["1","2","s","m","c","2024-05-01T08:00:00Z"]})",
       R"({"type":"UpdateStatus","machineId":"m","status":{"current":"1","available":"2","state":"s","message":"m","channel":"c","checked":"2024-05-01T08:00:00Z"}})"},
      {R"({"type":"UpdateStatus","machineId":"m","status":[]})",
       R"({"type":"UpdateStatus","machineId":"m","status":{"current":"","state":"","message":"","channel":""}})"},
      {R"({"type":"UpdateStatus","machineId":"m","status":["1",null,"s","m","c",null,0]})",
       "error: invalid length 7, expected 6 elements in sequence"},
      {R"({"type":"UpdateStatus","machineId":"m","status":{"state":null}})",
       "error: invalid type: null, expected a string"},
      {R"({"type":"UpdateStatus","machineId":"m","status":{"checked":"2024-05-01T08:00Z"}})", "error"},

      {R"({"type":"HelpRequest","message":""})", "="},
      {R"({"type":"HelpRequested","machineId":"m","displayName":"d","message":"help"})", "="},
      {R"({"type":"UpdateClientNow","machineId":"m"})", "="},
      {R"({"type":"Error"})", "error: missing field `message`"},
      {R"({"type":"Error","message":"tenant key revoked"})", "="},
  });
}

TEST(RegistrationMessages, TheAgentsFixedUpdateStatusIsWrittenExactly) {
  // The fields left unset show both rules at once: current and channel are written as empty texts,
  // available and checked do not appear.
  ClientUpdateStatus status;
  status.state = "disabled";
  status.message = "automatic client updates are only available on Windows (Halvenmoor service)";
  // Compares the whole text, so a change in key order or spacing fails too. The raw string needs
  // the x delimiter because the message ends in a parenthesis followed by a quote, which would
  // close a plain R"( literal.
  EXPECT_EQ(
      ControlMsg(UpdateStatus{"", status}).serialize(),
      R"x({"type":"UpdateStatus","machineId":"","status":{"current":"","state":"disabled","message":"automatic client updates are only available on Windows (Halvenmoor service)","channel":""}})x");
}

TEST(RegistrationMessages, ClientUpdateStatusStandsAlone) {
  // Outside a message the record has no type tag, and an empty object reads as the default value.
  auto s = ClientUpdateStatus::deserialize(*json::parse("{}"));
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, ClientUpdateStatus{});
  std::string out;
  s->serialize(out);
  EXPECT_EQ(out, R"({"current":"","state":"","message":"","channel":""})");
}

TEST(UpdateChannel, OnlyStableAndTestExactly) {
  EXPECT_TRUE(valid_update_channel("stable"));
  EXPECT_TRUE(valid_update_channel("test"));
  // No trimming and no case folding takes place. The last entry passes its length, because a view
  // built from the pointer alone would stop at the null byte and hold the valid name "test".
  const std::string_view bad_channels[] = {"Stable", "TEST", " stable",  "test ",
                                           "",       "beta", "stable\n", std::string_view("test\0", 5)};
  for (std::string_view bad : bad_channels) EXPECT_FALSE(valid_update_channel(bad)) << bad;
}

TEST(PackageId, AcceptsPlainAsciiIdentifiersUpTo128Bytes) {
  // Named strings keep the bytes alive while the loop's views point at them; a temporary could be
  // gone before the first pass. 128 and 129 are the two sides of the length limit.
  const std::string longest(128, 'a');
  // The signs + - . _ are allowed after the first character, and a leading digit is fine.
  for (std::string_view good :
       {std::string_view("7zip"), std::string_view("a+b-c.d_e"), std::string_view("Git.Git"),
        std::string_view("x"), std::string_view(longest)})
    EXPECT_TRUE(valid_package_id(good)) << good;

  const std::string too_long(129, 'a');
  // The same four signs fail in first place. Spaces, slashes, colons, semicolons and quotes fail
  // inside a name, as do non-ASCII letters. The explicit length 3 keeps the null byte and the b
  // after it in the view; otherwise the test would see the valid id "a".
  for (std::string_view bad :
       {std::string_view(""), std::string_view(too_long), std::string_view("+a"), std::string_view("-a"),
        std::string_view(".a"), std::string_view("_a"), std::string_view("a b"), std::string_view("a/b"),
        std::string_view("a:b"), std::string_view("a;b"), std::string_view("a\"b"), std::string_view("a'b"),
        std::string_view("caf\xC3\xA9"), std::string_view("\xC3\xA9t\xC3\xA9"), std::string_view("a\0b", 3)})
    EXPECT_FALSE(valid_package_id(bad)) << bad;
}

}  // namespace
}  // namespace vl_protocol::messages
