/*
 * Drives the engine through consent and key agreement: a request arrives, the user accepts or a
 * stored password answers, and the technician's code attempts are judged. Tests call the engine's
 * handlers directly, then read what it did from three places: control messages to the hub, events
 * for the front end, and the audit text. Messages and events are consumed in order, so each test
 * must take or drain the earlier ones before checking the later. TechPeer plays the other side of
 * the key exchange, and every attempt must be built on the agent's latest share. A manual clock
 * and fixed random bytes make codes and deadlines predictable.
 */
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "engine_harness.hpp"
#include "support/tech_peer.hpp"
#include "vl_agent/runtime/clock.hpp"
#include "vl_protocol/json.hpp"
#include "vl_protocol/messages/session.hpp"

namespace vl_agent::net {
namespace {

namespace msg = vl_protocol::messages;
using testing::EngineHarness;
using vl_protocol::Uuid;

// Used both in the messages and as input to TechPeer; the two sides must agree on the id for an
// attempt to match.
const Uuid kSession = *Uuid::parse("11111111-2222-4333-8444-555555555555");
// How long to wait when the expected result is that no frame arrives. The wait runs its full
// length in a passing test, so it is kept short.
constexpr auto kQuiet = std::chrono::milliseconds(50);

// Random bytes that make the one-time code "00042".
bool code_00042(std::span<std::uint8_t> out) {
  // The pattern repeats every four bytes, so a request of any length starts with the same sequence
  // and the code is the same on each draw.
  const std::array<std::uint8_t, 4> bytes{0x00, 0x1B, 0x86, 0x6F};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = bytes[i % 4];
  return true;
}

// Builds a request for kSession. Its time of 1'900'000'000 lies far beyond the fixture clock's
// start at 1'800'000'000. Leaving `features` empty sends a request without a feature list, which
// differs from sending one with defaults.
msg::ConsentRequest request(bool unattended, std::optional<msg::Features> features = std::nullopt,
                            std::string tech = "Ann", std::string reason = "printer") {
  return msg::ConsentRequest{kSession,           std::move(tech), std::move(reason),
                             {1'900'000'000, 0}, unattended,      features};
}

// Wraps what TechPeer computed into the message the hub would deliver, leaving share and
// confirmation as they are.
msg::CodeAttempt attempt_of(const vl_test::TechPeer::Attempt& a) {
  return msg::CodeAttempt{kSession, a.share, a.confirmation};
}

// The engine with a manual clock and a fixed code source, and the technician's view.
class Consent : public ::testing::Test {
 protected:
  Consent()
      : h(1, "wss://hub.test/hub/session", [this](EngineServices& s) {
          s.clock = clock;
          s.random = code_00042;
        }) {}

  // Takes the next control message and requires it to be a T, so a message out of order fails the
  // test instead of being skipped. A failure is recorded and a default T returned, because the
  // fatal ASSERT macros cannot be used in a function that returns a value.
  template <class T>
  T next() {
    auto m = h.next_control();
    EXPECT_TRUE(m.has_value());
    if (!m) return T{};
    auto* t = m->get_if<T>();
    EXPECT_NE(t, nullptr) << m->serialize();
    return t ? *t : T{};
  }

  // Audit lines of `event`, parsed.
  std::vector<vl_protocol::json::Value> audit(const std::string& event) {
    std::vector<vl_protocol::json::Value> out;
    std::istringstream in(h.audit_text());
    std::string line;
    while (std::getline(in, line)) {
      auto v = vl_protocol::json::parse(line);
      if (v && v->find("event")->text == event) out.push_back(*v->find("data"));
    }
    return out;
  }

  // Brings an attended request to the point where a code can be tried and returns the agent's
  // first share, or empty bytes if the response had none. The consent event is drained here, but
  // the events caused by accepting stay queued for the caller to check or drain.
  vl_test::Bytes accept_and_share() {
    h.engine->on_consent_request(request(false));
    h.drain_events();
    h.engine->on_ui(UiCmd::Accept{kSession});
    auto response = next<msg::ConsentResponse>();
    return response.agent_share.value_or(vl_test::Bytes{});
  }

  // Must be declared before `h`: members are initialised in this order, and the callback given to
  // the harness copies `clock` into the engine's services.
  std::shared_ptr<runtime::ManualClock> clock =
      std::make_shared<runtime::ManualClock>(vl_protocol::time::Timestamp{1'800'000'000, 0});
  EngineHarness h;
};

// The front end gets cleaned texts while the audit log keeps the exact ones: the direction
// override U+202E and the control byte \x01 vanish and the newline becomes a space, but only for
// display.
TEST_F(Consent, AttendedRequestShowsCleanedTextsAndPolicyLabels) {
  msg::Features policy;
  policy.rdp = false;
  // The policy is saved before the request comes in, and the label list expected below accordingly
  // has no entry for rdp.
  ASSERT_TRUE(h.engine->stores.policy->save(policy));
  // The literal is split after \xae because a hex escape takes in every hex digit that follows,
  // and the "e" of "exe" would become part of it.
  h.engine->on_consent_request(request(false, std::nullopt,
                                       "Ann\xe2\x80\xae"
                                       "exe.\ntxt",
                                       "fix\x01 it"));
  const auto events = h.drain_events();
  ASSERT_EQ(events.size(), 1u);
  const auto* consent = events[0].get_if<UiEvent::Consent>();
  ASSERT_NE(consent, nullptr);
  EXPECT_EQ(consent->tech_name, "Annexe. txt");
  EXPECT_EQ(consent->reason, "fix it");
  EXPECT_EQ(consent->features, (std::vector<std::string>{"view screen", "control mouse and keyboard",
                                                         "run commands", "manage software", "Windows Update",
                                                         "chat", "browse and transfer files"}));
  const auto recorded = audit("consent.requested");
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].find("tech")->text,
            "Ann\xe2\x80\xae"
            "exe.\ntxt");
  EXPECT_EQ(recorded[0].find("reason")->text, "fix\x01 it");
  EXPECT_FALSE(h.next_frame(kQuiet));  // nothing to the hub until the user answers
}

// Follows an attended session from acceptance through four wrong codes and a right one to the
// first encrypted message.
TEST_F(Consent, CodeRoadWithWrongAttemptsThenTheRightOne) {
  const auto share = accept_and_share();
  ASSERT_EQ(share.size(), 65u);
  auto events = h.drain_events();
  ASSERT_EQ(events.size(), 1u);
  // The code first expires 300 seconds after the clock's start at 1'800'000'000. The AwaitingCode
  // message below then moves that to 900 seconds, and the same code is shown again with the new
  // time.
  EXPECT_EQ(events[0], UiEvent(UiEvent::Code{"00042", {1'800'000'300, 0}}));

  h.engine->on_awaiting_code(msg::AwaitingCode{kSession, {1'800'000'900, 0}, std::nullopt, std::nullopt});
  events = h.drain_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], UiEvent(UiEvent::Code{"00042", {1'800'000'900, 0}}));

  // Four wrong codes: each gets a fresh share to try against.
  auto wrong = vl_test::TechPeer::with_code(kSession.bytes, "00043");
  // Holds the share the next attempt has to use. Each refusal replaces it, so an attempt built on
  // an older share would fail even with the right code.
  vl_test::Bytes current = share;
  for (int i = 1; i <= 4; ++i) {
    h.engine->on_code_attempt(attempt_of(*wrong.attempt(current)));
    auto verdict = next<msg::CodeVerdict>();
    EXPECT_FALSE(verdict.ok);
    EXPECT_FALSE(verdict.confirm);
    ASSERT_TRUE(verdict.next_share);
    EXPECT_NE(*verdict.next_share, current);
    current = *verdict.next_share;
  }
  const auto rejected = audit("session.code_rejected");
  ASSERT_EQ(rejected.size(), 4u);
  // The counter includes the attempt being reported, so the fourth entry says 4. `givenUp` is
  // still false because the limit is reached with the fifth.
  EXPECT_EQ(rejected[3].find("wrong")->unsigned_value, 4u);
  EXPECT_FALSE(rejected[3].find("givenUp")->boolean);
  EXPECT_EQ(rejected[3].find("error")->text,
            "key confirmation failed (wrong code or password, or the messages were changed)");

  // The right code is accepted after four failures, one short of the limit, using the share from
  // the last refusal.
  auto tech = vl_test::TechPeer::with_code(kSession.bytes, "00042");
  h.engine->on_code_attempt(attempt_of(*tech.attempt(current)));
  auto verdict = next<msg::CodeVerdict>();
  ASSERT_TRUE(verdict.ok);
  ASSERT_TRUE(verdict.confirm);
  EXPECT_FALSE(verdict.next_share);
  // Confirmation runs both ways: the technician also checks the agent's proof before the session
  // key is used.
  EXPECT_TRUE(tech.confirm(*verdict.confirm));
  // Takes the agreed key before the repeated attempt below, which calls tech.attempt again, so
  // opening the frame later does not depend on what that call does to `tech`.
  auto peer = vl_test::TechPeer::with_session_key(kSession.bytes, tech.session_key());

  // A repeated attempt after success gets a plain refusal, and the session still starts.
  h.engine->on_code_attempt(attempt_of(*tech.attempt(current)));
  verdict = next<msg::CodeVerdict>();
  EXPECT_FALSE(verdict.ok);
  EXPECT_FALSE(verdict.next_share);

  h.engine->on_session_started(msg::SessionStarted{kSession, std::nullopt, "Ann", "m", false, std::nullopt});
  ASSERT_TRUE(h.engine->active);
  events = h.drain_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], UiEvent(UiEvent::Started{"Ann", false, true}));
  auto frame = h.next_frame();
  ASSERT_TRUE(frame);
  // Opening the frame with the technician's key shows that both sides derived the same one, and
  // that the late refusal did not disturb the agent's.
  auto plain = peer.open(frame->binary);
  ASSERT_TRUE(plain);
  auto first = msg::SessionMsg::deserialize(std::string(plain->begin(), plain->end()));
  ASSERT_TRUE(first);
  const auto* features = first->get_if<msg::SessionFeatures>();
  ASSERT_NE(features, nullptr);
  msg::Features granted;
  granted.windows_update = false;  // the hub did not allow it
  EXPECT_EQ(features->features, granted);
}

// The fifth failure ends the request. The hub must get the verdict first and EndSession after it,
// and the verdict offers no further share.
TEST_F(Consent, FifthWrongCodeGivesUpWithVerdictThenEndSession) {
  vl_test::Bytes current = accept_and_share();
  h.drain_events();
  auto wrong = vl_test::TechPeer::with_code(kSession.bytes, "99999");
  for (int i = 1; i <= 4; ++i) {
    h.engine->on_code_attempt(attempt_of(*wrong.attempt(current)));
    // Relies on each of the first four refusals carrying a share; the value is taken without a
    // check.
    current = *next<msg::CodeVerdict>().next_share;
  }
  h.engine->on_code_attempt(attempt_of(*wrong.attempt(current)));
  const auto verdict = next<msg::CodeVerdict>();
  EXPECT_EQ(verdict, (msg::CodeVerdict{kSession, false, std::nullopt, std::nullopt}));
  EXPECT_EQ(next<msg::EndSession>(), (msg::EndSession{kSession, msg::EndReason::LockedOut}));
  EXPECT_EQ(h.drain_events(), (std::vector<UiEvent>{UiEvent::Ended{msg::EndReason::LockedOut}}));
  // With nothing pending, the engine is no longer holding the request that was given up.
  EXPECT_FALSE(h.engine->pending);
  const auto rejected = audit("session.code_rejected");
  ASSERT_EQ(rejected.size(), 5u);
  EXPECT_TRUE(rejected[4].find("givenUp")->boolean);
}

TEST_F(Consent, MalformedShareCountsAsAFailedAttempt) {
  const auto share = accept_and_share();
  // The 65 bytes match the length of a real share, so it is the content that gets refused. The
  // attempt is logged as rejected and answered with a new share, just like a wrong code.
  h.engine->on_code_attempt(msg::CodeAttempt{kSession, vl_test::Bytes(65, 0x04), vl_test::Bytes(32, 0)});
  const auto verdict = next<msg::CodeVerdict>();
  EXPECT_FALSE(verdict.ok);
  ASSERT_TRUE(verdict.next_share);
  EXPECT_NE(*verdict.next_share, share);
  EXPECT_EQ(audit("session.code_rejected").at(0).find("error")->text, "invalid key share");
}

// A start message from the hub is not enough by itself: without a verified code the engine ends
// the session with an error, tells the front end, and keeps neither an active nor a pending
// session.
TEST_F(Consent, SessionStartWithoutVerifiedCodeEndsTheRequestEverywhere) {
  accept_and_share();
  h.drain_events();
  h.engine->on_session_started(msg::SessionStarted{kSession, std::nullopt, "Ann", "m", false, std::nullopt});
  EXPECT_EQ(next<msg::EndSession>(), (msg::EndSession{kSession, msg::EndReason::Error}));
  // The front end stops showing the code.
  EXPECT_EQ(h.drain_events(), (std::vector<UiEvent>{UiEvent::Ended{msg::EndReason::Error}}));
  EXPECT_EQ(audit("session.start_without_code").size(), 1u);
  EXPECT_FALSE(h.engine->active);
  EXPECT_FALSE(h.engine->pending);
}

// Each refusal still answers the hub, so the technician is not left waiting, but it carries no
// share or salt and shows the user nothing.
TEST_F(Consent, RefusalsAnswerTheRequestWithoutAShare) {
  struct Row {
    const char* name;
    bool unattended;
    bool screen;
    bool quick_granted;
    bool password_set;
    bool busy;
    const char* audit_event;  // none when empty
  };
  // Each row sets up one cause for refusal. The quick support row also has a password set, so a
  // missing password cannot be what refuses it.
  const Row table[] = {
      {"busy", false, true, false, false, true, ""},
      {"attended without screen", false, false, false, false, false, "session.no_screen_refused"},
      {"unattended in quick support", true, true, true, true, false, "unattended.unavailable"},
      {"unattended without password", true, true, false, false, false, "unattended.unavailable"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    // A new engine per row keeps prompts, passwords and audit text from leaking into the next one;
    // the fixture's own engine is not used here.
    EngineHarness e;
    e.engine->quick_granted = row.quick_granted;
    if (row.password_set) {
      ASSERT_TRUE(e.engine->stores.unattended_password->set(std::nullopt, "twelve-chars"));
    }
    // The random id makes the open prompt belong to some other session, so the request finds the
    // engine occupied.
    if (row.busy) e.engine->prompt = Engine::Prompt{Uuid::random_v4(), "Other"};
    msg::Features features;
    features.screen = row.screen;
    e.engine->on_consent_request(request(row.unattended, features));
    auto m = e.next_control();
    ASSERT_TRUE(m);
    ASSERT_NE(m->get_if<msg::ConsentResponse>(), nullptr);
    EXPECT_EQ(*m->get_if<msg::ConsentResponse>(),
              (msg::ConsentResponse{kSession, false, std::nullopt, std::nullopt, row.unattended}));
    EXPECT_TRUE(e.drain_events().empty());
    const std::string audit = e.audit_text();
    if (*row.audit_event) {
      EXPECT_NE(audit.find(row.audit_event), std::string::npos) << audit;
      // Compares both ways: the quick mark must appear when quick support was granted and must be
      // absent otherwise.
      EXPECT_EQ(audit.find("\"quick\":true") != std::string::npos, row.quick_granted) << audit;
    } else {
      EXPECT_EQ(audit, "");
    }
    EXPECT_EQ(e.engine->pending.has_value(), false);
  }
}

// Runs unattended access through request, lockout, the lock's full length and a successful pairing
// afterwards.
TEST_F(Consent, UnattendedFailuresLockAccessForFifteenMinutes) {
  ASSERT_TRUE(h.engine->stores.unattended_password->set(std::nullopt, "twelve-chars"));
  const auto record = *h.engine->stores.unattended_password->stored();
  msg::Features no_screen;
  no_screen.screen = false;

  h.engine->on_consent_request(request(true, no_screen));
  auto response = next<msg::ConsentResponse>();
  ASSERT_TRUE(response.accepted);
  EXPECT_TRUE(response.unattended);
  // The technician needs the stored salt to derive the same hash from the password, so the
  // response carries it.
  EXPECT_EQ(response.salt, record.salt);
  EXPECT_EQ(h.drain_events(),
            (std::vector<UiEvent>{UiEvent::Activity{"Ann is connecting with your unattended password"}}));
  const auto requested = audit("unattended.requested");
  ASSERT_EQ(requested.size(), 1u);
  // The request turned off only the screen, yet control and rdp are recorded as off too.
  EXPECT_FALSE(requested[0].find("features")->find("control")->boolean);
  EXPECT_FALSE(requested[0].find("features")->find("rdp")->boolean);

  // Five failures, a minute apart: the fifth locks unattended access and ends the request.
  auto wrong = vl_test::TechPeer(kSession.bytes, vl_test::TechPeer::Kind::Unattended, vl_test::Bytes(32, 7));
  vl_test::Bytes current = *response.agent_share;
  for (int i = 1; i <= 4; ++i) {
    h.engine->on_code_attempt(attempt_of(*wrong.attempt(current)));
    current = *next<msg::CodeVerdict>().next_share;
    // The clock moves only after each of the first four failures, so they fall at 0, 60, 120 and
    // 180 seconds and the fifth at 240.
    clock->advance(std::chrono::seconds(60));
  }
  h.engine->on_code_attempt(attempt_of(*wrong.attempt(current)));
  EXPECT_FALSE(next<msg::CodeVerdict>().next_share);
  EXPECT_EQ(next<msg::EndSession>().reason, msg::EndReason::LockedOut);
  h.drain_events();

  // Sends a new unattended request and consumes its answer, so that repeated calls leave no old
  // response in the queue.
  const auto refused = [&] {
    h.engine->on_consent_request(request(true));
    return !next<msg::ConsentResponse>().accepted;
  };
  EXPECT_TRUE(refused());
  EXPECT_EQ(audit("unattended.locked").size(), 1u);
  // Tests both sides of the 900-second lock: at 899 seconds after the fifth failure access is
  // still refused, and two seconds later, at 901, it is granted.
  clock->advance(std::chrono::seconds(899));
  EXPECT_TRUE(refused());

  // After the lock: the right password pairs.
  clock->advance(std::chrono::seconds(2));
  h.engine->on_consent_request(request(true));
  response = next<msg::ConsentResponse>();
  ASSERT_TRUE(response.accepted);
  // The stored hash itself is the shared secret of the exchange, so the test can play the right
  // technician without deriving it from the password.
  auto tech = vl_test::TechPeer(kSession.bytes, vl_test::TechPeer::Kind::Unattended, record.hash);
  h.engine->on_code_attempt(attempt_of(*tech.attempt(*response.agent_share)));
  const auto verdict = next<msg::CodeVerdict>();
  ASSERT_TRUE(verdict.ok);
  EXPECT_TRUE(tech.confirm(*verdict.confirm));
  // The guard's state is read under its mutex. A successful pairing must leave the failure count
  // at zero and no lock, so earlier mistakes do not count against later sessions.
  std::lock_guard lock(h.engine->stores.unattended_guard->mutex);
  EXPECT_EQ(h.engine->stores.unattended_guard->guard.failures, 0u);
  EXPECT_FALSE(h.engine->stores.unattended_guard->guard.locked_until);
}

}  // namespace
}  // namespace vl_agent::net
