/*
 * Feeds the user's commands into an engine through on_ui and checks what each one sends, what it
 * tells the user and what it records. A test first brings the engine into the state it needs, by
 * setting fields such as prompt or invite or by calling start_active. Messages for the hub are
 * read with next_control, those of a session with TechView, which holds the technician's cipher.
 * Both kinds arrive through the same harness as the events, and tests empty these queues between
 * steps so that a check sees the last command's effect alone.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "engine_harness.hpp"
#include "vl_protocol/envelope.hpp"
#include "vl_protocol/messages/session.hpp"

namespace vl_agent::net {
namespace {

namespace msg = vl_protocol::messages;
using testing::EngineHarness;
using vl_protocol::Uuid;

const Uuid kSession = *Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
const Uuid kOther = *Uuid::parse("1f8fad5b-d9cb-469f-a165-70867728950e");
// How long a test waits before it takes silence as the answer; each check that nothing was sent
// costs this much time.
constexpr auto kQuiet = std::chrono::milliseconds(50);

vl_protocol::crypto::Key test_key() {
  return vl_protocol::crypto::Key{};
}

// The session messages the technician receives, opened in order.
struct TechView {
  // A member, so that repeated reads in one session go on with the same cipher.
  vl_protocol::crypto::SessionCipher cipher{test_key(), kSession.bytes,
                                            vl_protocol::crypto::Role::Technician};
  // Reads until the line has been quiet for kQuiet. Frames that are not binary are passed over,
  // and a message that does not open is left out without failing the test.
  std::vector<msg::SessionMsg> read(EngineHarness& h) {
    std::vector<msg::SessionMsg> out;
    while (auto f = h.next_frame(kQuiet)) {
      if (f->kind != WsMessage::Kind::Binary) continue;
      auto opened = cipher.open(*vl_protocol::envelope::Envelope::from_bytes(f->binary));
      if (opened) out.push_back(*opened);
    }
    return out;
  }
};

// Keeps the order of the messages and drops the other types, so a check does not depend on what
// else was sent in between.
template <class T>
std::vector<T> of_type(const std::vector<msg::SessionMsg>& all) {
  std::vector<T> out;
  for (const auto& m : all)
    if (auto* t = m.get_if<T>()) out.push_back(*t);
  return out;
}

TEST(UiCommands, AcceptAndDenyActOnlyOnTheirPrompt) {
  EngineHarness h;
  h.engine->prompt = Engine::Prompt{kSession, "Ann"};
  // The two commands treat a foreign id differently: Deny leaves the prompt standing, Accept
  // removes it. That is why the Accept with the right id further down finds nothing to accept and
  // sends nothing.
  h.engine->on_ui(UiCmd::Deny{kOther});
  EXPECT_TRUE(h.engine->prompt);
  h.engine->on_ui(UiCmd::Accept{kOther});  // a stale id loses the prompt silently
  EXPECT_FALSE(h.engine->prompt);
  h.engine->on_ui(UiCmd::Accept{kSession});
  EXPECT_FALSE(h.engine->pending);
  EXPECT_FALSE(h.next_frame(kQuiet));
  EXPECT_TRUE(h.drain_events().empty());

  h.engine->prompt = Engine::Prompt{kSession, "Ann"};
  h.engine->on_ui(UiCmd::Deny{kSession});
  auto m = h.next_control();
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, msg::ControlMsg(msg::ConsentResponse{kSession, false, std::nullopt, std::nullopt, false}));
  EXPECT_EQ(h.drain_events(), (std::vector<UiEvent>{UiEvent::Ended{msg::EndReason::Denied}}));
  // Searched for rather than compared whole, since the record has further fields.
  EXPECT_NE(h.audit_text().find(R"("event":"consent.denied")"), std::string::npos);
}

TEST(UiCommands, DisconnectEndsWhatIsInProgressAndTellsTheHub) {
  EngineHarness h;
  // With nothing in progress there is no session to name, so neither the hub nor the user hears of
  // it.
  h.engine->on_ui(UiCmd::Disconnect{});
  EXPECT_FALSE(h.next_frame(kQuiet));
  EXPECT_TRUE(h.drain_events().empty());

  h.engine->prompt = Engine::Prompt{kSession, "Ann"};
  // Accepting turns the prompt into `pending`, a state before the session is active, which
  // Disconnect has to end as well.
  h.engine->on_ui(UiCmd::Accept{kSession});
  ASSERT_TRUE(h.engine->pending);
  // Must be taken off the queue here, or the next_control after Disconnect would return it in
  // place of EndSession.
  ASSERT_TRUE(h.next_control());  // the ConsentResponse
  h.drain_events();
  h.engine->on_ui(UiCmd::Disconnect{});
  auto m = h.next_control();
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, msg::ControlMsg(msg::EndSession{kSession, msg::EndReason::UserEnded}));
  EXPECT_EQ(h.drain_events(), (std::vector<UiEvent>{UiEvent::Ended{msg::EndReason::UserEnded}}));
  EXPECT_FALSE(h.engine->pending);
}

TEST(UiCommands, ViewOnlyAndChatInASession) {
  EngineHarness h;
  msg::Features no_control;
  no_control.control = false;
  h.engine->start_active(
      kSession, "Ann",
      vl_protocol::crypto::SessionCipher(test_key(), kSession.bytes, vl_protocol::crypto::Role::Agent),
      no_control, false);
  TechView tech;
  // Discards the start messages; they include a ControlMode{true} that would otherwise be counted
  // in the check below.
  tech.read(h);
  h.drain_events();

  // A session without control stays view-only.
  h.engine->on_ui(UiCmd::SetViewOnly{false});
  EXPECT_TRUE(h.engine->active->view_only->load());
  // The refusal is not silent: the technician is sent the mode that still holds, true, not the
  // false that was asked for.
  EXPECT_EQ(of_type<msg::ControlMode>(tech.read(h)), (std::vector<msg::ControlMode>{{true}}));

  // Text of nothing but spaces and tabs is not sent.
  h.engine->on_ui(UiCmd::SendChat{" \t "});
  EXPECT_TRUE(tech.read(h).empty());
  // 2500 characters are cut to 2000, and the user is shown the same shortened text that the
  // technician gets.
  const std::string long_text(2500, 'x');
  h.engine->on_ui(UiCmd::SendChat{long_text});
  EXPECT_EQ(of_type<msg::Chat>(tech.read(h)), (std::vector<msg::Chat>{{"user", long_text.substr(0, 2000)}}));
  EXPECT_EQ(h.drain_events(), (std::vector<UiEvent>{UiEvent::Chat{true, "You", long_text.substr(0, 2000)}}));
}

TEST(UiCommands, HelpAndEnrollmentRequests) {
  EngineHarness h;
  // An empty text withdraws the request: it still goes to the hub, and the user reads that it was
  // cancelled.
  h.engine->on_ui(UiCmd::RequestHelp{""});
  EXPECT_EQ(*h.next_control(), msg::ControlMsg(msg::HelpRequest{""}));
  EXPECT_EQ(h.drain_events(), (std::vector<UiEvent>{UiEvent::Activity{"Help request cancelled"}}));

  // A company marks the computer as managed, so the code is answered locally and never reaches the
  // hub.
  h.engine->company = "Acme";
  h.engine->on_ui(UiCmd::EnrollCode{"ab-12 cd!?"});
  EXPECT_FALSE(h.next_frame(kQuiet));
  EXPECT_EQ(
      h.drain_events(),
      (std::vector<UiEvent>{UiEvent::Enrollment{false, true, "Acme", "This computer is already managed."}}));

  // With this set the same code is sent although the company is still there. It goes out without
  // its final "!?", while the hyphen, the space and the lower case stay.
  h.engine->quick_granted = true;
  h.engine->on_ui(UiCmd::EnrollCode{"ab-12 cd!?"});
  EXPECT_EQ(*h.next_control(), msg::ControlMsg(msg::EnrollWithCode{"ab-12 cd"}));
}

// Only consent names the technician; the session's other commands record the session alone,
// and requests outside a session record nothing of one.
TEST(UiCommands, AuditRecordsCarryTheirOwnFields) {
  EngineHarness h;
  const std::string id = "\"session\":\"" + kSession.to_string() + "\"";
  h.engine->prompt = Engine::Prompt{kSession, "Ann"};
  h.engine->on_ui(UiCmd::Accept{kSession});
  ASSERT_TRUE(h.engine->pending);
  // Cleared by hand so that the same engine can be prompted again and then start a session.
  h.engine->pending.reset();
  h.engine->prompt = Engine::Prompt{kSession, "Ann"};
  h.engine->on_ui(UiCmd::Deny{kSession});
  h.engine->start_active(
      kSession, "Ann",
      vl_protocol::crypto::SessionCipher(test_key(), kSession.bytes, vl_protocol::crypto::Role::Agent),
      msg::Features{}, false);
  h.engine->on_ui(UiCmd::SetViewOnly{true});
  h.engine->on_ui(UiCmd::SendChat{"hi"});
  h.engine->on_ui(UiCmd::RequestHelp{"stuck"});
  // The answer below carries this same id, so it meets an open invite.
  h.engine->invite = kOther;
  h.engine->on_ui(UiCmd::EnrollAnswer{kOther, false});
  const auto all = h.audit_records();
  // The start's record is left out, as it comes from start_active and not from a command. The
  // order of the others is part of the check.
  std::vector<std::string> mine;
  for (const auto& r : all)
    if (!r.starts_with("session.started")) mine.push_back(r);
  EXPECT_EQ(mine, (std::vector<std::string>{
                      "consent.accepted {" + id + ",\"tech\":\"Ann\"}",
                      "consent.denied {" + id + "}",
                      "session.view_only {" + id + ",\"viewOnly\":true}",
                      "chat.sent {" + id + "}",
                      "help.requested {}",
                      "enroll.declined {}",
                  }));
}

}  // namespace
}  // namespace vl_agent::net
