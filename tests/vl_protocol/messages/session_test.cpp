/*
 * Checks the JSON text of whole session messages in both directions, including the exact error
 * texts. The helpers written and reread reduce a case to comparing two strings, and with_id lets
 * the tables say "ID" where the long request id belongs. The shared samples drive the round trip
 * over the whole tag table, while hand-written tables cover single rules: optional fields, the
 * array form, number ranges, escaping and nesting depth. A new or moved variant has to be followed
 * up in the samples, in the expected count and in the list of tags in the unknown-tag test.
 */
#include "vl_protocol/messages/session.hpp"

#include <gtest/gtest.h>

#include "samples.hpp"

namespace vl_protocol::messages {
namespace {

// Made from the same text as kIdText below, so a message built with this id must be written with
// exactly that text.
const Uuid kId = *Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
// Lower case with hyphens is the form in which an id is written, whichever accepted form it was
// read from.
constexpr std::string_view kIdText = "67e55044-10b1-426f-9247-bb680e5fe0c8";

std::string written(const SessionMsg& m) {
  std::string out;
  m.serialize(out);
  return out;
}

// Reads and writes back, or gives the error text.
std::string reread(std::string_view text) {
  // The message reader takes raw text rather than a parsed tree. Syntax errors therefore come back
  // through the same result as field errors and get the same prefix.
  auto m = SessionMsg::deserialize(text);
  return m ? written(*m) : "error: " + m.error();
}

// Replaces every "ID" by the request id text.
std::string with_id(std::string text) {
  // The search goes on from where the replacement begins. It still ends, because the id text holds
  // only digits, lower-case letters and hyphens and so cannot contain "ID" again. Keys such as
  // "requestId" are left alone, since the match is case-sensitive.
  for (auto at = text.find("ID"); at != std::string::npos; at = text.find("ID", at))
    text.replace(at, 2, kIdText);
  return text;
}

using samples::one_of_each;

TEST(SessionMsg, EveryVariantRoundTripsInCompactFormWithTheTagFirst) {
  const auto messages = one_of_each();
  // Stops the test if the sample list and the expected number of variants disagree. Adding a
  // variant means adding a sample and raising this number.
  ASSERT_EQ(messages.size(), 44u);
  // The tag names in variant order, so the index of a message's alternative is also the index of
  // its tag.
  const auto& tags = fields::kUnionTags<SessionMsg::Variant>;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // Position, variant index and tag index must be the same number, or the tag check below would
    // compare with the wrong name.
    ASSERT_EQ(messages[i].msg.index(), i) << "instance out of table order at " << i;
    const std::string text = written(messages[i]);
    // A reader accepts the tag at any place, but the writer must put it first.
    EXPECT_TRUE(text.starts_with("{\"type\":\"" + std::string(tags[i]) + "\"")) << text;
    // The compact writer's form of the same tree: no blank outside strings.
    EXPECT_EQ(json::to_string(*json::parse(text)), text);
    // Read back and compared as a message, not only as text. A field that the writer left out
    // would go unnoticed if two texts were compared, but here it differs from the sample.
    auto back = SessionMsg::deserialize(text);
    ASSERT_TRUE(back) << text << ": " << back.error();
    EXPECT_EQ(*back, messages[i]) << text;
  }
}

TEST(SessionMsg, WritesTheExactObjectForm) {
  struct Case {
    SessionMsg msg;
    std::string text;
  };
  // Empty lists differ by field: ScreenInfo leaves out empty "monitors", while ScreenFrame writes
  // "tiles":[]. An absent optional text is written as null, and TunnelOpen shows that null and ""
  // stay distinct. Bytes use the standard base64 alphabet with padding: ff d8 gives "/9g=" and the
  // single byte fb gives "+w==". In RunElevated the outer "kind" is a field whose object has a
  // "kind" tag of its own.
  const Case cases[] = {
      {Ping{7}, R"({"type":"Ping","n":7})"},
      {ClipboardGet{}, R"({"type":"ClipboardGet"})"},
      {TunnelClose{3, std::nullopt}, R"({"type":"TunnelClose","tunnelId":3,"error":null})"},
      {ScreenInfo{1920, 1080, 0, 1, {}},
       R"({"type":"ScreenInfo","width":1920,"height":1080,"monitorIndex":0,"monitorCount":1})"},
      {ScreenInfo{3840, 1080, 4294967295u, 2, {{0, 0, 1920, 1080}}},
       R"({"type":"ScreenInfo","width":3840,"height":1080,"monitorIndex":4294967295,"monitorCount":2,)"
       R"("monitors":[{"x":0,"y":0,"width":1920,"height":1080}]})"},
      {ScreenFrame{1, {}}, R"({"type":"ScreenFrame","frameNo":1,"tiles":[]})"},
      {ScreenFrame{2, {{0, 64, 64, 32, {0xff, 0xd8}}}},
       R"({"type":"ScreenFrame","frameNo":2,"tiles":[{"x":0,"y":64,"w":64,"h":32,"jpeg":"/9g="}]})"},
      {FileListResult{kId, "", {}, "Files are turned off for this session."},
       with_id(R"({"type":"FileListResult","requestId":"ID","path":"","entries":[],)"
               R"("error":"Files are turned off for this session."})")},
      {FileListResult{kId, "/", {{"a", false, 5, time::Timestamp{1'709'647'629, 123'456'000}}}, std::nullopt},
       with_id(R"({"type":"FileListResult","requestId":"ID","path":"/","entries":[{"name":"a","isDir":false,)"
               R"("size":5,"modified":"2024-03-05T14:07:09.123456Z"}],"error":null})")},
      {Software{kId, SoftwareOp::List, std::nullopt, std::nullopt},
       with_id(R"({"type":"Software","commandId":"ID","op":"List","packageId":null,"password":null})")},
      {TunnelOpen{7, std::nullopt}, R"({"type":"TunnelOpen","tunnelId":7,"target":null})"},
      {TunnelOpen{7, ""}, R"({"type":"TunnelOpen","tunnelId":7,"target":""})"},
      {TunnelData{1, {}}, R"({"type":"TunnelData","tunnelId":1,"data":""})"},
      {InputEvent{InputKind::MouseDown, -5, 0, 7, 0, 0, false},
       R"({"type":"InputEvent","kind":"MouseDown","x":-5,"y":0,"button":7,"delta":0,"virtualKey":0,"keyUp":false})"},
      {CommandExit{kId, -1, false},
       with_id(R"({"type":"CommandExit","commandId":"ID","exitCode":-1,"timedOut":false})")},
      {SessionFeatures{Features::all_off(), false},
       R"({"type":"SessionFeatures","features":{"control":false,"commands":false,"software":false,"rdp":false,)"
       R"("windowsUpdate":false,"chat":false,"files":false,"screen":false},"unattended":false})"},
      {ElevatedChallenge{kId, {}, {}, 0, "Commands and software management are turned off for this session."},
       with_id(R"({"type":"ElevatedChallenge","requestId":"ID","challenge":"","salt":"","iterations":0,)"
               R"("error":"Commands and software management are turned off for this session."})")},
      {RunElevated{kId, elevated::ElevatedKind::Install{"Vendor.App"}, "", {}, {0xfb}, 60},
       with_id(
           R"({"type":"RunElevated","commandId":"ID","kind":{"kind":"Install","id":"Vendor.App"},"body":"",)"
           R"("challenge":"","tag":"+w==","timeoutSeconds":60})")},
      {UnlockResult{true, 0, false}, R"({"type":"UnlockResult","ok":true,"attemptsLeft":0,"locked":false})"},
      {QuickAction{records::QuickAction::OpenTaskManager},
       R"({"type":"QuickAction","action":"OpenTaskManager"})"},
      {CursorShape{CursorKind::Other}, R"({"type":"CursorShape","shape":"Other"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(written(c.msg), c.text);
}

TEST(SessionMsg, AppendsToTheCallersBuffer) {
  // A non-empty start shows that serialize adds to the buffer and does not clear it.
  std::string out = "prefix";
  SessionMsg(Pong{1}).serialize(out);
  EXPECT_EQ(out, R"(prefix{"type":"Pong","n":1})");
  // The second message follows the first directly, with no separator; a caller who wants one has
  // to add it. Its four bytes 1 2 3 4 become "AQIDBA==", two padding signs because one byte is
  // left over after the first three.
  SessionMsg(ScreenFrame{3, {{0, 0, 1, 1, {1, 2, 3, 4}}}}).serialize(out);
  EXPECT_EQ(
      out,
      R"(prefix{"type":"Pong","n":1}{"type":"ScreenFrame","frameNo":3,"tiles":[{"x":0,"y":0,"w":1,"h":1,"jpeg":"AQIDBA=="}]})");
}

TEST(SessionMsg, TextsAreEscapedExactlyAndReadBackEqual) {
  // Mixes the kinds of character that are treated differently: quote and backslash, control
  // characters with and without a short escape, 0x7f, a two-byte UTF-8 letter and a slash.
  const std::string text = "q\"b\\s\nc\x01\x1f\x7f\xC3\xA9\t\b\f\r/";
  const SessionMsg m = TypeText{text};
  EXPECT_EQ(written(m),
            "{\"type\":\"TypeText\",\"text\":\"q\\\"b\\\\s\\nc\\u0001\\u001f\x7f\xC3\xA9\\t\\b\\f\\r/\"}");
  EXPECT_EQ(SessionMsg::deserialize(written(m)).value(), m);
  // Every standard escape is read, surrogate pairs included.
  auto read = SessionMsg::deserialize(R"({"type":"TypeText","text":"\u00e9\ud83d\ude00\/\u0041"})");
  // Stops before the pointer below is used on a failed read.
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->get_if<TypeText>()->text, "\xC3\xA9\xF0\x9F\x98\x80/A");
}

TEST(SessionMsg, ReadsTagAnywhereUnknownKeysAndTheArrayForm) {
  struct Case {
    std::string in, out;
  };
  // In the array form the tag comes first and the fields follow in order. Blanks between tokens
  // are allowed. Ids are accepted in braces, in upper case, with the urn prefix or without
  // hyphens, and come out in one form. The nested kind may be given by number: 2 reads as Install.
  // Switches missing from "features" read as true, so {"screen":false} turns off just that one.
  const Case cases[] = {
      {R"({"n":7,"type":"Ping"})", R"({"type":"Ping","n":7})"},
      {R"({"type":"Ping","n":7,"extra":[1,{"a":null}]})", R"({"type":"Ping","n":7})"},
      {" \t\r\n[\"Ping\" , 7 ]\n", R"({"type":"Ping","n":7})"},
      {R"({"type":"ClipboardGet","x":1})", R"({"type":"ClipboardGet"})"},
      {R"(["ClipboardGet"])", R"({"type":"ClipboardGet"})"},
      {R"({"type":"CursorShape","shape":"Crosshair"})", R"({"type":"CursorShape","shape":"Other"})"},
      {R"({"type":"InputEvent","kind":{"Wheel":{}},"x":0,"y":0,"button":0,"delta":120,"virtualKey":0,"keyUp":false})",
       R"({"type":"InputEvent","kind":"Wheel","x":0,"y":0,"button":0,"delta":120,"virtualKey":0,"keyUp":false})"},
      {R"({"type":"FileCancel","requestId":"{67E55044-10B1-426F-9247-BB680E5FE0C8}"})",
       with_id(R"({"type":"FileCancel","requestId":"ID"})")},
      {R"({"type":"FileCancel","requestId":"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"})",
       with_id(R"({"type":"FileCancel","requestId":"ID"})")},
      {R"(["FileAck","67e5504410b1426f9247bb680e5fe0c8",18446744073709551615])",
       with_id(R"({"type":"FileAck","requestId":"ID","offset":18446744073709551615})")},
      {with_id(
           R"({"type":"RunElevated","commandId":"ID","kind":{"id":"p","kind":2},"body":"b","challenge":"",)"
           R"("tag":"","timeoutSeconds":1})"),
       with_id(R"({"type":"RunElevated","commandId":"ID","kind":{"kind":"Install","id":"p"},"body":"b",)"
               R"("challenge":"","tag":"","timeoutSeconds":1})")},
      {R"({"type":"SessionFeatures","unattended":true,"features":{"screen":false}})",
       R"({"type":"SessionFeatures","features":{"control":true,"commands":true,"software":true,"rdp":true,)"
       R"("windowsUpdate":true,"chat":true,"files":true,"screen":false},"unattended":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(reread(c.in), c.out) << c.in;
}

// Only ScreenInfo's monitors, TunnelOpen's target and Software's two texts may be
// left off the end of the array form; the other optional texts may only be missing
// from the object form.
TEST(SessionMsg, ReadDefaultsOfTheObjectAndArrayForms) {
  struct Case {
    std::string in, out;
  };
  // Compare TunnelOpen and TunnelClose: ["TunnelOpen",2] is complete, but TunnelClose needs its
  // null spelled out in the array. As objects, both may leave the optional field out. Missing
  // values come back as null, except for monitors, which stay absent.
  const Case cases[] = {
      {R"({"type":"ScreenInfo","width":1,"height":2,"monitorIndex":0,"monitorCount":1})",
       R"({"type":"ScreenInfo","width":1,"height":2,"monitorIndex":0,"monitorCount":1})"},
      {R"(["ScreenInfo",1,2,0,1])",
       R"({"type":"ScreenInfo","width":1,"height":2,"monitorIndex":0,"monitorCount":1})"},
      {R"(["ScreenInfo",1,2,0,1,[[0,0,1,2]]])",
       R"({"type":"ScreenInfo","width":1,"height":2,"monitorIndex":0,"monitorCount":1,"monitors":[{"x":0,"y":0,"width":1,"height":2}]})"},
      {R"({"type":"TunnelOpen","tunnelId":2})", R"({"type":"TunnelOpen","tunnelId":2,"target":null})"},
      {R"(["TunnelOpen",2])", R"({"type":"TunnelOpen","tunnelId":2,"target":null})"},
      {R"({"type":"Software","commandId":"ID","op":"Upgrade"})",
       R"({"type":"Software","commandId":"ID","op":"Upgrade","packageId":null,"password":null})"},
      {R"(["Software","ID","List"])",
       R"({"type":"Software","commandId":"ID","op":"List","packageId":null,"password":null})"},
      {R"(["Software","ID","Upgrade","p"])",
       R"({"type":"Software","commandId":"ID","op":"Upgrade","packageId":"p","password":null})"},
      {R"({"type":"TunnelClose","tunnelId":2})", R"({"type":"TunnelClose","tunnelId":2,"error":null})"},
      {R"(["TunnelClose",2,null])", R"({"type":"TunnelClose","tunnelId":2,"error":null})"},
      {R"({"type":"ClipboardText","text":"t"})", R"({"type":"ClipboardText","text":"t","error":null})"},
      {R"(["ClipboardText","t",null])", R"({"type":"ClipboardText","text":"t","error":null})"},
      {R"(["ElevatedAvailable",false,null])",
       R"({"type":"ElevatedAvailable","available":false,"reason":null})"},
      {R"({"type":"FileChunk","requestId":"ID","offset":0,"total":0,"data":"","eof":true})",
       R"({"type":"FileChunk","requestId":"ID","offset":0,"total":0,"data":"","eof":true,"error":null})"},
  };
  // The id is put into the input and the expected text alike, so both columns can use the short
  // form.
  for (const auto& c : cases) EXPECT_EQ(reread(with_id(c.in)), with_id(c.out)) << c.in;

  // Lengths count the fields after the tag, so ["TunnelClose",2] has length 1. The expected number
  // is the full field count even where some may be left off: Software names 4 although two fields
  // would do. "monitors" may be missing, but null is refused because a list is expected. "tiles"
  // has no such default and must be present.
  const Case failures[] = {
      {R"(["TunnelClose",2])",
       "invalid length 1, expected struct variant SessionMsg::TunnelClose with 2 elements"},
      {R"(["ClipboardText","t"])",
       "invalid length 1, expected struct variant SessionMsg::ClipboardText with 2 elements"},
      {R"(["ElevatedAvailable",false])",
       "invalid length 1, expected struct variant SessionMsg::ElevatedAvailable with 2 elements"},
      {R"(["FileListResult","ID","/",[]])",
       "invalid length 3, expected struct variant SessionMsg::FileListResult with 4 elements"},
      {R"(["ScreenInfo",1,2,0])",
       "invalid length 3, expected struct variant SessionMsg::ScreenInfo with 5 elements"},
      {R"(["Software","ID"])",
       "invalid length 1, expected struct variant SessionMsg::Software with 4 elements"},
      {R"(["Software","ID","List",null,null,1])", "invalid length 5, expected 4 elements in sequence"},
      {R"(["TunnelOpen"])",
       "invalid length 0, expected struct variant SessionMsg::TunnelOpen with 2 elements"},
      {R"({"type":"FileChunk","requestId":"ID","offset":0,"total":0,"data":"","error":null})",
       "missing field `eof`"},
      {R"({"type":"ScreenFrame","frameNo":1})", "missing field `tiles`"},
      {R"({"type":"ScreenInfo","width":1,"height":2,"monitorIndex":0,"monitorCount":1,"monitors":null})",
       "invalid type: null, expected a sequence"},
  };
  // The expected column holds the bare error text; the prefix that reread adds is joined on here.
  for (const auto& c : failures) EXPECT_EQ(reread(with_id(c.in)), "error: " + c.out) << c.in;
}

TEST(SessionMsg, FailsWithTheReadersTexts) {
  struct Case {
    std::string in, error;
  };
  // An error shows a position while the text is being scanned and the tag looked up, and none once
  // the fields of the chosen variant are read. Columns count from 1: in {"type":"Ping","n":7}x the
  // stray x is character 22. A number with a fraction or exponent counts as floating point, so 1e3
  // is refused even though it is whole. A key in the wrong case is unknown, which shows up as the
  // proper one missing. "Invalid symbol 32, offset 4." refers to the blank after the first four
  // base64 symbols.
  const Case cases[] = {
      // Scanning the message: positioned.
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"type\":\"Ping\",", "EOF while parsing an object at line 1 column 15"},
      {"null", "invalid type: null, expected internally tagged enum SessionMsg at line 1 column 4"},
      {"7", "invalid type: integer `7`, expected internally tagged enum SessionMsg at line 1 column 1"},
      {R"("Ping")",
       "invalid type: string \"Ping\", expected internally tagged enum SessionMsg at line 1 column 6"},
      {R"({"n":1})", "missing field `type` at line 1 column 7"},
      {"[]", "missing field `type` at line 1 column 2"},
      {R"({"type":"Ping","type":"Ping","n":1})", "duplicate field `type` at line 1 column 22"},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"({"type":"Ping","n":7}x)", "trailing characters at line 1 column 22"},
      {"{\"type\":\"Ping\",\n\"n\":7} {}", "trailing characters at line 2 column 8"},
      // Reading the variant: no position.
      {R"({"type":"Ping"})", "missing field `n`"},
      {R"({"type":"Ping","n":1,"n":2})", "duplicate field `n`"},
      {R"({"type":"FileAck","requestId":"ID","offset":5,"offset":5})", "duplicate field `offset`"},
      {R"(["Ping"])", "invalid length 0, expected struct variant SessionMsg::Ping with 1 element"},
      {R"(["Ping",7,8])", "invalid length 2, expected 1 element in sequence"},
      {R"(["ClipboardGet",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"({"type":"Ping","n":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"type":"Ping","n":7.0})", "invalid type: floating point `7.0`, expected u64"},
      {R"({"type":"Ping","n":1e3})", "invalid type: floating point `1000.0`, expected u64"},
      {R"({"type":"Ping","n":true})", "invalid type: boolean `true`, expected u64"},
      {R"({"type":"SetQuality","jpegQuality":300,"fps":0})", "invalid value: integer `300`, expected u8"},
      {R"({"type":"RunCommand","commandId":"ID","shell":"Sh","commandText":"ls"})",
       "missing field `timeoutSeconds`"},
      {R"({"type":"RunCommand","commandId":"ID","shell":"bash","commandText":"ls","timeoutSeconds":0})",
       "unknown variant `bash`, expected one of `Cmd`, `PowerShell`, `Sh`"},
      {R"({"type":"InputEvent","kind":"MouseMove","x":0,"y":0,"button":0,"delta":0,"virtualKey":0})",
       "missing field `keyUp`"},
      {R"({"type":"InputEvent","kind":"mousemove","x":0,"y":0,"button":0,"delta":0,"virtualKey":0,"keyUp":false})",
       "unknown variant `mousemove`, expected one of `MouseMove`, `MouseDown`, `MouseUp`, `Wheel`, `Key`"},
      {R"({"type":"FileList","requestId":"ID","path":null})", "invalid type: null, expected a string"},
      {R"({"type":"FileCancel","requestid":"ID"})", "missing field `requestId`"},
      {R"({"type":"CancelCommand","CommandId":"ID"})", "missing field `commandId`"},
      {R"({"type":"FileCancel","requestId":"nope"})",
       "invalid value: string \"nope\", expected a UUID string"},
      {R"({"type":"TunnelData","tunnelId":1,"data":"Zg"})", "Invalid padding"},
      {R"({"type":"TunnelData","tunnelId":1,"data":"Zm9v YQ=="})", "Invalid symbol 32, offset 4."},
      {R"({"type":"TunnelData","tunnelId":1,"data":null})", "invalid type: null, expected a string"},
      {R"({"type":"SessionFeatures","features":null,"unattended":false})",
       "invalid type: null, expected struct Features"},
      {R"({"type":"SessionFeatures","features":{"chat":true,"chat":true},"unattended":false})",
       "duplicate field `chat`"},
      {R"({"type":"RunElevated","commandId":"ID","kind":"Install","body":"","challenge":"","tag":"","timeoutSeconds":1})",
       "invalid type: string \"Install\", expected internally tagged enum ElevatedKind"},
      {R"({"type":"RunElevated","commandId":"ID","kind":{"kind":"Install"},"body":"","challenge":"","tag":"","timeoutSeconds":1})",
       "missing field `id`"},
      {R"({"type":"ScreenFrame","frameNo":1,"tiles":[{"x":0,"y":0,"w":1,"h":1}]})", "missing field `jpeg`"},
      {R"({"type":"FileListResult","requestId":"ID","path":"","entries":[["a",false,1]],"error":null})",
       "invalid length 3, expected struct FileEntry with 4 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(reread(with_id(c.in)), "error: " + c.error) << c.in;
}

TEST(SessionMsg, UnknownTagListsEveryVariantInTableOrder) {
  // Tags are case-sensitive, so "ping" is unknown. The message lists the whole tag table in order,
  // and a new variant has to be added here at its place. The tag is looked up during scanning, so
  // there is a position: column 14 is the closing quote of "ping".
  EXPECT_EQ(
      reread(R"({"type":"ping","n":1})"),
      "error: unknown variant `ping`, expected one of `Ping`, `Pong`, `ScreenInfo`, `ScreenFrame`, "
      "`FrameAck`, "
      "`SelectMonitor`, `InputEvent`, `RunCommand`, `CancelCommand`, `CommandOutput`, `CommandExit`, "
      "`WindowsUpdateAction`, `ControlMode`, `CommandPolicy`, `UnlockCommands`, `UnlockResult`, "
      "`SecureDesktopStatus`, `Chat`, `TunnelOpen`, `TunnelOpened`, `TunnelData`, `TunnelClose`, `TypeText`, "
      "`SessionFeatures`, `Software`, `FileList`, `FileListResult`, `FileDownload`, `FileChunk`, `FileAck`, "
      "`FileUpload`, `FileUploadResult`, `FileCancel`, `ClipboardGet`, `ClipboardText`, `ClipboardSet`, "
      "`QuickAction`, `SetQuality`, `CursorShape`, `ElevatedAvailable`, `ElevatedChallengeRequest`, "
      "`ElevatedChallenge`, `RunElevated`, `ElevatedResult` at line 1 column 14");
}

TEST(SessionMsg, IntegerKindsTakeTheirWholeRangeAndNothingMore) {
  struct Case {
    std::string message;  // "V" stands for the value under test
    // The largest and smallest accepted values, the numbers just outside them, and the type name
    // that the error must give. An empty text means there is no such case.
    std::string max, above, min, below, kind;
  };
  // Ping has no value for "above", because a number too big for 64 bits fails with a different
  // text, checked after the loop. The unsigned kinds all use -1 as the value below their range.
  const Case cases[] = {
      {R"({"type":"SetQuality","jpegQuality":V,"fps":0})", "255", "256", "0", "-1", "u8"},
      {R"({"type":"InputEvent","kind":"Key","x":0,"y":0,"button":0,"delta":0,"virtualKey":V,"keyUp":false})",
       "65535", "65536", "0", "-1", "u16"},
      {R"({"type":"TunnelOpened","tunnelId":V})", "4294967295", "4294967296", "0", "-1", "u32"},
      {R"({"type":"SelectMonitor","index":V})", "4294967295", "4294967296", "0", "-1", "u32"},
      {R"({"type":"UnlockResult","ok":false,"attemptsLeft":V,"locked":false})", "4294967295", "4294967296",
       "0", "-1", "u32"},
      {R"({"type":"Ping","n":V})", "18446744073709551615", "", "0", "-1", "u64"},
      {R"({"type":"InputEvent","kind":"Key","x":V,"y":0,"button":0,"delta":0,"virtualKey":0,"keyUp":false})",
       "2147483647", "2147483648", "-2147483648", "-2147483649", "i32"},
      {with_id(R"({"type":"CommandExit","commandId":"ID","exitCode":V,"timedOut":false})"), "2147483647",
       "2147483648", "-2147483648", "-2147483649", "i32"},
  };
  // Replaces the first capital V, so a message in the table must have no other one before it;
  // "virtualKey" does not count because of its small v. The text is taken by value, so the table
  // entry stays unchanged for the next number, and the result is returned as a copy.
  auto put = [](std::string text, const std::string& v) { return text.replace(text.find('V'), 1, v); };
  for (const auto& c : cases) {
    for (const auto& ok : {c.max, c.min}) {
      const std::string text = put(c.message, ok);
      // The inputs are already in the written form, with the tag first and fields in order, so the
      // message must come back unchanged, digits included.
      EXPECT_EQ(reread(text), text);
    }
    for (const auto& bad : {c.above, c.below}) {
      // Without this skip, the empty entry would produce a message with no number at all and fail
      // with a syntax error instead.
      if (bad.empty()) continue;
      EXPECT_EQ(reread(put(c.message, bad)),
                "error: invalid value: integer `" + bad + "`, expected " + c.kind);
    }
  }
  // 18446744073709551616 is one more than the largest unsigned 64-bit number. It is therefore read
  // as a double and reported as one, in the shortest digits that identify it, hence the rounded
  // 18446744073709552000.0.
  EXPECT_EQ(reread(R"({"type":"Ping","n":18446744073709551616})"),
            "error: invalid type: floating point `18446744073709552000.0`, expected u64");
}

TEST(SessionMsg, NestingIsLimitedTo127LevelsCountingTheMessage) {
  // 126 nested arrays plus the message object around them make 127 levels, the deepest that is
  // accepted.
  const std::string ok = std::string(126, '[') + std::string(126, ']');
  // The arrays sit under an unknown key. Their content is dropped, but it still has to be scanned,
  // so its depth counts.
  EXPECT_EQ(reread(R"({"type":"Ping","n":1,"x":)" + ok + "}"), R"({"type":"Ping","n":1})");
  // One array more makes 128 levels. Only the start of the error is compared, which leaves the
  // position open.
  const std::string deep = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(
      reread(R"({"type":"Ping","n":1,"x":)" + deep + "}").starts_with("error: recursion limit exceeded at"));
}

TEST(SessionMsg, ConvenienceAccess) {
  // A variant struct converts to a message by itself, without naming SessionMsg's constructor.
  SessionMsg m = Chat{"user", "hi"};
  // Has to hold before the next line follows the pointer, so it stops the test rather than just
  // noting a failure.
  ASSERT_NE(m.get_if<Chat>(), nullptr);
  EXPECT_EQ(m.get_if<Chat>()->text, "hi");
  // Asking for a variant that the message does not hold gives a null pointer, so a caller has to
  // test the result before using it.
  EXPECT_EQ(m.get_if<Ping>(), nullptr);
  // The pointer leads into the message itself and not to a copy, so the change must be visible
  // through the variant member.
  m.get_if<Chat>()->text = "changed";
  EXPECT_EQ(std::get<Chat>(m.msg).text, "changed");
}

}  // namespace
}  // namespace vl_protocol::messages
