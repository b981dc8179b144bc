/*
 * Checks the control channel's message union as a whole, where the neighbouring tests look at
 * single messages. One sample of every kind goes through the object and the array form and must
 * come back equal; selected samples are also compared with their exact text. The rest covers
 * access to the held kind and the rules for the tag, including the error positions. Samples are
 * addressed by number, so their order must stay that of the variant's alternatives.
 */
#include "vl_protocol/messages/control.hpp"

#include <gtest/gtest.h>

#include "control_cases.hpp"
#include "samples.hpp"

namespace vl_protocol::messages {
namespace {

using cases::check_cases;

Uuid uuid(std::string_view text) {
  return Uuid::parse(text).value();
}

const Uuid kId = uuid("67e55044-10b1-426f-9247-bb680e5fe0c8");

using samples::every_variant;
using samples::full_inventory;

// The array form of a written message: the tag, then every member's value in order.
std::string as_array(const std::string& object_text) {
  // Works only if the written object has no gaps. An unset member that the writer leaves out would
  // move each later value one place forward: {"type":"AuthTech","token":"t","updateStatus":true}
  // would turn into an array that sets trustPins instead. Members written as null keep their
  // place.
  json::Value array = json::Value::array();
  const json::Value object = json::parse(object_text).value();
  for (const auto& m : object.members) array.items.push_back(m.value);
  return json::to_string(array);
}

TEST(ControlMsg, EveryVariantRoundTripsThroughBothForms) {
  const auto all = every_variant();
  // Adding a kind means adding its sample and raising this number.
  ASSERT_EQ(all.size(), 48u);
  for (std::size_t i = 0; i < all.size(); ++i) {
    // Ties each sample's place to its alternative's index, which the numbered lookups in the next
    // test depend on.
    EXPECT_EQ(all[i].msg.index(), i);
    const std::string text = all[i].serialize();
    auto back = ControlMsg::deserialize(text);
    // Has to stop the test on failure, since the following lines use the message that was read.
    ASSERT_TRUE(back) << text << ": " << back.error();
    EXPECT_TRUE(*back == all[i]) << text;
    EXPECT_EQ(back->serialize(), text);

    auto from_array = ControlMsg::deserialize(as_array(text));
    ASSERT_TRUE(from_array) << as_array(text) << ": " << from_array.error();
    EXPECT_TRUE(*from_array == all[i]) << as_array(text);
  }
}

// Every key, its order and its spelling are fixed here, which a round trip alone cannot do: a key
// renamed in both reader and writer would still come back equal.
TEST(ControlMsg, WritesRepresentativeMessagesExactly) {
  const auto all = every_variant();
  EXPECT_EQ(
      all[0].serialize(),
      R"({"type":"RegisterAgent","machineId":"m","displayName":"d","agentVersion":"0.1.0","os":"linux x86_64","tenantKey":"tk",)"
      R"("inventory":{"osName":"Debian GNU/Linux","osVersion":"12","kernel":"6.1.0","cpu":"Ryzen","cores":16,"ramMb":32768,)"
      R"("disks":[{"mount":"/","totalGb":500,"freeGb":120}],"uptimeSecs":3600,"user":"ann","localIps":["192.168.1.20","fe80::1"],)"
      R"("macs":["AA:BB:CC:DD:EE:FF"],"pendingReboot":false,"defender":{"enabled":true,"realtime":true,"signaturesAgeDays":2},)"
      R"("firewallOn":true,"bitlockerSystem":"on","lastUpdateInstall":"yesterday","batteryPercent":80,"manufacturer":"Maker",)"
      R"("model":"M1","serial":"S1"},"quick":true})");
  EXPECT_EQ(
      all[20].serialize(),
      R"({"type":"Registered","machineId":"S","branding":{"productName":"P","companyName":"C","primaryColor":"#010203",)"
      R"("accentColor":"#0A0B0C","logoPng":"iVBO","supportText":"call us","supportUrl":"https://help.example"},)"
      R"("inventoryUpdates":true,"escrowBitlocker":true,"updateChannel":"stable","quick":true,"enroll":true})");
  // Byte fields are padded base64: "BAEC" holds the bytes 4, 1, 2 and "CQ==" the single byte 9.
  EXPECT_EQ(
      all[5].serialize(),
      R"({"type":"ConsentResponse","sessionId":"67e55044-10b1-426f-9247-bb680e5fe0c8","accepted":true,"agentShare":"BAEC",)"
      R"("salt":"CQ==","unattended":true})");
  // Half a second is written with three digits, as .500, not shortened to .5.
  EXPECT_EQ(
      all[26].serialize(),
      R"({"type":"ConsentRequest","sessionId":"67e55044-10b1-426f-9247-bb680e5fe0c8","techName":"Ann","reason":"printer",)"
      R"("expiresAt":"2030-03-17T17:46:40.500Z","unattended":true,"features":{"control":true,"commands":true,"software":true,)"
      R"("rdp":false,"windowsUpdate":true,"chat":true,"files":true,"screen":true}})");
  // The inventory text comes from the writer itself, so this checks only where it stands in the
  // entry; the RegisterAgent text above spells an inventory out.
  EXPECT_EQ(
      all[33].serialize(),
      R"({"type":"Agents","agents":[{"machineId":"m","displayName":"d","os":"linux x86_64","agentVersion":"0.1.0",)"
      R"("inSession":true,"online":true,"lastSeen":"2030-03-17T17:46:40.500Z","tenant":"t","help":"help","alias":"alias",)"
      R"("tags":["a"],"inventory":)" +
          fields::to_json(full_inventory()) +
          R"(,"updateChannel":"test","update":{"current":"0.1.0","available":"0.2.0","state":"available","message":"m",)"
          R"("channel":"stable","checked":"2030-03-17T17:46:40.500Z"},"quick":true}]})");
  EXPECT_EQ(
      all[9].serialize(),
      R"({"type":"AuthTechPasskey","credential":{"id":"i","clientDataJson":"c","authenticatorData":"a","signature":"s",)"
      R"("userHandle":"u"},"trustPins":true,"updateStatus":true,"branding":true})");
  EXPECT_EQ(
      all[41].serialize(),
      R"({"type":"BitLockerKeys","machineId":"m","keys":[{"volume":"C:","key":{"id":"i","password":"p"},)"
      R"("collectedAt":"2030-03-17T17:46:40.500Z"}]})");
  EXPECT_EQ(
      ControlMsg(EndSession{kId, EndReason::UserEnded}).serialize(),
      R"({"type":"EndSession","sessionId":"67e55044-10b1-426f-9247-bb680e5fe0c8","reason":"UserEnded"})");
}

// Asking for a kind that is not held gives a null pointer, so callers can test one kind after
// another.
TEST(ControlMsg, GetIfPicksTheHeldVariant) {
  ControlMsg m = HelpRequest{"x"};
  ASSERT_NE(m.get_if<HelpRequest>(), nullptr);
  EXPECT_EQ(m.get_if<HelpRequest>()->message, "x");
  EXPECT_EQ(m.get_if<Error>(), nullptr);
  // Read through a const reference to cover access to a message that may not be changed.
  const ControlMsg& c = m;
  EXPECT_NE(c.get_if<HelpRequest>(), nullptr);
}

// Errors about the tag and the JSON syntax end with a line and column, while errors about a
// message's own fields carry none. The tag is case-sensitive in both key and value and may stand
// after other members.
TEST(ControlMsg, TagRulesAndTheVariantList) {
  check_cases({
      {R"({"type":"registeragent"})",
       "error: unknown variant `registeragent`, expected one of `RegisterAgent`, `EnrollAnswer`, "
       "`EnrollWithCode`, "
       "`BitLockerReport`, `InventoryUpdate`, `ConsentResponse`, `CodeVerdict`, `HelpRequest`, "
       "`PasskeyBegin`, "
       "`AuthTechPasskey`, `AuthTechCode`, `ListTenants`, `InviteEnroll`, `AuthTech`, `RequestSession`, "
       "`SubmitCode`, "
       "`ListAgents`, `WakeClient`, `GetBitLockerKeys`, `EndSession`, `Registered`, `EnrollInvite`, "
       "`Enrolled`, "
       "`EnrollFailed`, `Unenrolled`, `WakeOnLan`, `ConsentRequest`, `AuthOk`, `PasskeyChallenge`, "
       "`TechSession`, "
       "`Tenants`, `EnrollResult`, `TechBranding`, `Agents`, `SessionPending`, `HelpRequested`, "
       "`AwaitingCode`, "
       "`CodeRejected`, `CodeAttempt`, `SessionStarted`, `SessionEnded`, `BitLockerKeys`, `WakeResult`, "
       "`Error`, "
       "`TrustPins`, `UpdateClientNow`, `CheckUpdatesNow`, `UpdateStatus` at line 1 column 23"},
      {R"({"Type":"Error","message":"m"})", "error: missing field `type` at line 1 column 30"},
      {R"({"message":"m","type":"Error"})", R"({"type":"Error","message":"m"})"},
      {R"({"type":"Error","message":"a","message":"a"})", "error: duplicate field `message`"},
      {R"({"type":"Error","message":"a","x":[[[]]],"x":{"y":null}})", R"({"type":"Error","message":"a"})"},
      {R"({"type":"CheckUpdatesNow","type":"CheckUpdatesNow"})",
       "error: duplicate field `type` at line 1 column 33"},
      {"{\"type\":\"CheckUpdatesNow\"} \r\n\t", R"({"type":"CheckUpdatesNow"})"},
      {R"({"type":"CheckUpdatesNow"}{"type":"CheckUpdatesNow"})",
       "error: trailing characters at line 1 column 27"},
      {" \n ", "error: EOF while parsing a value at line 2 column 1"},
      {R"({"type":"Error","message":"a\u00e9\ud83d\ude00/\u0001"})",
       "{\"type\":\"Error\",\"message\":\"a\xC3\xA9\xF0\x9F\x98\x80/\\u0001\"}"},
      {"[]", "error: missing field `type` at line 1 column 2"},
      {R"([5])", "error: invalid type: integer `5`, expected variant identifier at line 1 column 2"},
  });
  // The depth limit also holds inside a member the message would ignore: 200 nested lists are
  // refused, although the three levels in the row above pass.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  EXPECT_EQ(cases::round(R"({"type":"Error","message":"a","x":)" + deep + "}").rfind("error: ", 0), 0u);
}

}  // namespace
}  // namespace vl_protocol::messages
