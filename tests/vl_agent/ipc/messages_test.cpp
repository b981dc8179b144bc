/*
 * Checks both directions of the front end's channel: read_request turns one line of JSON into a
 * request, and write_event turns an event into one line. Reading is driven by tables, so a further
 * form to accept or refuse is one more row. The password test also watches the heap memory that
 * reading frees, and then writes the request back to show that its password is intact. The event
 * tests compare whole strings, which makes key order, nulls and escapes part of what is fixed.
 */
#include "vl_agent/ipc/messages.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/heap_peak.hpp"

namespace vl_agent::ipc {
namespace {

using vl_protocol::Uuid;
using vl_protocol::messages::Features;

// The id that the rows below spell out; the Deny row writes it in upper case without hyphens and
// must still give this value.
const Uuid kSession = *Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");

struct Readable {
  const char* line;
  In expected;
};

TEST(IpcRequests, ReadsEveryFormTheChannelAllows) {
  // Expected from a policy that names only "screen" and an unknown key: the unknown key is skipped
  // and the flags left out keep their defaults.
  Features no_screen;
  no_screen.screen = false;
  // The object form is lenient about key order, blanks around the object and unknown keys, so a
  // sessionId of the wrong type does no harm in Disconnect, which has no such field. A missing
  // "current" and a null one both read as nullopt. The array form goes by position, so there the
  // null has to be written out.
  const Readable table[] = {
      {R"({"sessionId":"0f8fad5b-d9cb-469f-a165-70867728950e","type":"Accept"})", requests::Accept{kSession}},
      {R"( {"type":"Deny","sessionId":"0F8FAD5BD9CB469FA16570867728950E"} )", requests::Deny{kSession}},
      {R"({"type":"Status","extra":[1,{"a":null}]})", requests::Status{}},
      {R"({"type":"Disconnect","sessionId":12})", requests::Disconnect{}},
      {R"({"type":"SetViewOnly","viewOnly":true})", requests::SetViewOnly{true}},
      {R"({"type":"SendChat","text":"two\nlines"})", requests::SendChat{"two\nlines"}},
      {R"({"type":"RequestHelp","message":""})", requests::RequestHelp{""}},
      {R"({"type":"SetCommandPassword","new":"secret-one"})",
       requests::SetCommandPassword{std::nullopt, "secret-one"}},
      {R"({"type":"SetCommandPassword","current":null,"new":"b"})",
       requests::SetCommandPassword{std::nullopt, "b"}},
      {R"({"type":"SetUnattendedPassword","current":"a","new":"b"})",
       requests::SetUnattendedPassword{"a", "b"}},
      {R"({"type":"RemoveCommandPassword","current":"a"})", requests::RemoveCommandPassword{"a"}},
      {R"({"type":"RemoveUnattendedPassword","current":"a"})", requests::RemoveUnattendedPassword{"a"}},
      {R"({"type":"SetPolicy","policy":{}})", requests::SetPolicy{Features{}}},
      {R"({"type":"SetPolicy","policy":{"screen":false,"bogus":1}})", requests::SetPolicy{no_screen}},
      {R"({"type":"TrustCert","entries":[]})", requests::TrustCert{}},
      {R"({"type":"EnrollAnswer","inviteId":"0f8fad5b-d9cb-469f-a165-70867728950e","accepted":false})",
       requests::EnrollAnswer{kSession, false}},
      {R"({"type":"EnrollCode","code":"ab-12"})", requests::EnrollCode{"ab-12"}},
      // The array form: the tag, then every field in order.
      {R"(["Accept","0f8fad5b-d9cb-469f-a165-70867728950e"])", requests::Accept{kSession}},
      {R"(["SetCommandPassword",null,"pw"])", requests::SetCommandPassword{std::nullopt, "pw"}},
      {R"(["Status",1,"x",null])", requests::Status{}},
      {R"(["Disconnect",true])", requests::Disconnect{}},
      {R"(["EnrollAnswer","0f8fad5b-d9cb-469f-a165-70867728950e",true])",
       requests::EnrollAnswer{kSession, true}},
  };
  for (const auto& row : table) {
    auto read = read_request(row.line);
    // Stops at the first row that fails to read, since the next line dereferences the result.
    ASSERT_TRUE(read) << row.line << ": " << read.error();
    EXPECT_EQ(*read, row.expected) << row.line;
  }
}

TEST(IpcRequests, RefusesLinesThatAreNotExactlyOneRequest) {
  // The tag is matched with its exact case, a key may not repeat even with the same value, and
  // values are not converted, so "true" in quotes is no boolean. In the array form a request with
  // fields needs exactly that many elements: ["SetCommandPassword","pw"] is one short, as the
  // optional current password still takes a place. A byte order mark before the object also
  // refuses the line.
  const char* table[] = {
      "",
      "   ",
      "42",
      R"("Status")",
      "null",
      R"({"type":"status"})",
      R"({"type":"Hello"})",
      R"({"kind":"Status"})",
      R"({"type":1})",
      R"({"type":"Status","type":"Status"})",
      R"({"type":"Status"} x)",
      R"({"type":"Status"}{"type":"Status"})",
      R"({"type":"Status")",
      R"({"type":"Accept"})",
      R"({"type":"Accept","sessionId":"not-a-uuid"})",
      R"({"type":"Accept","sessionId":"0f8fad5b-d9cb-469f-a165-70867728950e","sessionId":"0f8fad5b-d9cb-469f-a165-70867728950e"})",
      R"({"type":"SetViewOnly","viewOnly":"true"})",
      R"({"type":"SendChat","text":null})",
      R"({"type":"SetCommandPassword","current":"x"})",
      R"({"type":"SetCommandPassword","current":1,"new":"x"})",
      R"({"type":"SetPolicy","policy":{"chat":1}})",
      R"({"type":"SetPolicy","policy":{"chat":true,"chat":true}})",
      R"({"type":"TrustCert","entries":["abc",1]})",
      R"({"type":"TrustCert","entries":"abc"})",
      R"(["SetViewOnly",true,false])",
      R"(["SetCommandPassword","pw"])",
      R"([])",
      "\xEF\xBB\xBF{\"type\":\"Status\"}",
  };
  for (const char* line : table) EXPECT_FALSE(read_request(line)) << line;
}

// A password typed into the front end leaves no copy in memory that reading its line
// frees, whether the line reads or not; the caller wipes the request it gets.
TEST(IpcRequests, PasswordsLeaveNoCopyInFreedMemory) {
  // Long enough to live on the heap, not inside a string object.
  static constexpr char kSecret[] = "correct-horse-battery-staple-0123456789";
  // The secret has no character that JSON escapes, so the same bytes stand in the line and in the
  // decoded string, and one search finds either.
  const std::string pw = std::string("\"") + kSecret + "\"";
  // The lines are built before the watched call and outlive it, so the copies of the secret they
  // hold are not among the freed memory.
  struct Case {
    std::string line;
    bool reads;
  };
  const Case table[] = {
      {R"({"type":"SetCommandPassword","new":)" + pw + "}", true},
      {R"({"type":"SetCommandPassword","current":)" + pw + R"(,"new":"other-password-long-enough-for-heap"})",
       true},
      {R"({"type":"SetUnattendedPassword","current":null,"new":)" + pw + "}", true},
      {R"({"type":"RemoveCommandPassword","current":)" + pw + "}", true},
      {R"(["RemoveUnattendedPassword",)" + pw + "]", true},
      {R"(["SetUnattendedPassword",)" + pw + "," + pw + "]", true},
      // Refused after the password was read: a second "new", a missing field, an extra element,
      // text after the request.
      {R"({"type":"SetCommandPassword","new":)" + pw + R"(,"new":"x"})", false},
      {R"({"type":"SetUnattendedPassword","current":)" + pw + "}", false},
      {R"(["RemoveCommandPassword",)" + pw + ",1]", false},
      {R"({"type":"RemoveCommandPassword","current":)" + pw + "} x", false},
  };
  // The probe itself sees a freed copy.
  const auto probe = vl_test::freed_holding(kSecret, [] { std::string copy(kSecret); });
  if (!probe) GTEST_SKIP() << "this build cannot see freed memory";
  // A probe that ran but found nothing would make every EXPECT_FALSE below pass without proving
  // anything.
  ASSERT_TRUE(*probe);
  for (const Case& c : table) {
    // Lives outside the watched call, so that the request, which rightly holds the password, is
    // not destroyed while freed memory is being watched.
    std::optional<vl_protocol::Result<In>> read;
    const auto freed = vl_test::freed_holding(kSecret, [&] { read.emplace(read_request(c.line)); });
    ASSERT_TRUE(freed.has_value());
    EXPECT_FALSE(*freed) << c.line;
    EXPECT_EQ(static_cast<bool>(*read), c.reads) << c.line;
    // What the reader hands on still holds the password as typed.
    if (!c.reads) continue;
    // Writing the request back as JSON lets one search cover each request type. This string is
    // freed after the watch has ended, so it does not count against the reader.
    std::string written;
    vl_protocol::fields::write_union(written, **read);
    EXPECT_NE(written.find(kSecret), std::string::npos) << c.line;
  }
}

TEST(IpcEvents, HelloWritesEveryKeyInItsOrderWithNestedRecords) {
  events::Hello hello;
  hello.machine_id = "A1B2C3D4E5F6";
  hello.version = "0.1.0";
  hello.command_password_set = true;
  hello.branding = vl_protocol::messages::Branding::default_branding();
  hello.history = {{"2026-01-02T03:04:05Z", "session.ended", "Ann"}};
  hello.server_url = "ws://127.0.0.1:1/hub/session";
  hello.policy.rdp = false;
  hello.quick = true;
  hello.company = "";
  // Compared as text because parsing would lose the key order. The optional branding fields that
  // are not set are written as null, while the empty company stays "", and unattendedSet, not
  // assigned above, comes out false.
  EXPECT_EQ(write_event(hello),
            R"({"type":"Hello","machineId":"A1B2C3D4E5F6","version":"0.1.0","commandPasswordSet":true,)"
            R"("branding":{"productName":"Halvenmoor","companyName":"","primaryColor":"#1E3A8A",)"
            R"("accentColor":"#0EA5A4","logoPng":null,"supportText":null,"supportUrl":null},)"
            R"("history":[{"ts":"2026-01-02T03:04:05Z","event":"session.ended","tech":"Ann"}],)"
            R"("serverUrl":"ws://127.0.0.1:1/hub/session","unattendedSet":false,)"
            R"("policy":{"control":true,"commands":true,"software":true,"rdp":false,"windowsUpdate":true,)"
            R"("chat":true,"files":true,"screen":true},"quick":true,"company":""})");
}

TEST(IpcEvents, EventsKeepTheirKeyOrderAndEscapeLineBreaks) {
  events::Untrusted untrusted{"wss://hub", "AA:BB", "AA:BB", "CN=x", "CN=y", {"old"}, {"AA:BB", "spki:Zm9v"}};
  EXPECT_EQ(write_event(untrusted),
            R"({"type":"Untrusted","server":"wss://hub","fingerprint":"AA:BB","fingerprintGrouped":"AA:BB",)"
            R"("subject":"CN=x","issuer":"CN=y","previous":["old"],"trustEntries":["AA:BB","spki:Zm9v"]})");

  // The struct takes "mine" first but the line writes it last. The line breaks CR and LF are
  // escaped, while U+2028 goes out as it is.
  const std::string chat = write_event(events::Chat{false, "Tech\r\n", "line one\nline two\u2028"});
  EXPECT_EQ(
      chat,
      "{\"type\":\"Chat\",\"from\":\"Tech\\r\\n\",\"text\":\"line one\\nline two\u2028\",\"mine\":false}");
  // Each event is one line on the channel, so a raw line feed inside a text would cut the event in
  // two.
  EXPECT_EQ(chat.find('\n'), std::string::npos);

  // The code is text, not a number, so its leading zeros survive; 1,767,225,600 seconds after the
  // epoch is the start of 2026 in UTC.
  EXPECT_EQ(write_event(events::Code{"00042", {1'767'225'600, 0}}),
            R"({"type":"Code","code":"00042","expiresAt":"2026-01-01T00:00:00Z"})");
  EXPECT_EQ(write_event(events::Ended{vl_protocol::messages::EndReason::LockedOut}),
            R"({"type":"Ended","reason":"LockedOut"})");
  EXPECT_EQ(write_event(events::Consent{kSession, "Ann", "printer", {"view screen", "chat"}}),
            R"({"type":"Consent","sessionId":"0f8fad5b-d9cb-469f-a165-70867728950e","techName":"Ann",)"
            R"("reason":"printer","features":["view screen","chat"]})");
}

}  // namespace
}  // namespace vl_agent::ipc
