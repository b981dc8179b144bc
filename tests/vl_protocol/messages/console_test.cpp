/*
 * Pins the field rules of the console's messages: the agent list, the ways of signing in, and the
 * request for a session. As with the other control messages, each row is read into a ControlMsg
 * and written back by check_cases, so the expected text shows defaults, dropped keys and key order
 * together. Two styles of optional field occur side by side: some are written as null when unset,
 * others are left out altogether.
 */
#include "vl_protocol/messages/console.hpp"

#include <gtest/gtest.h>

#include "control_cases.hpp"

namespace vl_protocol::messages {
namespace {

using cases::check_cases;

#define SID "\"67e55044-10b1-426f-9247-bb680e5fe0c8\""
// The assertion as the writer gives it, with its keys in their fixed order and userHandle as null.
// Rows whose input has another order, or an extra key, still expect this text.
#define CRED R"({"id":"i","clientDataJson":"c","authenticatorData":"a","signature":"s","userHandle":null})"
// The five members an agent entry must have, without braces, so that rows can add optional keys
// behind them.
#define AGENT \
  R"("machineId":"m","displayName":"d","os":"linux x86_64","agentVersion":"0.1.0","inSession":false)"

// A null is accepted for lastSeen, updateChannel and update, but refused for tags and online,
// which have defaults only for a missing key. An entry in array form needs at least its five
// required values and takes at most fifteen.
TEST(DirectoryMessages, AgentInfoFieldRules) {
  // An offset can move a time into another year: 2024-01-01T00:00:00+01:00 is written as
  // 2023-12-31T23:00:00Z. An empty update object is not the same as none: it is kept and written
  // with four empty texts, while a null update disappears.
  check_cases({
      {R"({"type":"ListAgents","x":1})", R"({"type":"ListAgents"})"},
      {R"({"type":"Agents","agents":[]})", "="},
      {R"({"type":"Agents"})", "error: missing field `agents`"},
      // Twelve keys for an entry with nothing optional: the channel, update and quick are left out.
      {R"({"type":"Agents","agents":[{)" AGENT R"(}]})",
       R"({"type":"Agents","agents":[{)" AGENT
       R"(,"online":false,"lastSeen":null,"tenant":null,"help":null,"alias":null,"tags":[],"inventory":null}]})"},
      {R"({"type":"Agents","agents":[{)" AGENT
       R"(,"lastSeen":"2024-01-01T00:00:00+01:00","updateChannel":null,"update":null,"quick":false}]})",
       R"({"type":"Agents","agents":[{)" AGENT
       R"(,"online":false,"lastSeen":"2023-12-31T23:00:00Z","tenant":null,"help":null,"alias":null,"tags":[],"inventory":null}]})"},
      {R"({"type":"Agents","agents":[{)" AGENT
       R"(,"updateChannel":"test","update":{},"quick":true,"tags":["a","b"]}]})",
       R"({"type":"Agents","agents":[{)" AGENT
       R"(,"online":false,"lastSeen":null,"tenant":null,"help":null,"alias":null,"tags":["a","b"],"inventory":null,)"
       R"("updateChannel":"test","update":{"current":"","state":"","message":"","channel":""},"quick":true}]})"},
      {R"({"type":"Agents","agents":[{"machineId":"m","displayName":"d","os":"o","agentVersion":"v"}]})",
       "error: missing field `inSession`"},
      {R"({"type":"Agents","agents":[{)" AGENT R"(,"tags":null}]})",
       "error: invalid type: null, expected a sequence"},
      {R"({"type":"Agents","agents":[{)" AGENT R"(,"online":null}]})",
       "error: invalid type: null, expected a boolean"},
      {R"({"type":"Agents","agents":[["m","d","o","v",true]]})",
       R"({"type":"Agents","agents":[{"machineId":"m","displayName":"d","os":"o","agentVersion":"v","inSession":true,)"
       R"("online":false,"lastSeen":null,"tenant":null,"help":null,"alias":null,"tags":[],"inventory":null}]})"},
      {R"({"type":"Agents","agents":[["m","d","o","v"]]})",
       "error: invalid length 4, expected struct AgentInfo with 15 elements"},
      {R"({"type":"Agents","agents":[["m","d","o","v",true,false,null,null,null,null,[],null,null,null,false,0]]})",
       "error: invalid length 16, expected 15 elements in sequence"},
  });
}

// The flags trustPins, updateStatus and branding are written only when true, so an explicit false
// reads the same as a missing key and vanishes on writing. A null flag is an error.
TEST(SignInMessages, ConsoleFlagsAndAssertion) {
  // In the array form of AuthTech the flags follow the token by position, so false, true sets
  // updateStatus alone. Expiry times keep all nine digits of a fraction, and a time without "Z" or
  // an offset is refused. In TechBranding a null partner is dropped, yet the nested branding still
  // writes its own unset keys as null.
  check_cases({
      {R"({"type":"PasskeyBegin"})", "="},
      {R"({"type":"PasskeyChallenge","challenge":"abc","rpId":"hub.example"})", "="},
      {R"({"type":"AuthTechPasskey","credential":)" CRED
       R"(,"trustPins":false,"updateStatus":false,"branding":false})",
       R"({"type":"AuthTechPasskey","credential":)" CRED "}"},
      {R"({"type":"AuthTechPasskey","updateStatus":true,"credential":)" CRED "}",
       R"({"type":"AuthTechPasskey","credential":)" CRED R"(,"updateStatus":true})"},
      {R"({"type":"AuthTechPasskey"})", "error: missing field `credential`"},
      {R"({"type":"AuthTechCode","branding":true,"updateStatus":true,"trustPins":true,"verifier":"v","code":"c"})",
       R"({"type":"AuthTechCode","code":"c","verifier":"v","trustPins":true,"updateStatus":true,"branding":true})"},
      {R"({"type":"AuthTechCode","code":"c"})", "error: missing field `verifier`"},
      {R"({"type":"AuthTech","token":"t"})", "="},
      {R"({"type":"AuthTech","token":"t","trustPins":null})",
       "error: invalid type: null, expected a boolean"},
      {R"(["AuthTech","t",false,true])", R"({"type":"AuthTech","token":"t","updateStatus":true})"},

      // The assertion's texts pass through unchanged; userHandle always written.
      {R"({"type":"AuthTechPasskey","credential":{"signature":"s","authenticatorData":"a","clientDataJson":"c","id":"i","rawId":"x"}})",
       R"({"type":"AuthTechPasskey","credential":)" CRED "}"},
      {R"({"type":"AuthTechPasskey","credential":["i","c","a","s","u"]})",
       R"({"type":"AuthTechPasskey","credential":{"id":"i","clientDataJson":"c","authenticatorData":"a","signature":"s","userHandle":"u"}})"},
      {R"({"type":"AuthTechPasskey","credential":{"id":"i","clientDataJson":"c","authenticatorData":"a"}})",
       "error: missing field `signature`"},

      {R"({"type":"AuthOk","techName":"Ann"})", "="},
      {R"({"type":"TechSession","token":"t","expiresAt":"2030-01-01T00:00:00.123456789Z"})", "="},
      {R"({"type":"TechSession","token":"t","expiresAt":"2030-01-01T00:00:00"})", "error"},
      {R"({"type":"TechBranding","branding":{"productName":"P","companyName":"","primaryColor":"#000000","accentColor":"#FFFFFF"},"partner":null})",
       R"({"type":"TechBranding","branding":{"productName":"P","companyName":"","primaryColor":"#000000","accentColor":"#FFFFFF","logoPng":null,"supportText":null,"supportUrl":null}})"},
      {R"({"type":"TechBranding","partner":"p"})", "error: missing field `branding`"},
  });
}

// For features, absent and {} mean different things: absent stays null, while {} is a present set
// with every flag on.
TEST(SessionRequestMessages, FieldRules) {
  // Unlike CodeAttempt, SubmitCode may lack techShare and confirm, which then read as empty bytes
  // and are written as "". Null does not stand for empty here and is refused. "AQ==" is one byte;
  // "AQ=" fails because its padding is short.
  check_cases({
      {R"({"type":"RequestSession","machineId":"m","reason":"r"})",
       R"({"type":"RequestSession","machineId":"m","reason":"r","unattended":false,"features":null})"},
      {R"({"type":"RequestSession","machineId":"m","reason":"r","features":{}})",
       R"({"type":"RequestSession","machineId":"m","reason":"r","unattended":false,"features":{"control":true,"commands":true,"software":true,"rdp":true,"windowsUpdate":true,"chat":true,"files":true,"screen":true}})"},
      {R"({"type":"SubmitCode","sessionId":)" SID "}",
       R"({"type":"SubmitCode","sessionId":)" SID R"(,"techShare":"","confirm":""})"},
      {R"(["SubmitCode",)" SID R"(,"AQ=="])",
       R"({"type":"SubmitCode","sessionId":)" SID R"(,"techShare":"AQ==","confirm":""})"},
      {R"({"type":"SubmitCode","sessionId":)" SID R"(,"techShare":"AQ="})", "error: Invalid padding"},
      {R"({"type":"SubmitCode","sessionId":)" SID R"(,"techShare":null})",
       "error: invalid type: null, expected a string"},
      {R"({"type":"SubmitCode","techShare":""})", "error: missing field `sessionId`"},
      {R"({"type":"SessionPending","machineId":"m","sessionId":)" SID "}",
       R"({"type":"SessionPending","sessionId":)" SID R"(,"machineId":"m"})"},
      {R"({"type":"SessionPending","sessionId":)" SID "}", "error: missing field `machineId`"},
  });
}

#undef SID
#undef CRED
#undef AGENT

}  // namespace
}  // namespace vl_protocol::messages
