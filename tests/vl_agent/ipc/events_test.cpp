/*
 * Checks the way an engine event takes to the front end: from_ui turns it into an IPC event and
 * write_event turns that into one line of JSON. Whole lines are compared, so key names, key order
 * and the form of each value are fixed here, and a change to one of them fails the test.
 */
#include "vl_agent/ipc/events.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vl_agent::ipc {
namespace {

using net::UiEvent;
using vl_protocol::Uuid;

const Uuid kId = *Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");

// `name` appears only in the failure message; `line` is the exact text expected for `event`.
struct Forwarded {
  const char* name;
  UiEvent event;
  std::string line;
};

TEST(IpcForwarding, EveryEngineEventBecomesTheLineOfTheSameMeaning) {
  // Used by the "untrusted" row. The five-byte fingerprint is one longer than a group of four, so
  // the grouping shows in the result.
  vl_protocol::dial::UntrustedCert cert;
  cert.host = "hub.example";
  cert.fingerprint = "AA:BB:CC:DD:EE";
  cert.spki = "spki:Zm9v";
  cert.subject = "CN=hub";
  cert.issuer = "CN=ca";
  cert.labels = {"11:22"};
  // Some values are derived on the way. The fingerprint is also written in groups of four bytes
  // with two spaces between them, and trustEntries joins the fingerprint and the spki, while the
  // labels go out as "previous". An id of nine digits is grouped in threes, 123456789 as "123 456
  // 789", but "ab12" stays as it is. 1'767'225'600 seconds after the epoch is written as
  // 2026-01-01T00:00:00Z. Keys need not follow the order of the event's fields: Chat has `mine`
  // first, its line has it last.
  const Forwarded table[] = {
      {"connection", UiEvent::Connection{true, "Connected - ID 123 456 789"},
       R"({"type":"Connection","connected":true,"detail":"Connected - ID 123 456 789"})"},
      {"consent", UiEvent::Consent{kId, "Ann", "printer", {"view screen"}},
       R"({"type":"Consent","sessionId":"0f8fad5b-d9cb-469f-a165-70867728950e","techName":"Ann",)"
       R"("reason":"printer","features":["view screen"]})"},
      {"code", UiEvent::Code{"00042", {1'767'225'600, 0}},
       R"({"type":"Code","code":"00042","expiresAt":"2026-01-01T00:00:00Z"})"},
      {"started", UiEvent::Started{"Ann", true, false},
       R"({"type":"Started","techName":"Ann","unattended":true,"screen":false})"},
      {"ended", UiEvent::Ended{vl_protocol::messages::EndReason::UserEnded},
       R"({"type":"Ended","reason":"UserEnded"})"},
      {"secure desktop", UiEvent::SecureDesktop{true}, R"({"type":"SecureDesktop","active":true})"},
      {"activity", UiEvent::Activity{"Viewing your screen"},
       R"({"type":"Activity","text":"Viewing your screen"})"},
      {"chat", UiEvent::Chat{true, "You", "hi"}, R"({"type":"Chat","from":"You","text":"hi","mine":true})"},
      {"elevated", UiEvent::Elevated{true}, R"({"type":"Elevated","running":true})"},
      {"untrusted", UiEvent::Untrusted{"wss://hub.example/hub/session", cert},
       R"({"type":"Untrusted","server":"wss://hub.example/hub/session","fingerprint":"AA:BB:CC:DD:EE",)"
       R"("fingerprintGrouped":"AA:BB:CC:DD  EE","subject":"CN=hub","issuer":"CN=ca","previous":["11:22"],)"
       R"("trustEntries":["AA:BB:CC:DD:EE","spki:Zm9v"]})"},
      {"registered", UiEvent::Registered{"123456789", true, false, "Acme"},
       R"({"type":"Registered","id":"123456789","idGrouped":"123 456 789","quick":true,"enroll":false,)"
       R"("company":"Acme"})"},
      {"registered, id not of nine digits", UiEvent::Registered{"ab12", false, true, ""},
       R"({"type":"Registered","id":"ab12","idGrouped":"ab12","quick":false,"enroll":true,"company":""})"},
      {"invite", UiEvent::EnrollInvite{kId, "Acme", "Acme IT", "Ann", {1'767'225'600, 0}},
       R"({"type":"EnrollInvite","inviteId":"0f8fad5b-d9cb-469f-a165-70867728950e","company":"Acme",)"
       R"("tenantName":"Acme IT","techName":"Ann","expiresAt":"2026-01-01T00:00:00Z"})"},
      {"enrollment", UiEvent::Enrollment{true, true, "Acme", "Managed by Acme"},
       R"({"type":"Enrollment","ok":true,"managed":true,"company":"Acme","message":"Managed by Acme"})"},
  };
  for (const auto& row : table) EXPECT_EQ(write_event(from_ui(row.event)), row.line) << row.name;
}

TEST(IpcForwarding, BrandingGoesOutWhole) {
  auto branding = vl_protocol::messages::Branding::default_branding();
  branding.company_name = "Acme";
  // Optional values that are not set are written as null and not left out, so the front end finds
  // the same keys each time.
  EXPECT_EQ(write_event(from_ui(UiEvent::Branding{branding})),
            R"({"type":"Branding","branding":{"productName":"Halvenmoor","companyName":"Acme",)"
            R"("primaryColor":"#1E3A8A","accentColor":"#0EA5A4","logoPng":null,"supportText":null,)"
            R"("supportUrl":null}})");
}

}  // namespace
}  // namespace vl_agent::ipc
