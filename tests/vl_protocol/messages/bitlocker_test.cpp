/*
 * Pins the JSON of the messages that carry BitLocker volumes and their recovery keys. A table of
 * inputs covers defaults, required fields, array forms and errors, and a second test compares the
 * standalone text of a volume list with the same list inside a report.
 */
#include "vl_protocol/messages/bitlocker.hpp"

#include <gtest/gtest.h>

#include "control_cases.hpp"

namespace vl_protocol::messages {
namespace {

using cases::check_cases;

TEST(BitLockerMessages, FieldRules) {
  // Members of a volume may be missing and become an empty text or list, but null is refused. Even
  // an empty array is a valid volume, while five elements are too many. Keys are stricter: a
  // password can't be left out, and an escrowed key given as an array needs all three elements.
  // Times come out in UTC, so 05:06:07 at -01:00 becomes 06:06:07Z, and 30 February is refused.
  check_cases({
      {R"({"type":"BitLockerReport","volumes":[{}]})",
       R"({"type":"BitLockerReport","volumes":[{"mount":"","volumeStatus":"","protectionStatus":"","keys":[]}]})"},
      {R"({"type":"BitLockerReport","volumes":[[],["C:","FullyEncrypted","On",[["id1","111-222"]]]]})",
       R"({"type":"BitLockerReport","volumes":[{"mount":"","volumeStatus":"","protectionStatus":"","keys":[]},)"
       R"({"mount":"C:","volumeStatus":"FullyEncrypted","protectionStatus":"On","keys":[{"id":"id1","password":"111-222"}]}]})"},
      {R"({"type":"BitLockerReport","volumes":[]})", "="},
      {R"({"type":"BitLockerReport"})", "error: missing field `volumes`"},
      {R"({"type":"BitLockerReport","volumes":[{"volumeStatus":null}]})",
       "error: invalid type: null, expected a string"},
      {R"({"type":"BitLockerReport","volumes":[["a","b","c",[],"e"]]})",
       "error: invalid length 5, expected 4 elements in sequence"},
      {R"({"type":"BitLockerReport","volumes":[{"keys":[{"id":"x"}]}]})", "error: missing field `password`"},
      {R"({"type":"BitLockerReport","volumes":[{"mount":"C:","mount":"D:"}]})",
       "error: duplicate field `mount`"},

      {R"({"type":"GetBitLockerKeys","machineId":"m"})", "="},
      {R"({"type":"BitLockerKeys","machineId":"m","keys":[]})", "="},
      {R"({"type":"BitLockerKeys","machineId":"m"})", "error: missing field `keys`"},
      {R"({"type":"BitLockerKeys","machineId":"m","keys":[{"collectedAt":"2024-03-04T05:06:07-01:00","key":["i","p"],"volume":"C:"}]})",
       R"({"type":"BitLockerKeys","machineId":"m","keys":[{"volume":"C:","key":{"id":"i","password":"p"},"collectedAt":"2024-03-04T06:06:07Z"}]})"},
      {R"({"type":"BitLockerKeys","machineId":"m","keys":[{"key":["i","p"],"volume":"C:"}]})",
       "error: missing field `collectedAt`"},
      {R"({"type":"BitLockerKeys","machineId":"m","keys":[{"collectedAt":"2024-02-30T00:00:00Z","key":["i","p"],"volume":"C:"}]})",
       "error"},
      {R"({"type":"BitLockerKeys","machineId":"m","keys":[["C:",["i","p"]]]})",
       "error: invalid length 2, expected struct EscrowedKey with 3 elements"},
  });
}

TEST(BitLockerMessages, VolumeListTextIsStable) {
  // The second volume is left at its defaults, which shows that empty members are written out and
  // not dropped.
  const std::vector<BitLockerVolume> volumes = {
      {"C:", "FullyEncrypted", "On", {{"{1}", "000000-111111"}, {"{2}", "222222-333333"}}},
      {},
  };
  const std::string text = volumes_to_json(volumes);
  EXPECT_EQ(
      text,
      R"([{"mount":"C:","volumeStatus":"FullyEncrypted","protectionStatus":"On","keys":[{"id":"{1}","password":"000000-111111"},)"
      R"({"id":"{2}","password":"222222-333333"}]},{"mount":"","volumeStatus":"","protectionStatus":"","keys":[]}])");
  EXPECT_EQ(volumes_to_json(volumes), text);
  EXPECT_EQ(volumes_to_json({}), "[]");
  std::string in_message = ControlMsg(BitLockerReport{volumes}).serialize();
  // The report has to embed exactly the standalone text, so a change to the member order or
  // spelling in one of them alone fails here.
  EXPECT_EQ(in_message, R"({"type":"BitLockerReport","volumes":)" + text + "}");
}

}  // namespace
}  // namespace vl_protocol::messages
