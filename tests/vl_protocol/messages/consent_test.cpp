/*
 * Pins the field rules of the messages that ask for consent, exchange a code, and start or end a
 * session. Each row holds a frame and the text expected after check_cases has read it into a
 * ControlMsg and written it back, or the reader's error. One row therefore shows which fields may
 * be missing, what they default to, and the order in which keys are written. Input keys may come
 * in another order, but the output order is fixed.
 */
#include "vl_protocol/messages/consent.hpp"

#include <gtest/gtest.h>

#include "control_cases.hpp"

namespace vl_protocol::messages {
namespace {

using cases::check_cases;

// A macro and not a constant, because the rows rely on adjacent string literals being joined at
// compile time. It brings its own JSON quotes. Keep a space between a literal and the macro name:
// without it the name is read as a literal suffix and is not expanded.
#define SID "\"67e55044-10b1-426f-9247-bb680e5fe0c8\""
// Already in the form the writer produces, UTC with "Z" and no fraction, so the same macro serves
// in both the input and the expected text.
#define AT "\"2030-01-02T03:04:05Z\""

// Shows that the same field name can follow different rules in different messages. In CodeVerdict,
// confirm may be absent and is then written as null; in CodeAttempt it must be present, and null
// is a type error. The flag unattended reads as false when absent, but accepted and lockedOut have
// no default, so leaving them out fails the whole message.
TEST(ConsentMessages, FieldRulesOfTheCodeExchange) {
  // Times are converted to UTC with the fraction kept: 05:04:05.000001+02:00 becomes
  // 03:04:05.000001Z. The counter attemptsLeft takes 4294967295, the largest 32-bit value, and
  // refuses one more, as well as -1, 1.0 and "5", since nothing is converted to fit. Base64 must
  // be padded ("AAE" fails) and may not carry a line break. In array form trailing optional values
  // may be missing: the CodeVerdict row stops after confirm, and nextShare becomes null.
  check_cases({
      {R"({"type":"ConsentRequest","sessionId":)" SID
       R"(,"techName":"Ann","reason":"printer","expiresAt":)" AT "}",
       R"({"type":"ConsentRequest","sessionId":)" SID
       R"(,"techName":"Ann","reason":"printer","expiresAt":)" AT R"(,"unattended":false,"features":null})"},
      // A present set reads missing flags as on; null and absent are no set at all.
      {R"({"type":"ConsentRequest","sessionId":)" SID R"(,"techName":"A","reason":"r","expiresAt":)" AT
       R"(,"unattended":true,"features":{"screen":false}})",
       R"({"type":"ConsentRequest","sessionId":)" SID R"(,"techName":"A","reason":"r","expiresAt":)" AT
       R"(,"unattended":true,"features":{"control":true,"commands":true,"software":true,"rdp":true,"windowsUpdate":true,"chat":true,"files":true,"screen":false}})"},
      {R"(["ConsentRequest",)" SID R"(,"A","r",)" AT R"(,false,[]])",
       R"({"type":"ConsentRequest","sessionId":)" SID R"(,"techName":"A","reason":"r","expiresAt":)" AT
       R"(,"unattended":false,"features":{"control":true,"commands":true,"software":true,"rdp":true,"windowsUpdate":true,"chat":true,"files":true,"screen":true}})"},
      {R"({"type":"ConsentRequest","sessionId":)" SID
       R"(,"techName":"A","reason":"r","expiresAt":"2030-01-02T03:04Z"})",
       "error"},
      {R"({"type":"ConsentRequest","sessionId":"nope","techName":"A","reason":"r","expiresAt":)" AT "}",
       R"(error: invalid value: string "nope", expected a UUID string)"},
      {R"({"type":"ConsentRequest","sessionId":)" SID R"(,"techName":"A","reason":"r","expiresAt":)" AT
       R"(,"features":{"chat":1}})",
       "error: invalid type: integer `1`, expected a boolean"},

      // The refusal sent without asking the user repeats the request's flag.
      {R"({"type":"ConsentResponse","unattended":true,"accepted":false,"sessionId":)" SID "}",
       R"({"type":"ConsentResponse","sessionId":)" SID
       R"(,"accepted":false,"agentShare":null,"salt":null,"unattended":true})"},
      {R"({"type":"ConsentResponse","sessionId":)" SID R"(,"accepted":true,"agentShare":"BAE=","salt":null})",
       R"({"type":"ConsentResponse","sessionId":)" SID
       R"(,"accepted":true,"agentShare":"BAE=","salt":null,"unattended":false})"},
      {R"({"type":"ConsentResponse","sessionId":)" SID "}", "error: missing field `accepted`"},
      {R"({"type":"ConsentResponse","sessionId":)" SID R"(,"accepted":true,"salt":"AAE"})",
       "error: Invalid padding"},

      {R"({"type":"AwaitingCode","sessionId":)" SID R"(,"expiresAt":"2030-01-02T05:04:05.000001+02:00"})",
       R"({"type":"AwaitingCode","sessionId":)" SID
       R"(,"expiresAt":"2030-01-02T03:04:05.000001Z","unattendedSalt":null,"agentShare":null})"},

      // Byte lengths are the pairing's business, not the reader's.
      {R"({"type":"CodeAttempt","sessionId":)" SID
       R"(,"techShare":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","confirm":""})",
       "="},
      {R"({"type":"CodeAttempt","sessionId":)" SID R"(,"techShare":"AA=="})",
       "error: missing field `confirm`"},
      {R"({"type":"CodeAttempt","sessionId":)" SID R"(,"techShare":"AA==","confirm":null})",
       "error: invalid type: null, expected a string"},
      {R"({"type":"CodeAttempt","sessionId":)" SID R"(,"techShare":"AA==\n","confirm":""})", "error"},

      {R"({"type":"CodeVerdict","sessionId":)" SID R"(,"ok":false})",
       R"({"type":"CodeVerdict","sessionId":)" SID R"(,"ok":false,"confirm":null,"nextShare":null})"},
      {R"(["CodeVerdict",)" SID R"(,true,"AAECAw=="])",
       R"({"type":"CodeVerdict","sessionId":)" SID R"(,"ok":true,"confirm":"AAECAw==","nextShare":null})"},

      {R"({"type":"CodeRejected","sessionId":)" SID R"(,"attemptsLeft":4294967295,"lockedOut":false})",
       R"({"type":"CodeRejected","sessionId":)" SID
       R"(,"attemptsLeft":4294967295,"lockedOut":false,"agentShare":null})"},
      {R"({"type":"CodeRejected","sessionId":)" SID R"(,"attemptsLeft":2})",
       "error: missing field `lockedOut`"},
      {R"({"type":"CodeRejected","sessionId":)" SID R"(,"attemptsLeft":4294967296,"lockedOut":true})",
       "error: invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"CodeRejected","sessionId":)" SID R"(,"attemptsLeft":-1,"lockedOut":true})",
       "error: invalid value: integer `-1`, expected u32"},
      {R"({"type":"CodeRejected","sessionId":)" SID R"(,"attemptsLeft":1.0,"lockedOut":true})",
       "error: invalid type: floating point `1.0`, expected u32"},
      {R"({"type":"CodeRejected","sessionId":)" SID R"(,"attemptsLeft":"5","lockedOut":true})",
       R"(error: invalid type: string "5", expected u32)"},
  });
}

// An explicit null equals an absent key for confirm and branding, but not for allowWindowsUpdate,
// a plain flag that defaults to false only when its key is missing. Session ids are read in either
// case and written in lower case.
TEST(SessionMessages, StartAndEndFieldRules) {
  // Array values count by position, so an unset confirm still needs a null in its place before
  // techName. The tag is not counted: the short array has four values but is reported as length 3.
  // A reason may be a plain text or a map with one key whose value is null or {}, and both are
  // written as the plain text. Names are case-sensitive, and a map with no key or two keys is
  // refused. A list is refused for a reason, although whole messages may be lists.
  check_cases({
      // confirm and branding only when set; allowWindowsUpdate always.
      {R"({"type":"SessionStarted","machineId":"m","techName":"Ann","sessionId":"67E55044-10B1-426F-9247-BB680E5FE0C8"})",
       R"({"type":"SessionStarted","sessionId":)" SID
       R"(,"techName":"Ann","machineId":"m","allowWindowsUpdate":false})"},
      {R"({"type":"SessionStarted","sessionId":)" SID
       R"(,"confirm":null,"techName":"A","machineId":"m","branding":null})",
       R"({"type":"SessionStarted","sessionId":)" SID
       R"(,"techName":"A","machineId":"m","allowWindowsUpdate":false})"},
      {R"({"type":"SessionStarted","sessionId":)" SID R"(,"techName":"A"})",
       "error: missing field `machineId`"},
      {R"({"type":"SessionStarted","sessionId":)" SID
       R"(,"techName":"A","machineId":"m","allowWindowsUpdate":null})",
       "error: invalid type: null, expected a boolean"},
      {R"(["SessionStarted",)" SID R"(,"AAA=","A","m"])",
       R"({"type":"SessionStarted","sessionId":)" SID
       R"(,"confirm":"AAA=","techName":"A","machineId":"m","allowWindowsUpdate":false})"},
      {R"(["SessionStarted",)" SID R"(,null,"A"])",
       "error: invalid length 3, expected struct variant ControlMsg::SessionStarted with 6 elements"},

      {R"({"type":"EndSession","sessionId":)" SID R"(,"reason":"UserEnded"})", "="},
      {R"({"type":"SessionEnded","sessionId":)" SID R"(,"reason":{"TechEnded":null}})",
       R"({"type":"SessionEnded","sessionId":)" SID R"(,"reason":"TechEnded"})"},
      {R"({"type":"SessionEnded","sessionId":)" SID R"(,"reason":{"TechEnded":{}}})",
       R"({"type":"SessionEnded","sessionId":)" SID R"(,"reason":"TechEnded"})"},
      {R"({"type":"SessionEnded","sessionId":)" SID R"(,"reason":"techended"})",
       "error: unknown variant `techended`, expected one of `UserEnded`, `TechEnded`, `AdminForced`, "
       "`Denied`, "
       "`Timeout`, `CodeExpired`, `LockedOut`, `Error`, `UnattendedUnavailable`"},
      {R"({"type":"SessionEnded","sessionId":)" SID R"(,"reason":3})",
       "error: invalid type: integer `3`, expected string or map"},
      {R"({"type":"SessionEnded","sessionId":)" SID R"(,"reason":null})",
       "error: invalid type: null, expected string or map"},
      {R"({"type":"SessionEnded","sessionId":)" SID R"(,"reason":{}})",
       "error: invalid value: map, expected map with a single key"},
      {R"({"type":"SessionEnded","sessionId":)" SID R"(,"reason":{"TechEnded":null,"Denied":null}})",
       "error: invalid value: map, expected map with a single key"},
      {R"({"type":"SessionEnded","sessionId":)" SID R"(,"reason":{"TechEnded":1}})",
       "error: invalid type: integer `1`, expected unit"},
      {R"({"type":"SessionEnded","sessionId":)" SID R"(,"reason":["TechEnded"]})",
       "error: invalid type: sequence, expected string or map"},
  });
}

#undef SID
#undef AT

}  // namespace
}  // namespace vl_protocol::messages
