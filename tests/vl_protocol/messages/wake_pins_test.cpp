/*
 * Table tests for how wake and pin control messages are read from JSON and written back. Each row
 * pairs an input with the JSON expected after that round trip, with "=" when the input is already
 * in the written form, or with "error: " and the exact failure text. Inputs come as tagged objects
 * and as arrays whose first element is the type.
 */
#include "vl_protocol/messages/wake_pins.hpp"

#include <gtest/gtest.h>

#include "control_cases.hpp"

namespace vl_protocol::messages {
namespace {

using cases::check_cases;

TEST(WakeAndPinMessages, FieldRules) {
  // Absent `ips` and `spki` default to [], yet an explicit null is refused; `helper` may be absent
  // or null and is written as null. Array lengths are counted without the type tag:
  // ["WakeOnLan","x",["m"],["i"],1] reports length 4. WakeOnLan may drop its trailing `ips` in
  // array form, while WakeResult needs all 4 elements.
  check_cases({
      {R"({"type":"WakeOnLan","target":"x","macs":[]})",
       R"({"type":"WakeOnLan","target":"x","macs":[],"ips":[]})"},
      {R"({"type":"WakeOnLan","target":"x","macs":["aa-bb-cc-dd-ee-ff"],"ips":["10.0.0.5"]})", "="},
      {R"({"type":"WakeOnLan","target":"x","macs":[],"ips":null})",
       "error: invalid type: null, expected a sequence"},
      {R"({"type":"WakeOnLan","target":"x"})", "error: missing field `macs`"},
      {R"({"type":"WakeOnLan","target":"x","macs":[1]})",
       "error: invalid type: integer `1`, expected a string"},
      {R"(["WakeOnLan","x",["m"]])", R"({"type":"WakeOnLan","target":"x","macs":["m"],"ips":[]})"},
      {R"(["WakeOnLan","x",["m"],["i"]])", R"({"type":"WakeOnLan","target":"x","macs":["m"],"ips":["i"]})"},
      {R"(["WakeOnLan","x",["m"],["i"],1])", "error: invalid length 4, expected 3 elements in sequence"},

      {R"({"type":"WakeClient"})", "error: missing field `machineId`"},
      {R"({"type":"WakeClient","machineId":"m"})", "="},

      {R"({"type":"WakeResult","machineId":"m","ok":true,"message":"sent"})",
       R"({"type":"WakeResult","machineId":"m","ok":true,"helper":null,"message":"sent"})"},
      {R"({"type":"WakeResult","message":"sent","helper":"x","ok":false,"machineId":"m"})",
       R"({"type":"WakeResult","machineId":"m","ok":false,"helper":"x","message":"sent"})"},
      {R"(["WakeResult","m",true,null])",
       "error: invalid length 3, expected struct variant ControlMsg::WakeResult with 4 elements"},
      {R"(["WakeResult","m",true,null,"sent"])",
       R"({"type":"WakeResult","machineId":"m","ok":true,"helper":null,"message":"sent"})"},
      {R"({"type":"WakeResult","machineId":"m","ok":1,"message":"sent"})",
       "error: invalid type: integer `1`, expected a boolean"},

      {R"({"type":"TrustPins","pins":["a"]})", R"({"type":"TrustPins","pins":["a"],"spki":[]})"},
      {R"({"type":"TrustPins","pins":["a"],"spki":null})", "error: invalid type: null, expected a sequence"},
      {R"({"type":"TrustPins","spki":["b"]})", "error: missing field `pins`"},
  });
}

}  // namespace
}  // namespace vl_protocol::messages
