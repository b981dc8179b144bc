/*
 * Drives the agent's window logic without a real window, network or clock. Events enter through
 * apply or the fake links, user actions are direct method calls, and results are read from the app
 * state, the commands queued on the links and the window commands recorded by the shell. Taking
 * from the links or shell empties the record, so each check sees what happened since the last
 * take. Some screen changes are only checked after end_frame. The password tests use a real store
 * and audit log in a scratch directory.
 */
#include "vl_agent/ui/app.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/hostile_branding.hpp"
#include "support/temp_dir.hpp"
#include "vl_agent/ui/fakes.hpp"
#include "vl_agent/ui/format.hpp"

namespace vl_agent::ui {
namespace {

using net::UiCmd;
using net::UiEvent;
using testing::FakeClock;
using testing::FakeLinks;
using testing::RecordingShell;
using vl_protocol::Uuid;
using vl_protocol::messages::Branding;
using vl_protocol::messages::EndReason;
using Calls = std::vector<std::string>;

const Uuid kSession = *Uuid::parse("6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b");
const Uuid kInvite = *Uuid::parse("0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3");

UiEvent consent_event() {
  return UiEvent::Consent{kSession, "Dana", "printer jams", {"view screen", "chat"}};
}

vl_protocol::dial::UntrustedCert cert(std::string fingerprint, std::string spki = {},
                                      std::vector<std::string> labels = {}) {
  vl_protocol::dial::UntrustedCert c;
  c.host = "hub.example";
  c.fingerprint = std::move(fingerprint);
  c.spki = std::move(spki);
  c.subject = "CN=hub.example";
  c.issuer = "CN=Private CA";
  c.labels = std::move(labels);
  return c;
}

class AppTest : public ::testing::Test {
 protected:
  AppTest() : app(links.ports(), shell, clock.clock(), "MACHINE-7", Branding::default_branding()) {}

  // Applies one event and returns the window commands it caused.
  Calls feed(UiEvent e) {
    // Discards commands left by earlier steps, so the returned list belongs to this event alone.
    shell.take();
    app.apply(e);
    return shell.take();
  }
  template <class T>
  bool on() const {
    return std::holds_alternative<T>(app.state().screen);
  }

  // The fakes are declared before the app because its constructor uses them, and members are built
  // in declaration order.
  FakeClock clock;
  FakeLinks links;
  RecordingShell shell;
  AgentApp app;
};

// Every event from the idle screen: the screen it leaves and the exact window commands.
TEST_F(AppTest, EachEventGivesItsScreenAndWindowCommandsInOrder) {
  struct Case {
    const char* name;
    UiEvent event;
    std::size_t screen;  // index in Screen
    Calls calls;
  };
  // Screen index 0 is idle, 1 consent, 2 code and 3 active. The expected calls are compared in
  // order, so a reordered resize or focus fails as well as a missing one.
  const Case cases[] = {
      {"connection", UiEvent::Connection{true, "Connected"}, 0, {}},
      {"consent", consent_event(), 1, {"size 460x300", "level top", "restore", "focus"}},
      {"code", UiEvent::Code{"12345", clock.utc}, 2, {}},
      {"started",
       UiEvent::Started{"Dana", false, true},
       3,
       {"size 560x130", "level top", "restore", "focus"}},
      {"ended", UiEvent::Ended{EndReason::TechEnded}, 0, {"size 460x300", "level normal"}},
      {"secure desktop", UiEvent::SecureDesktop{true}, 0, {}},
      {"activity", UiEvent::Activity{"Technician ran: ls"}, 0, {}},
      {"branding", UiEvent::Branding{Branding{"Other", "", "#000000", "#ffffff", {}, {}, {}}}, 0, {}},
      {"technician chat", UiEvent::Chat{false, "Dana", "hi"}, 0, {"size 560x380", "focus"}},
      {"own chat", UiEvent::Chat{true, "You", "hi"}, 0, {}},
      {"elevated", UiEvent::Elevated{true}, 0, {}},
      {"untrusted", UiEvent::Untrusted{"wss://hub.example", cert("AA:BB")}, 0, {"size 560x420", "focus"}},
      {"registered", UiEvent::Registered{"123456789", true, true, ""}, 0, {}},
      {"invite",
       UiEvent::EnrollInvite{kInvite, "Acme IT", "acme", "Lee", clock.utc},
       0,
       {"size 520x360", "restore", "focus"}},
      {"enrollment", UiEvent::Enrollment{true, true, "Acme IT", "Joined"}, 0, {}},
  };
  for (const auto& c : cases) {
    // A new app for each row keeps the starting point idle; with a shared one, an earlier event's
    // screen or open chat would change the later results.
    FakeClock fresh_clock;
    FakeLinks fresh_links;
    RecordingShell fresh_shell;
    AgentApp fresh(fresh_links.ports(), fresh_shell, fresh_clock.clock(), "M", Branding::default_branding());
    fresh.apply(c.event);
    EXPECT_EQ(fresh.state().screen.index(), c.screen) << c.name;
    EXPECT_EQ(fresh_shell.calls, c.calls) << c.name;
    // Applying an event sends nothing back to the engine; commands come from user actions and
    // timeouts.
    EXPECT_TRUE(fresh_links.sent.empty()) << c.name;
  }
}

TEST_F(AppTest, EventsApplyWhateverTheScreen) {
  feed(consent_event());
  // The code event replaces the consent screen directly, with no Ended in between and no answer to
  // the request.
  feed(UiEvent::Code{"54321", clock.utc});
  ASSERT_TRUE(on<screen::Code>());
  EXPECT_EQ(std::get<screen::Code>(app.state().screen).code, "54321");
  // Ended while idle still sets the text, the size and the level.
  feed(UiEvent::Ended{EndReason::Denied});
  // The Denied event has already made the screen idle, yet this second end repeats both window
  // commands and its text replaces the previous notice.
  EXPECT_EQ(feed(UiEvent::Ended{EndReason::Error}), (Calls{"size 460x300", "level normal"}));
  EXPECT_EQ(app.state().notice, "Session ended (Error)");
}

TEST(EndText, EveryReason) {
  // Reasons without a sentence of their own fall back to "Session ended" with the reason's name in
  // brackets, as the last two rows show.
  const std::pair<EndReason, const char*> cases[] = {
      {EndReason::UserEnded, "You ended the session"},
      {EndReason::TechEnded, "The technician ended the session"},
      {EndReason::AdminForced, "Session ended by administrator"},
      {EndReason::Denied, "Request denied"},
      {EndReason::Timeout, "Request expired (no answer)"},
      {EndReason::CodeExpired, "The code expired"},
      {EndReason::LockedOut, "Too many wrong codes - request blocked"},
      {EndReason::Error, "Session ended (Error)"},
      {EndReason::UnattendedUnavailable, "Session ended (UnattendedUnavailable)"},
  };
  for (const auto& [reason, text] : cases) EXPECT_EQ(end_text(reason), text);
}

TEST(Formatters, CodeAndMinutesSeconds) {
  // A one-digit code comes back unchanged, with no stray space.
  EXPECT_EQ(split_code("12345"), "12 345");
  EXPECT_EQ(split_code("7"), "7");
  // Minutes run past 59 with no hour field: 4500 s is 75 times 60, hence "75:00". Negative input
  // is held at zero, so an expired countdown does not show a minus sign.
  const std::pair<std::int64_t, const char*> times[] = {{245, "04:05"}, {4500, "75:00"},  {0, "00:00"},
                                                        {-5, "00:00"},  {6000, "100:00"}, {59, "00:59"}};
  for (const auto& [secs, text] : times) EXPECT_EQ(mm_ss(secs), text) << secs;
  EXPECT_EQ(chat_toggle_label(false, 0), "Chat");
  EXPECT_EQ(chat_toggle_label(false, 12), "Chat (12)");
  // The open chat's label ignores the count, even when it is not zero.
  EXPECT_EQ(chat_toggle_label(true, 12), "Hide chat");
}

TEST(Colours, BrandingOrBuiltIn) {
  Branding b = Branding::default_branding();
  // Hexadecimal 10, 20 and 30 are 16, 32 and 48. The accent is a colour name rather than a #
  // value, so the built-in accent is used.
  b.primary_color = "#102030";
  b.accent_color = "teal";
  EXPECT_EQ(primary_colour(b), (Colour{16, 32, 48}));
  EXPECT_EQ(accent_colour(b), (Colour{14, 165, 164}));
  // Seven digits are one too many; the value is refused whole and the built-in primary colour is
  // used, rather than its first six digits.
  b.primary_color = "#1234567";
  EXPECT_EQ(primary_colour(b), (Colour{30, 58, 138}));
}

TEST_F(AppTest, ConsentPromptTextAndCountdown) {
  feed(consent_event());
  const auto& c = std::get<screen::Consent>(app.state().screen);
  EXPECT_EQ(c.text, "printer jams\n\nAllows: view screen, chat");
  EXPECT_EQ(c.tech_name, "Dana");
  EXPECT_EQ(app.consent_seconds_left(), 60);
  // At 59.4 s of 60 there are 0.6 s left. The display already shows 0, but the request has not
  // timed out and no Deny is sent, so the shown number must not decide the timeout.
  clock.advance(std::chrono::milliseconds(59'400));
  EXPECT_EQ(app.consent_seconds_left(), 0) << "fractions are dropped";
  EXPECT_FALSE(app.consent_timeout());
  EXPECT_TRUE(links.sent.empty());
}

TEST_F(AppTest, ConsentDeniedExactlyOnceAfterLongGap) {
  // An old notice must disappear when a new request arrives.
  app.edit().notice = "old";
  feed(consent_event());
  EXPECT_FALSE(app.state().notice.has_value());
  app.accept();
  EXPECT_EQ(links.take(), std::vector<UiCmd>{UiCmd::Accept{kSession}});
  EXPECT_TRUE(on<screen::Consent>()) << "accept waits for the engine";
  // The pending accept does not stop the deadline. With no frame drawn for three hours, the first
  // timeout check still finds it expired.
  clock.advance(std::chrono::hours(3));  // window not drawn meanwhile
  shell.take();
  EXPECT_TRUE(app.consent_timeout());
  EXPECT_TRUE(app.consent_timeout()) << "still nothing to draw, but no second Deny";
  // The switch to idle is seen only after the frame ends. Until then consent_timeout keeps
  // returning true, and a flag of some kind must keep the second call from sending another Deny.
  app.end_frame();
  EXPECT_TRUE(on<screen::Idle>());
  EXPECT_EQ(shell.take(), Calls{"level normal"});
  EXPECT_FALSE(app.consent_timeout());
  EXPECT_EQ(links.take(), std::vector<UiCmd>{UiCmd::Deny{kSession}});
}

TEST_F(AppTest, DenyButtonReturnsToIdle) {
  feed(consent_event());
  app.deny();
  app.end_frame();
  EXPECT_TRUE(on<screen::Idle>());
  // The Deny carries the session id from the consent event, and it is the only command sent.
  EXPECT_EQ(links.take(), std::vector<UiCmd>{UiCmd::Deny{kSession}});
}

TEST_F(AppTest, CodeValidityCountsDownToZero) {
  auto expires = clock.utc;
  // 245 s is four minutes and five seconds. After 300 s the difference would be -55 s, which is
  // shown as "00:00".
  expires.seconds += 245;
  feed(UiEvent::Code{"12345", expires});
  EXPECT_EQ(mm_ss(app.code_seconds_left()), "04:05");
  clock.advance(std::chrono::seconds(300));
  EXPECT_EQ(mm_ss(app.code_seconds_left()), "00:00");
  app.disconnect();
  EXPECT_EQ(links.take(), std::vector<UiCmd>{UiCmd::Disconnect{}});
  // Neither the expired code nor the user's cancel changes the screen; only the Disconnect command
  // goes out.
  EXPECT_TRUE(on<screen::Code>()) << "Cancel waits for the engine's Ended";
}

TEST_F(AppTest, StartedResetsSessionStateAndNamesTheSession) {
  // Seeds help text, activity and an open chat, so the checks after Started prove a reset and not
  // just initial values.
  app.edit().help_sent = "Help requested";
  feed(UiEvent::Activity{"old"});
  feed(UiEvent::Chat{false, "Dana", "old"});
  feed(UiEvent::Started{"Dana", true, false});
  // This reference points into the current screen state, so a later event can change or replace
  // what it refers to. The second session is therefore fetched again as b.
  const auto& a = std::get<screen::Active>(app.state().screen);
  EXPECT_EQ(a.title, "Dana (unattended)");
  EXPECT_TRUE(a.view_only);
  EXPECT_FALSE(a.screen);
  EXPECT_FALSE(app.state().help_sent);
  EXPECT_TRUE(app.state().chat.empty());
  EXPECT_TRUE(app.state().activity.empty());
  EXPECT_FALSE(app.state().chat_open);

  feed(UiEvent::Started{"Dana", false, true});
  const auto& b = std::get<screen::Active>(app.state().screen);
  EXPECT_EQ(b.title, "Dana");
  EXPECT_FALSE(b.view_only);
  // Session time counts up from the latest Started: 75 minutes is 4500 s.
  clock.advance(std::chrono::minutes(75));
  EXPECT_EQ(mm_ss(app.session_seconds()), "75:00");
}

TEST_F(AppTest, ViewOnlyChangesSendTheNewValue) {
  feed(UiEvent::Started{"Dana", false, true});
  app.set_view_only(true);
  // Setting the value it already has sends nothing, so three calls give two commands.
  app.set_view_only(true);
  app.set_view_only(false);
  EXPECT_EQ(links.take(), (std::vector<UiCmd>{UiCmd::SetViewOnly{true}, UiCmd::SetViewOnly{false}}));
}

TEST_F(AppTest, ActivityKeepsNewestThreeAndChatTwoHundred) {
  // The fourth entry pushes out the oldest, "a", and the order stays oldest first.
  for (const char* t : {"a", "b", "c", "d"}) feed(UiEvent::Activity{t});
  EXPECT_EQ(std::vector<std::string>(app.state().activity.begin(), app.state().activity.end()),
            (std::vector<std::string>{"b", "c", "d"}));
  // One line more than the limit of 200, so "1" is dropped and "2" becomes the front.
  for (int i = 1; i <= 201; ++i) feed(UiEvent::Chat{true, "You", std::to_string(i)});
  ASSERT_EQ(app.state().chat.size(), 200U);
  EXPECT_EQ(app.state().chat.front().text, "2");
  EXPECT_EQ(app.state().chat.back().text, "201");
}

TEST_F(AppTest, OnlyTheTechniciansFirstLineOpensTheChat) {
  feed(UiEvent::Started{"Dana", false, true});
  // The user's own line is recorded but neither opens the chat nor touches the window.
  EXPECT_TRUE(feed(UiEvent::Chat{true, "You", "hello"}).empty());
  EXPECT_FALSE(app.state().chat_open);
  // The first line from the other side opens the chat and enlarges the window. The next one finds
  // it open and causes no commands, so focus is not taken again.
  EXPECT_EQ(feed(UiEvent::Chat{false, "Dana", "hi"}), (Calls{"size 560x380", "focus"}));
  EXPECT_TRUE(feed(UiEvent::Chat{false, "Dana", "again"}).empty());
  EXPECT_TRUE(app.state().chat_open);
  // Index 0 holds the user's "hello". The event has the own-line flag first, while ChatLine has it
  // last.
  EXPECT_EQ(app.state().chat[1], (ChatLine{"Dana", "hi", false}));
  // Closing during a session goes back to the 560x130 session size, not the idle size.
  app.toggle_chat();
  EXPECT_EQ(shell.take(), Calls{"size 560x130"});
  app.toggle_chat();
  EXPECT_EQ(shell.take(), Calls{"size 560x380"});
}

TEST_F(AppTest, ChatSendsOnlyTextWithContentAsTyped) {
  // Text of spaces only is refused and stays in the field. Text with content is sent with its
  // outer spaces, so trimming serves only the test for content.
  app.edit().chat_input = "   ";
  EXPECT_FALSE(app.send_chat());
  EXPECT_EQ(app.state().chat_input, "   ");
  app.edit().chat_input = "  on my way ";
  EXPECT_TRUE(app.send_chat());
  EXPECT_EQ(app.state().chat_input, "");
  EXPECT_EQ(links.take(), std::vector<UiCmd>{UiCmd::SendChat{"  on my way "}});
  EXPECT_TRUE(app.state().chat.empty()) << "own lines come back from the engine";
}

TEST_F(AppTest, ElevatedCounterNeverGoesBelowZeroAndEndedResetsIt) {
  // A stop without a matching start must leave the count at 0, as an unsigned value would
  // otherwise wrap to a huge number. Two starts and one stop then give 1.
  feed(UiEvent::Elevated{false});
  EXPECT_EQ(app.state().elevated_running, 0U);
  feed(UiEvent::Elevated{true});
  feed(UiEvent::Elevated{true});
  feed(UiEvent::Elevated{false});
  EXPECT_EQ(app.state().elevated_running, 1U);
  feed(UiEvent::SecureDesktop{true});
  // Ended clears the remaining count and the secure desktop flag together, so neither carries over
  // into another session.
  feed(UiEvent::Ended{EndReason::TechEnded});
  EXPECT_EQ(app.state().elevated_running, 0U);
  EXPECT_FALSE(app.state().secure_desktop);
}

TEST_F(AppTest, QuickRegistrationShowsGroupedSupportIdOtherwiseMachineId) {
  struct Case {
    UiEvent::Registered reg;
    std::string shown, copied;
    bool support, enroll;
    std::string managed;
  };
  // The rows share one app, so the last also proves that an earlier support id is cleared. There
  // the second flag is false, and the app shows the machine id and keeps enrollment off although
  // the event allows it. The grouping spaces are for display only; the copied id has none.
  const Case cases[] = {
      {{"123456789", true, true, ""}, "123 456 789", "123456789", true, true, ""},
      {{"123456789", true, false, "Acme"}, "123 456 789", "123456789", true, false, "Acme"},
      {{"123456789", false, true, ""}, "MACHINE-7", "MACHINE-7", false, false, ""},
  };
  for (const auto& c : cases) {
    feed(c.reg);
    EXPECT_EQ(app.shown_id(), c.shown);
    EXPECT_EQ(app.id_for_clipboard(), c.copied);
    EXPECT_EQ(app.state().support_id.has_value(), c.support);
    EXPECT_EQ(app.state().enroll_allowed, c.enroll);
    EXPECT_EQ(app.state().managed_by, c.managed);
  }
}

TEST(AppBranding, CachedBrandingIsShownCleaned) {
  FakeClock clock;
  FakeLinks links;
  RecordingShell shell;
  const auto b = vl_test::hostile_branding();
  // The uncleaned branding goes in through the constructor, so the cleaning must also cover this
  // path and not only branding events.
  AgentApp app(links.ports(), shell, clock.clock(), "M", b.sent);
  ASSERT_TRUE(app.take_branding());
  EXPECT_EQ(app.state().branding, b.shown);
  EXPECT_EQ(shell.take(), Calls{"title " + b.shown.product_name});
}

TEST_F(AppTest, BrandingAppliedOnceAndOnlyWhenChanged) {
  EXPECT_TRUE(app.take_branding()) << "the first frame applies the cached branding";
  EXPECT_EQ(shell.take(), Calls{"title Halvenmoor"});
  // Remembers the generation to tell a real change from a repeat. An equal branding must leave it
  // alone, and a different one must raise it.
  const auto generation = app.state().branding_generation;
  feed(UiEvent::Branding{Branding::default_branding()});
  EXPECT_FALSE(app.take_branding());
  EXPECT_EQ(app.state().branding_generation, generation) << "the logo is kept";
  Branding other = Branding::default_branding();
  other.product_name = "Acme Help";
  other.support_url = "https://help.example";
  feed(UiEvent::Branding{other});
  EXPECT_TRUE(app.take_branding());
  // The first call consumes the pending change, so the title is set once and not again on the
  // following frame.
  EXPECT_FALSE(app.take_branding());
  EXPECT_EQ(shell.take(), Calls{"title Acme Help"});
  EXPECT_GT(app.state().branding_generation, generation);
}

TEST_F(AppTest, UntrustedCertificateOfferedOncePerFingerprint) {
  // An empty command list means the certificate was not offered. A repeat of the pending AA is
  // ignored, while BB has another fingerprint and takes its place.
  EXPECT_FALSE(feed(UiEvent::Untrusted{"wss://a", cert("AA")}).empty());
  EXPECT_TRUE(feed(UiEvent::Untrusted{"wss://a", cert("AA")}).empty()) << "repeat of the pending one";
  EXPECT_FALSE(feed(UiEvent::Untrusted{"wss://b", cert("BB")}).empty());
  EXPECT_EQ(app.state().untrusted->server, "wss://b");
  app.answer_trust(false);
  EXPECT_EQ(app.state().dismissed_fingerprint, "BB");
  EXPECT_TRUE(feed(UiEvent::Untrusted{"wss://b", cert("BB")}).empty()) << "just refused";
  EXPECT_FALSE(app.state().untrusted);
  // Only one refused fingerprint is remembered. After BB is refused AA is offered again, and
  // refusing AA overwrites BB, so BB can return.
  EXPECT_FALSE(feed(UiEvent::Untrusted{"wss://a", cert("AA")}).empty());
  app.answer_trust(false);
  EXPECT_FALSE(feed(UiEvent::Untrusted{"wss://b", cert("BB")}).empty()) << "only the last refusal counts";
  // Refusing is a local matter and sends no command to the engine.
  EXPECT_TRUE(links.sent.empty());
}

TEST_F(AppTest, TrustSendsFingerprintThenPin) {
  struct Case {
    vl_protocol::dial::UntrustedCert c;
    std::vector<std::string> entries;
  };
  // An empty spki adds no entry, so the first certificate sends one string. With both present the
  // fingerprint comes first.
  const Case cases[] = {
      {cert("AA:01"), {"AA:01"}},
      {cert("AA:02", "spki:XYZ="), {"AA:02", "spki:XYZ="}},
  };
  for (const auto& c : cases) {
    feed(UiEvent::Untrusted{"wss://hub", c.c});
    app.answer_trust(true);
    EXPECT_EQ(links.take(), std::vector<UiCmd>{UiCmd::TrustCert{c.entries}});
    EXPECT_EQ(app.state().status, "Connecting...");
    EXPECT_FALSE(app.state().untrusted);
  }
}

TEST_F(AppTest, InvitationExpiresSilentlyOrIsAnswered) {
  auto expires = clock.utc;
  expires.seconds += 30;
  feed(UiEvent::EnrollInvite{kInvite, "Acme IT", "acme", "", expires});
  EXPECT_TRUE(app.invite_due());
  // One second past the 30-second life. The same invite_due call that reports false also removes
  // the invitation, and no answer is sent.
  clock.advance(std::chrono::seconds(31));
  EXPECT_FALSE(app.invite_due());
  EXPECT_FALSE(app.state().invite);
  EXPECT_TRUE(links.sent.empty());

  // The clock has moved on 31 s, so the expiry is computed afresh; the old value would already
  // have passed.
  expires = clock.utc;
  expires.seconds += 30;
  feed(UiEvent::EnrollInvite{kInvite, "Acme IT", "acme", "Lee", expires});
  app.toggle_password();  // some other size meanwhile
  shell.take();
  app.answer_invite(true);
  EXPECT_EQ(links.take(), (std::vector<UiCmd>{UiCmd::EnrollAnswer{kInvite, true}}));
  // Answering sets the standard 460x300 size even though the password section was toggled in
  // between.
  EXPECT_EQ(shell.take(), Calls{"size 460x300"});
  EXPECT_FALSE(app.state().invite);
}

TEST_F(AppTest, EnrollmentResults) {
  feed(UiEvent::Registered{"1", true, true, ""});
  app.toggle_enroll();
  // Trimmed, this is exactly 12 bytes, dashes included, so being offline is the only thing that
  // disables joining. The join command later carries the text untrimmed.
  app.edit().enroll_code = "  ABCD-EFGH-IJ ";
  EXPECT_FALSE(app.join_enabled()) << "offline";
  feed(UiEvent::Connection{true, "Connected"});
  EXPECT_TRUE(app.join_enabled());
  app.join();
  EXPECT_EQ(links.take(), std::vector<UiCmd>{UiCmd::EnrollCode{"  ABCD-EFGH-IJ "}});
  EXPECT_EQ(app.state().enroll_code, "");
  EXPECT_EQ(app.state().enroll_status, (StatusLine{true, "Checking the code..."}));

  // A failure goes to the status line while the code entry is open. Once the entry is closed, the
  // next failure goes to the notice, where it can still be seen.
  feed(UiEvent::Enrollment{false, false, "", "Invalid code"});
  EXPECT_EQ(app.state().enroll_status, (StatusLine{false, "Invalid code"}));
  EXPECT_FALSE(app.state().notice) << "the open entry shows it";
  app.toggle_enroll();
  EXPECT_FALSE(app.state().enroll_status.text);
  feed(UiEvent::Enrollment{false, false, "", "Expired code"});
  EXPECT_EQ(app.state().notice, "Expired code");

  app.toggle_enroll();
  // Success closes the entry, so its message goes to the notice as well.
  feed(UiEvent::Enrollment{true, true, "Acme IT", "This computer is now managed by Acme IT"});
  EXPECT_EQ(app.state().managed_by, "Acme IT");
  EXPECT_FALSE(app.state().enroll_open);
  EXPECT_EQ(app.state().notice, "This computer is now managed by Acme IT");
  // The second flag decides: when false, the manager's name is cleared although the event still
  // carries one.
  feed(UiEvent::Enrollment{true, false, "Acme IT", "No longer managed"});
  EXPECT_EQ(app.state().managed_by, "");
}

TEST(JoinRule, TwelveBytesAfterTrimmingWhileConnected) {
  struct Case {
    bool connected;
    const char* code;
    bool enabled;
  };
  // "ABCD-EFGH-IJ" is 4+1+4+1+2 = 12 bytes. The padded "ABCD-EFGH-I" is 15 bytes raw but 11
  // trimmed, so padding does not help it over the limit.
  const Case cases[] = {
      {true, "ABCD-EFGH-IJ", true},   {true, "ABCD-EFGH-I", false},     {true, "  ABCD-EFGH-I  ", false},
      {true, " ABCDEFGHIJKL ", true}, {false, "ABCD-EFGH-IJKL", false}, {true, "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(join_enabled(c.connected, c.code), c.enabled) << c.code;
}

TEST_F(AppTest, HelpRequestTextRules) {
  feed(UiEvent::Connection{true, "Connected"});
  // A blank request still goes out, with "Help requested" as its text, and the typed spaces stay
  // in the field.
  app.edit().help_text = "   ";
  app.request_help();
  EXPECT_EQ(app.state().help_text, "   ");
  EXPECT_EQ(app.state().help_sent, "Help requested");
  // Cancelling sends a RequestHelp with empty text, which is why blank input must not be sent as
  // an empty string.
  app.cancel_help();
  EXPECT_FALSE(app.state().help_sent);
  app.edit().help_text = "  printer ";
  app.request_help();
  EXPECT_EQ(app.state().help_text, "");
  EXPECT_EQ(links.take(), (std::vector<UiCmd>{UiCmd::RequestHelp{"Help requested"}, UiCmd::RequestHelp{""},
                                              UiCmd::RequestHelp{"  printer "}}));
  feed(UiEvent::Connection{false, "Disconnected from server"});
  EXPECT_FALSE(app.help_enabled());
  // Calling it directly while offline must also send nothing, so the rule does not rest on a
  // disabled button.
  app.request_help();
  EXPECT_TRUE(links.sent.empty());
}

TEST_F(AppTest, ClosingSendsDisconnectOnlyOutsideIdle) {
  app.close_requested();
  EXPECT_TRUE(links.take().empty());
  const UiEvent screens[] = {consent_event(), UiEvent::Code{"12345", clock.utc},
                             UiEvent::Started{"D", false, true}};
  // Each event replaces the screen of the one before, so closing is tried from consent, code and
  // active in turn.
  for (const auto& e : screens) {
    feed(e);
    app.close_requested();
    EXPECT_EQ(links.take(), std::vector<UiCmd>{UiCmd::Disconnect{}});
  }
}

TEST_F(AppTest, UpdateNoticesLastWinsAndLaterDropsTheOffer) {
  // Both notices wait for one intake, and the later one wins. A notice without an offer then
  // withdraws the current one.
  links.notices.push_back(UpdateNotice{UpdateOffer{"1.2.0", std::filesystem::path("/tmp/a.zip"), ""}});
  links.notices.push_back(UpdateNotice{UpdateOffer{"1.3.0", std::filesystem::path("/tmp/b.zip"), ""}});
  app.intake();
  EXPECT_EQ(app.state().update.offer->version, "1.3.0");
  links.notices.push_back(UpdateNotice{});
  app.intake();
  EXPECT_FALSE(app.state().update.offer);

  links.notices.push_back(UpdateNotice{UpdateOffer{"1.3.0", std::nullopt, ""}});
  app.intake();
  // Drops the window commands caused by taking in the offer, so the check below sees only those of
  // later and end_frame.
  shell.take();
  app.later();
  app.end_frame();
  EXPECT_FALSE(app.state().update.offer);
  EXPECT_EQ(shell.take(), Calls{"level normal"});
  app.check_for_updates();
  EXPECT_EQ(links.update_checks, 1);
}

TEST_F(AppTest, EventsDrainInArrivalOrderEachFrame) {
  // The order matters: the code must be applied after the consent, or the consent screen would be
  // left showing. The connection event changes no screen.
  links.events.push_back(consent_event());
  links.events.push_back(UiEvent::Code{"11111", clock.utc});
  links.events.push_back(UiEvent::Connection{true, "Connected"});
  app.intake();
  EXPECT_TRUE(links.events.empty());
  EXPECT_TRUE(on<screen::Code>());
  EXPECT_TRUE(app.state().connected);
}

TEST(InstallUpdate, FailureShowsNoticeAndWithdrawsTheOffer) {
  FakeClock clock;
  FakeLinks links;
  RecordingShell shell;
  std::vector<UpdateOffer> calls;
  Ports ports = links.ports();
  // The port is replaced before the ports are moved into the app. It records its argument and
  // fails, so no real installation runs.
  ports.install = [&](const UpdateOffer& offer) -> vl_protocol::Result<void> {
    calls.push_back(offer);
    return vl_protocol::err("the package holds no agent");
  };
  AgentApp app(std::move(ports), shell, clock.clock(), "M", Branding::default_branding());
  app.edit().update = UpdateNotice{UpdateOffer{"2.0.0", std::nullopt, ""}};
  app.install_update();
  EXPECT_TRUE(calls.empty()) << "no package, nothing to install";
  const UpdateOffer offer{"2.0.0", std::filesystem::path("/tmp/pkg.zip"), "ab12"};
  app.edit().update = UpdateNotice{offer};
  app.install_update();
  EXPECT_EQ(calls, std::vector<UpdateOffer>{offer});
  // The port's error is shown behind the prefix "update failed: ", and the offer is withdrawn
  // after the failure.
  EXPECT_EQ(app.state().notice, "update failed: the package holds no agent");
  EXPECT_FALSE(app.state().update.offer);
}

TEST(InstallUpdate, UnreadablePackageComesBackAsASentence) {
  vl_test::TempDir dir;
  // The package path names a file that does not exist, so the call returns an error. An offer with
  // no path at all must fail too.
  const auto result = install_and_exit(UpdateOffer{"2.0.0", dir / "missing.zip", std::string(64, 'a')});
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().empty());
  EXPECT_FALSE(install_and_exit(UpdateOffer{"2.0.0", std::nullopt, ""}));
}

// The command-password section works on the real store and audit log in a scratch directory.
class PasswordTest : public ::testing::Test {
 protected:
  PasswordTest() {
    Ports ports = links.ports();
    ports.cmdpass = std::make_shared<cmdpass::CommandPassword>(dir / "cmdpass.json", 8, 1000);
    // This fixed time decides the day in the log's file name, which audit_events opens by a
    // literal name. The two must be changed together.
    ports.audit.emplace(dir.path(), [] { return vl_protocol::time::Timestamp{1797422400, 0}; });
    // Keeps a second handle on the store, because the ports are moved into the app on the next
    // line and the tests need to verify passwords independently.
    store = ports.cmdpass;
    app.emplace(std::move(ports), shell, clock.clock(), "M", Branding::default_branding());
  }
  std::vector<std::string> audit_events() const {
    std::vector<std::string> events;
    // If no log was written the stream fails to open and the result is empty, which is what the
    // mismatch test relies on.
    std::ifstream in(dir / "audit-20261216.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto at = line.find("\"event\":\"");
      if (at != std::string::npos) {
        // Skips the 9 characters of `"event":"` to reach the name, which runs up to the next
        // quote.
        at += 9;
        events.push_back(line.substr(at, line.find('"', at) - at));
        // Requires the record's data to be empty, so neither the password nor details about it end
        // up in the log.
        EXPECT_NE(line.find("\"data\":{}"), std::string::npos) << line;
      }
    }
    return events;
  }
  void fill(const char* current, const char* fresh, const char* repeat) {
    app->edit().current_password = current;
    app->edit().new_password = fresh;
    app->edit().repeat_password = repeat;
  }
  void expect_fields_empty() {
    EXPECT_EQ(app->state().current_password, "");
    EXPECT_EQ(app->state().new_password, "");
    EXPECT_EQ(app->state().repeat_password, "");
  }

  vl_test::TempDir dir;
  FakeClock clock;
  FakeLinks links;
  RecordingShell shell;
  std::shared_ptr<const cmdpass::CommandPassword> store;
  // Optional because the app can only be built once the constructor body has prepared the ports.
  // Being last, it is destroyed before the shell and clock it was given.
  std::optional<AgentApp> app;
};

TEST_F(PasswordTest, MismatchTouchesNothing) {
  // Both new values are long enough, so the mismatch is the only reason to refuse. The fields are
  // cleared even though nothing was saved.
  fill("", "secret-one", "secret-two");
  app->save_password();
  EXPECT_EQ(app->state().password_message, (StatusLine{false, "Passwords do not match"}));
  expect_fields_empty();
  EXPECT_FALSE(store->is_set());
  EXPECT_TRUE(audit_events().empty());
}

TEST_F(PasswordTest, SaveChangeAndRemoveWithMessagesAndAuditRecords) {
  EXPECT_FALSE(app->password_set());
  fill("", "short", "short");
  app->save_password();
  EXPECT_EQ(app->state().password_message, (StatusLine{false, "Use at least 8 characters"}));
  expect_fields_empty();

  // With no password set, the current-password field is not checked and any text in it is
  // accepted.
  fill("ignored when none is set", "first-secret", "first-secret");
  app->save_password();
  EXPECT_EQ(app->state().password_message, (StatusLine{true, "Command password saved"}));
  EXPECT_TRUE(app->password_set());
  EXPECT_TRUE(store->verify("first-secret"));

  // Once a password exists, the current one must match. The old password still verifying
  // afterwards shows that the refusal did not touch the store.
  fill("wrong-current", "second-secret", "second-secret");
  app->save_password();
  EXPECT_EQ(app->state().password_message, (StatusLine{false, "Current password is wrong"}));
  expect_fields_empty();
  EXPECT_TRUE(store->verify("first-secret"));

  app->edit().current_password = "wrong-current";
  app->remove_password();
  EXPECT_EQ(app->state().password_message, (StatusLine{false, "Current password is wrong"}));
  EXPECT_EQ(app->state().current_password, "");
  EXPECT_TRUE(app->password_set());

  app->edit().current_password = "first-secret";
  app->remove_password();
  EXPECT_EQ(app->state().password_message, (StatusLine{true, "Removed - remote commands are disabled"}));
  EXPECT_FALSE(app->password_set());
  // Five attempts were made, but only the successful save and the successful removal are recorded.
  EXPECT_EQ(audit_events(), (std::vector<std::string>{"command_password.set", "command_password.removed"}));
}

TEST_F(PasswordTest, SectionSizesTheWindow) {
  app->toggle_password();
  EXPECT_TRUE(app->state().password_open);
  app->password_section_frame();
  // Opening the section and drawing one frame gives a single resize between them, not two.
  EXPECT_EQ(shell.take(), Calls{"size 460x420"});
  app->edit().password_message = StatusLine{true, "Command password saved"};
  app->toggle_password();
  EXPECT_EQ(shell.take(), Calls{"size 460x300"});
  EXPECT_FALSE(app->state().password_message.text);
  // With the section closed, its frame call must not resize the window again.
  app->password_section_frame();
  EXPECT_TRUE(shell.take().empty());
}

}  // namespace
}  // namespace vl_agent::ui
