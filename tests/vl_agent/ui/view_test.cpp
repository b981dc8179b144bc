/*
 * Drives the agent window's view and its state together without a display, then checks the drawn
 * labels, the commands sent and the requests made to the window shell. Tests queue network events,
 * and the next frame takes them in and draws; until then they change nothing, so a test draws
 * before it looks. The trace of that frame gives the labels and positions used for checks and
 * clicks. Time stands still unless a test moves the clock. A separate layout test sets up whole
 * scenes and measures their widgets against the size the window asked for.
 */
#include "vl_agent/ui/view.hpp"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include "support/temp_dir.hpp"
#include "vl_agent/ui/fakes.hpp"
#include "vl_agent/ui/headless.hpp"

namespace vl_agent::ui {
namespace {

using net::UiCmd;
using net::UiEvent;
using testing::FakeClock;
using testing::FakeLinks;
using testing::Headless;
using testing::RecordingShell;
using vl_protocol::Uuid;
using vl_protocol::messages::Branding;

// The parse result is dereferenced unchecked, so the literal must remain a valid UUID.
const Uuid kSession = *Uuid::parse("6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b");

// Compares whole labels: "Chat" does not match "Chat (12)", and a button traced with a "##" suffix
// must be named with it.
bool has(const std::vector<std::string>& labels, std::string_view label) {
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

// Whether the dialog's title bar (what its title is traced as) spans the window's top edge,
// so that the dialog covers the view behind it.
bool covers(const TracedItem* title, float window_width) {
  // Exact float comparison works because the dialog is expected to sit at the origin and take the
  // very width the test gave the display.
  return title != nullptr && title->x == 0.0F && title->y == 0.0F && title->w == window_width;
}

class ViewTest : public ::testing::Test {
 protected:
  // Members are built in the order they are declared, not the order written here. ports() already
  // needs links and dir, and the view needs ui's fonts and the live ImGui context, so app and view
  // must stay declared last. Being last also means they are destroyed first, before the context
  // goes away.
  ViewTest()
      : app(ports(), shell, clock.clock(), "MACHINE-7", Branding::default_branding()),
        view(ui.fonts, ui.hooks(), Trace::in_memory()) {}

  Ports ports() {
    Ports p = links.ports();
    // The store's file lies in this test's own temporary directory, so each test starts with no
    // command password and cannot see one saved by another.
    p.cmdpass = std::make_shared<cmdpass::CommandPassword>(dir / "cmdpass.json", 8, 1000);
    return p;
  }
  std::vector<std::string> draw() {
    // One frame takes in all the events queued so far, so a test can queue several and draw once.
    ui.frame(view, app);
    return Headless::labels(view);
  }
  void event(UiEvent e) { links.events.push_back(std::move(e)); }
  // Draws five frames: one to settle the layout, then hover, press, release and a last one that
  // shows the result. A disabled button still counts as clicked, since true means just that the
  // item was drawn; whether it acted shows in the sent commands.
  bool click(std::string_view label) { return ui.click(view, app, label); }
  // Null when the last frame drew no such label. Look the item up again after further frames, as
  // its place and enabled state may have changed.
  const TracedItem* item(std::string_view label) { return view.trace().find(label); }

  vl_test::TempDir dir;
  FakeClock clock;
  FakeLinks links;
  RecordingShell shell;
  Headless ui;
  AgentApp app;
  View view;
};

// Starts without any event, so the window falls back to the computer ID, and then registers to see
// the support ID take its place.
TEST_F(ViewTest, IdleScreenWithComputerIdAndCopy) {
  const auto labels = draw();
  EXPECT_TRUE(has(labels, "Halvenmoor"));
  EXPECT_TRUE(has(labels, "Remote support"));
  EXPECT_TRUE(has(labels, "Offline"));
  EXPECT_TRUE(has(labels, "Starting..."));
  EXPECT_TRUE(has(labels, "Your computer ID:"));
  EXPECT_TRUE(has(labels, "MACHINE-7"));
  EXPECT_FALSE(has(labels, "Give this ID to your support contact. It changes when you restart the app."));
  EXPECT_TRUE(has(labels, "disabled (no command password set)"));
  EXPECT_TRUE(has(labels, "Set password..."));
  EXPECT_TRUE(has(labels, "Check for updates"));
  EXPECT_FALSE(has(labels, "Managed by your IT partner:"));
  EXPECT_EQ(ui.logo_sizes, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{64, 64}}))
      << "built-in logo";
  EXPECT_FALSE(item("Request help")->enabled) << "offline";
  EXPECT_EQ(shell.calls.front(), "title Halvenmoor");

  event(UiEvent::Registered{"123456789", true, true, ""});
  draw();
  ASSERT_TRUE(click("Copy"));
  // The clipboard gets the bare digits, while the screen shows the same ID in groups of three,
  // "123 456 789".
  EXPECT_EQ(ui.clipboard, std::vector<std::string>{"123456789"});
  const auto after = Headless::labels(view);
  EXPECT_TRUE(has(after, "Your support ID:"));
  EXPECT_TRUE(has(after, "123 456 789"));
  EXPECT_TRUE(has(after, "Managed by your IT partner:"));
}

// Registration alone does not count as being online: without a Connection event the buttons are
// drawn but must stay inert.
TEST_F(ViewTest, DisabledButtonsSendNothing) {
  event(UiEvent::Registered{"123456789", true, true, ""});
  draw();
  ASSERT_TRUE(click("Request help"));
  ASSERT_TRUE(click("Enter invitation code..."));
  ASSERT_TRUE(click("##enroll"));
  ui.type(view, app, "ABCD-EFGH-IJKL");
  EXPECT_FALSE(item("Join")->enabled) << "offline";
  ASSERT_TRUE(click("Join"));
  // Covers both disabled clicks above, "Request help" and "Join". The invitation code button does
  // work offline, as it just opens the code field.
  EXPECT_TRUE(links.sent.empty());

  // The typed code has to survive the change to online, because Join is clicked next without
  // typing it again.
  event(UiEvent::Connection{true, "Connected"});
  draw();
  EXPECT_TRUE(item("Join")->enabled);
  ASSERT_TRUE(click("Join"));
  EXPECT_EQ(links.take(), std::vector<UiCmd>{UiCmd::EnrollCode{"ABCD-EFGH-IJKL"}});
  EXPECT_TRUE(has(Headless::labels(view), "Checking the code..."));
}

TEST_F(ViewTest, HelpRequestRow) {
  event(UiEvent::Connection{true, "Connected"});
  draw();
  ASSERT_TRUE(click("##help"));
  ui.type(view, app, "no sound");
  ASSERT_TRUE(click("Request help"));
  EXPECT_EQ(links.take(), std::vector<UiCmd>{UiCmd::RequestHelp{"no sound"}});
  EXPECT_TRUE(has(Headless::labels(view), "Help requested: no sound"));
  ASSERT_TRUE(click("Cancel##help"));
  // Withdrawing a request uses the same command as making one, with an empty text.
  EXPECT_EQ(links.take(), std::vector<UiCmd>{UiCmd::RequestHelp{""}});
  EXPECT_TRUE(has(Headless::labels(view), "Request help"));
}

TEST_F(ViewTest, OutsideTextIsDrawnVerbatimNeverAsFormat) {
  // Mixes printf conversions with brace-style fields. If any of it were used as a format string,
  // "%s" and "%n" would reach for arguments that do not exist and "%%" would shrink to "%"; drawn
  // as plain text, it comes out unchanged.
  const std::string hostile = "%s%s%s%n %d %% {} {:>99999}";
  Branding b = Branding::default_branding();
  b.product_name = hostile;
  b.company_name = hostile;
  b.support_text = hostile;
  event(UiEvent::Branding{b});
  event(UiEvent::Consent{kSession, hostile, hostile, {hostile}});
  const auto labels = draw();
  EXPECT_TRUE(has(labels, hostile + " wants to view and control this computer."));
  EXPECT_TRUE(has(labels, "Reason: " + hostile + "\n\nAllows: " + hostile));

  event(UiEvent::Started{hostile, false, true});
  event(UiEvent::Chat{false, hostile, hostile});
  event(UiEvent::Activity{hostile});
  const auto session = draw();
  EXPECT_TRUE(has(session, hostile + ":"));
  // The sender's name does not add to the count, because it is traced with a colon after it and
  // the comparison takes whole labels.
  EXPECT_EQ(std::count(session.begin(), session.end(), hostile), 2) << "chat text and activity line";

  // Ending the session leads back to the idle screen, where the product and company names set by
  // the branding event are still in force.
  event(UiEvent::Ended{vl_protocol::messages::EndReason::TechEnded});
  const auto idle = draw();
  EXPECT_TRUE(has(idle, hostile));
  EXPECT_TRUE(has(idle, "Remote support by " + hostile));
}

TEST_F(ViewTest, SupportLinkOpensOnlyWebAddresses) {
  struct Case {
    const char* url;
    bool opens;
  };
  const Case cases[] = {{"https://help.example/start", true},
                        {"HTTP://help.example", true},
                        {"file:///etc/passwd", false},
                        {"javascript:alert(1)", false},
                        {"--help", false}};
  for (const auto& c : cases) {
    Branding b = Branding::default_branding();
    b.support_url = c.url;
    event(UiEvent::Branding{b});
    draw();
    // The recording hook accepts any address, so a refused one has to be stopped by the view
    // before the hook is called. Clearing the list first makes the count belong to this row alone.
    ui.opened.clear();
    ASSERT_TRUE(click(c.url)) << c.url << " is shown as text either way";
    EXPECT_EQ(ui.opened.size(), c.opens ? 1U : 0U) << c.url;
  }
}

TEST_F(ViewTest, ConsentAcceptDenyAndCountdown) {
  event(UiEvent::Consent{kSession, "Dana", "printer", {"view screen"}});
  const auto labels = draw();
  EXPECT_TRUE(has(labels, "Remote support request"));
  EXPECT_TRUE(has(labels, "Automatically denied in 60 s"));
  ASSERT_TRUE(click("Accept"));
  EXPECT_EQ(links.take(), std::vector<UiCmd>{UiCmd::Accept{kSession}});
  // 60 s less 30.5 s leaves 29.5 s, shown rounded down as 29. The request is still on screen after
  // Accept, because the click sends the command without closing the dialog.
  clock.advance(std::chrono::milliseconds(30'500));
  EXPECT_TRUE(has(draw(), "Automatically denied in 29 s"));
  // Now 630.5 s have passed, far beyond the limit. The next frame sends the denial and draws no
  // dialog, and the frame after it shows the idle screen without sending a second denial.
  clock.advance(std::chrono::minutes(10));
  const auto after = draw();
  EXPECT_EQ(links.take(), std::vector<UiCmd>{UiCmd::Deny{kSession}});
  EXPECT_FALSE(has(after, "Remote support request")) << "nothing more is drawn in the denying frame";
  EXPECT_TRUE(has(draw(), "Your computer ID:"));
  EXPECT_TRUE(links.sent.empty());
}

TEST_F(ViewTest, CodeScreenSplitsTheCode) {
  auto expires = clock.utc;
  // 245 s is 4 minutes and 5 seconds, hence "04:05" below. The expiry is a wall-clock time, so it
  // is built from the fake utc value and not from the steady one.
  expires.seconds += 245;
  event(UiEvent::Code{"12345", expires});
  const auto labels = draw();
  EXPECT_TRUE(has(labels, "Give this code to the technician"));
  EXPECT_TRUE(has(labels, "12 345"));
  EXPECT_TRUE(has(labels, "Valid for 04:05 - single use"));
  // While a code is shown, cancelling sends the same Disconnect command as leaving a session.
  ASSERT_TRUE(click("Cancel##code"));
  EXPECT_EQ(links.take(), std::vector<UiCmd>{UiCmd::Disconnect{}});
}

TEST_F(ViewTest, SessionBannerWithAndWithoutScreen) {
  ui.size(560, 130);
  // The last flag tells whether the screen is shared. With false the banner changes its wording
  // and there is no "View only" button; the second Started event below turns it on, along with the
  // unattended flag.
  event(UiEvent::Started{"Dana", false, false});
  auto labels = draw();
  EXPECT_TRUE(has(labels, "REMOTE FILES & COMMANDS SESSION - screen not shared"));
  EXPECT_FALSE(has(labels, "View only"));
  EXPECT_TRUE(has(labels, "Dana - 00:00"));

  event(UiEvent::Started{"Dana", true, true});
  event(UiEvent::SecureDesktop{true});
  event(UiEvent::Elevated{true});
  labels = draw();
  EXPECT_TRUE(has(labels, "REMOTE SESSION ACTIVE"));
  EXPECT_TRUE(has(labels, "Dana (unattended) - 00:00"));
  EXPECT_TRUE(has(labels, "A secure desktop (UAC / lock screen) is active - only you can act on it."));
  EXPECT_TRUE(has(labels, "Administrator command running... (as SYSTEM, started by the technician)"));
  const TracedItem* disconnect = item("Disconnect");
  const TracedItem* view_only = item("View only");
  ASSERT_TRUE(disconnect && view_only);
  EXPECT_LT(view_only->x, disconnect->x);
  // The window is 560 wide, so the button's right edge has to lie beyond 530. The positions are
  // compared before the clicks, which draw new frames.
  EXPECT_GT(disconnect->x + disconnect->w, 560 - 30) << "at the right end of the row";
  ASSERT_TRUE(click("View only"));
  ASSERT_TRUE(click("Disconnect"));
  EXPECT_EQ(links.take(), (std::vector<UiCmd>{UiCmd::SetViewOnly{true}, UiCmd::Disconnect{}}));
}

TEST_F(ViewTest, ChatToggleCountAndEnterToSend) {
  ui.size(560, 380);
  event(UiEvent::Started{"Dana", false, true});
  // Lines from this side do not open the chat; they raise the number on the toggle. A line from
  // the technician does open it, as the next test relies on.
  for (int i = 0; i < 12; ++i) event(UiEvent::Chat{true, "You", "line"});
  EXPECT_TRUE(has(draw(), "Chat (12)"));
  ASSERT_TRUE(click("Chat (12)"));
  ASSERT_TRUE(click("##chat"));
  // A text of nothing but spaces is not sent, and it stays in the field instead of being cleared.
  ui.type(view, app, "   ");
  ui.enter(view, app);
  EXPECT_TRUE(links.sent.empty());
  EXPECT_EQ(app.state().chat_input, "   ");
  // The click lands in the middle of the field, to the right of the three spaces, so typing goes
  // on at the end. The text is then sent with its leading spaces, "   ok".
  ASSERT_TRUE(click("##chat"));
  ui.type(view, app, "ok");
  ui.enter(view, app);
  EXPECT_EQ(links.take(), std::vector<UiCmd>{UiCmd::SendChat{"   ok"}});
  EXPECT_EQ(app.state().chat_input, "");
  // The field has the focus back: typing goes on without a click.
  draw();
  ui.type(view, app, "x");
  EXPECT_EQ(app.state().chat_input, "x");
  ASSERT_TRUE(click("Send"));
  EXPECT_EQ(links.take(), std::vector<UiCmd>{UiCmd::SendChat{"x"}});
  EXPECT_TRUE(has(Headless::labels(view), "Hide chat"));
}

TEST_F(ViewTest, ChatFollowsNewLinesPastTheKeptCount) {
  ui.size(560, 380);
  event(UiEvent::Started{"Dana", false, true});
  event(UiEvent::Chat{false, "Dana", "hello"});  // opens the chat
  // Starts at 1 because "hello" is already the first line, which fills the chat to exactly
  // kMaxChat lines.
  for (std::size_t i = 1; i < kMaxChat; ++i) event(UiEvent::Chat{true, "You", "l" + std::to_string(i)});
  for (int i = 0; i < 3; ++i) draw();
  // A line of several rows replaces a line of one: the kept count stays at its cap.
  std::string wide = "last";
  // "last" plus 80 times " word" makes 404 characters, far more than one row holds at this width.
  // Since the line count stays the same when it arrives, scrolling that watched the count alone
  // would miss it.
  for (int i = 0; i < 80; ++i) wide += " word";
  event(UiEvent::Chat{false, "Dana", wide});
  for (int i = 0; i < 3; ++i) draw();
  ASSERT_EQ(app.state().chat.size(), kMaxChat);
  const TracedItem* line = item(wide);
  const TracedItem* field = item("##chat");
  ASSERT_TRUE(line && field);
  EXPECT_GT(line->h, 40.0F) << "the line wraps";
  // The trace gives the line's full height, so its bottom edge must lie above the input field for
  // the whole text to be visible.
  EXPECT_LE(line->y + line->h, field->y) << "the newest line is shown whole above the input row";
}

TEST_F(ViewTest, TrustDialogContentAndAnswer) {
  vl_protocol::dial::UntrustedCert c;
  c.fingerprint = "AA:BB:CC:DD:EE:FF:00:11";
  c.spki = "spki:abc=";
  c.subject = "CN=hub.example";
  c.issuer = "CN=Private CA";
  event(UiEvent::Untrusted{"wss://hub.example", c});
  ui.size(560, 420);
  auto labels = draw();
  EXPECT_TRUE(has(labels, "Trust this server's certificate?"));
  EXPECT_TRUE(covers(item("Trust this server's certificate?"), 560));
  EXPECT_TRUE(has(labels, "The server's certificate is not signed by a known authority."));
  // The fingerprint is shown with a wider gap after the fourth pair, which makes it easier to
  // compare by eye.
  EXPECT_TRUE(has(labels, "AA:BB:CC:DD  EE:FF:00:11"));
  EXPECT_FALSE(has(labels, "Trusted before"));
  EXPECT_TRUE(
      has(labels,
          "Compare this with the fingerprint your administrator gave you (Admin \u2192 Server address)."));
  // Cancelling drops the pending certificate from the state and sends nothing to the network side.
  ASSERT_TRUE(click("Cancel##trust"));
  EXPECT_TRUE(links.sent.empty());
  EXPECT_FALSE(app.state().untrusted);

  c.fingerprint = "11:22";
  // An earlier fingerprint in labels turns the question into a warning about a changed certificate
  // and adds the "Trusted before" row.
  c.labels = {"AA:BB:CC:DD:EE:FF:00:11"};
  event(UiEvent::Untrusted{"wss://hub.example", c});
  labels = draw();
  EXPECT_TRUE(has(labels, "The server certificate changed"));
  EXPECT_TRUE(has(labels, "The server certificate changed since you trusted it."));
  EXPECT_TRUE(has(labels, "Trusted before"));
  ASSERT_TRUE(click("Trust & connect"));
  // The answer carries the fingerprint and key of the new certificate, not those trusted earlier.
  EXPECT_EQ(links.take(), (std::vector<UiCmd>{UiCmd::TrustCert{{"11:22", "spki:abc="}}}));
}

TEST_F(ViewTest, InvitationDialog) {
  auto expires = clock.utc;
  expires.seconds += 600;
  const Uuid invite = *Uuid::parse("0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3");
  event(UiEvent::EnrollInvite{invite, "Acme IT", "acme", "", expires});
  ui.size(520, 360);
  auto labels = draw();
  EXPECT_TRUE(has(labels, "Acme IT has invited you to manage this computer."));
  EXPECT_TRUE(covers(item("Invitation to manage this computer"), 520));
  EXPECT_FALSE(std::any_of(labels.begin(), labels.end(),
                           [](const std::string& l) { return l.starts_with("Sent by"); }));
  // The same invitation arrives again, now with a sender. The dialog takes over the new details,
  // and the "Sent by" row appears because the name is no longer empty.
  event(UiEvent::EnrollInvite{invite, "Acme IT", "acme", "Lee", expires});
  EXPECT_TRUE(has(draw(), "Sent by Lee."));
  ASSERT_TRUE(click("Decline"));
  EXPECT_EQ(links.take(), (std::vector<UiCmd>{UiCmd::EnrollAnswer{invite, false}}));
  EXPECT_FALSE(has(Headless::labels(view), "Invitation to manage this computer"));
}

TEST_F(ViewTest, PasswordSectionOpensWithoutRemoveWhenNothingIsStored) {
  draw();
  ASSERT_TRUE(click("Set password..."));
  // The shell just records size requests, so the test has to enlarge the display itself to match
  // the 460x420 that opening the section asks for.
  ui.size(460, 420);
  auto labels = draw();
  EXPECT_FALSE(has(labels, "Current password"));
  EXPECT_FALSE(has(labels, "Remove (disable commands)"));
  EXPECT_TRUE(std::find(shell.calls.begin(), shell.calls.end(), "size 460x420") != shell.calls.end());
  ASSERT_TRUE(click("##new"));
  ui.type(view, app, "good-secret");
  ASSERT_TRUE(click("##repeat"));
  ui.type(view, app, "good-secret");
  ASSERT_TRUE(click("Save"));
  labels = Headless::labels(view);
  // The section stays open after saving. With a password now stored, the current password field
  // and the remove button appear at once.
  EXPECT_TRUE(has(labels, "Command password saved"));
  EXPECT_TRUE(has(labels, "protected by your command password"));
  EXPECT_TRUE(has(labels, "Current password"));
  EXPECT_TRUE(has(labels, "Remove (disable commands)"));
  // Emptied so that the last call checked below can come from nothing but closing the section,
  // which returns the window to 460x300.
  shell.calls.clear();
  ASSERT_TRUE(click("Close##password"));
  EXPECT_EQ(shell.calls.back(), "size 460x300");
}

TEST_F(ViewTest, UpdateOfferWithoutPackageShowsOnlyLater) {
  // The offer has no package path, so there is nothing to install and just the version and "Later"
  // are shown.
  links.notices.push_back(UpdateNotice{UpdateOffer{"1.4.0", std::nullopt, ""}});
  auto labels = draw();
  EXPECT_TRUE(has(labels, "Update 1.4.0 is available (signature verified)."));
  EXPECT_FALSE(has(labels, "Install now"));
  ASSERT_TRUE(click("Later"));
  EXPECT_TRUE(has(Headless::labels(view), "Check for updates"));
  ASSERT_TRUE(click("Check for updates"));
  EXPECT_EQ(links.update_checks, 1);
}

TEST_F(ViewTest, CloseDuringSessionSendsOneDisconnect) {
  draw();
  // Closing the window while idle sends no command; only with a session running does it have to
  // tell the other side.
  ui.frame(view, app, true);
  EXPECT_TRUE(links.sent.empty());
  event(UiEvent::Started{"Dana", false, true});
  draw();
  ui.frame(view, app, true);
  EXPECT_EQ(links.take(), std::vector<UiCmd>{UiCmd::Disconnect{}});
}

// Whether the toolkit's own copy of the field being edited holds `secret` anywhere in its
// buffers (spare room included).
bool toolkit_holds(std::string_view secret) {
  // This is ImGui's internal editing state, kept apart from the application's own string, so
  // wiping that string alone would leave a copy behind.
  const ImGuiInputTextState& edit = ImGui::GetCurrentContext()->InputTextState;
  // Searches up to the capacity and not the text length, since shortening a buffer leaves the old
  // characters in its spare room.
  const auto holds = [&](const char* data, int capacity) {
    return data != nullptr &&
           std::string_view(data, static_cast<std::size_t>(capacity)).find(secret) != std::string_view::npos;
  };
  // This buffer holds wide characters. Narrowing them one by one allows the same byte search,
  // which is enough for an ASCII secret.
  std::string wide;
  for (int i = 0; i < edit.TextW.Capacity; ++i) wide.push_back(static_cast<char>(edit.TextW.Data[i]));
  return holds(edit.TextA.Data, edit.TextA.Capacity) ||
         holds(edit.InitialTextA.Data, edit.InitialTextA.Capacity) ||
         holds(wide.data(), static_cast<int>(wide.size()));
}

TEST_F(ViewTest, TypedPasswordIsOverwrittenOnceSavedOrClosed) {
  const std::string secret = "correct-horse-battery";
  for (const char* action : {"Save", "Close##password"}) {
    draw();
    // The second pass may find the section still open from the first, where Save was clicked with
    // nothing typed into the repeat field.
    if (!app.state().password_open) {
      ASSERT_TRUE(click("Set password..."));
    }
    ui.size(460, 420);
    ASSERT_TRUE(click("##new"));
    ui.type(view, app, secret);
    ASSERT_EQ(app.state().new_password, secret);
    ASSERT_TRUE(toolkit_holds(secret)) << "the check sees the toolkit's copy";
    // Address and capacity are noted before the action because the wipe is judged on the same
    // memory afterwards. The pointer is compared again before it is read: had the string moved to
    // another buffer, this one would no longer be valid.
    const char* storage = app.state().new_password.data();
    const std::size_t room = app.state().new_password.capacity();

    ASSERT_TRUE(click(action));
    EXPECT_EQ(app.state().new_password, "") << action;
    // The field keeps its buffer, now all zeros; the toolkit's copy is gone too.
    ASSERT_EQ(app.state().new_password.data(), storage) << action;
    // Reads past the end of the now empty string, through its whole capacity, since an empty
    // string alone does not prove that the old characters are gone.
    EXPECT_TRUE(std::all_of(storage, storage + room, [](char c) { return c == '\0'; })) << action;
    EXPECT_FALSE(toolkit_holds(secret)) << action;
  }
}

// The size the window was last asked for.
ImVec2 asked_size(const RecordingShell& shell) {
  // Stands for the window's size before any request. Later requests replace it, so the last one
  // wins; other recorded calls, such as "title ...", do not match the pattern and are passed over.
  ImVec2 size(static_cast<float>(kIdleSize.width), static_cast<float>(kIdleSize.height));
  for (const auto& call : shell.calls) {
    int w = 0;
    int h = 0;
    if (std::sscanf(call.c_str(), "size %dx%d", &w, &h) == 2)
      size = ImVec2(static_cast<float>(w), static_cast<float>(h));
  }
  return size;
}

// Every widget of a screen lies inside the window at the size the window was asked for:
// nothing is cut off at the bottom or the right edge.
TEST(Layout, EveryRowFitsTheWindow) {
  using Setup = std::function<void(AgentApp&, FakeLinks&, cmdpass::CommandPassword&)>;
  // Shared start for the scenes with a working connection: connected, with a support ID assigned.
  const auto online = [](FakeLinks& l) {
    l.events.push_back(UiEvent::Connection{true, "Connected to support.example.net"});
    l.events.push_back(UiEvent::Registered{"482913775", true, true, ""});
  };
  const struct {
    const char* name;
    Setup setup;
  } scenes[] = {
      {"ready", [&](AgentApp&, FakeLinks& l, auto&) { online(l); }},
      {"offline, computer ID",
       [](AgentApp&, FakeLinks& l, auto&) {
         l.events.push_back(UiEvent::Connection{false, "Disconnected from server"});
       }},
      {"help requested, invitation code being checked",
       [&](AgentApp& app, FakeLinks& l, auto&) {
         online(l);
         // Scenes write straight into the state where reaching it by clicks would take many steps.
         // The queued events are taken in later, with the first frame.
         app.edit().help_sent = "My printer stopped working";
         app.edit().enroll_open = true;
         app.edit().enroll_code = "K7QP-2MXD-9WTR";
         app.edit().enroll_status = StatusLine{true, std::string("Checking the code...")};
       }},
      {"offline, computer ID, invitation code refused",
       [](AgentApp& app, FakeLinks& l, auto&) {
         l.events.push_back(UiEvent::Connection{false, "Disconnected from server"});
         // The support ID is empty here, so the longer computer ID is shown instead.
         l.events.push_back(UiEvent::Registered{"", false, true, ""});
         app.edit().enroll_open = true;
         app.edit().enroll_status = StatusLine{false, std::string("The code is not valid.")};
       }},
      {"update offered",
       [&](AgentApp&, FakeLinks& l, auto&) {
         online(l);
         l.notices.push_back(
             UpdateNotice{UpdateOffer{"1.4.0", std::filesystem::path("/tmp/update.zip"), ""}});
       }},
      {"update failed",
       [&](AgentApp& app, FakeLinks& l, auto&) {
         online(l);
         app.edit().notice = "update failed: the package signature does not match";
       }},
      {"command password being changed",
       [&](AgentApp& app, FakeLinks& l, cmdpass::CommandPassword& store) {
         online(l);
         // A stored password makes the opened section show the current password field and the
         // remove button as well, and the message below adds another row.
         ASSERT_TRUE(store.set(std::nullopt, "first-secret"));
         app.toggle_password();
         app.edit().password_message = StatusLine{false, std::string("Passwords do not match")};
       }},
      {"session with activity",
       [](AgentApp&, FakeLinks& l, auto&) {
         l.events.push_back(UiEvent::Started{"Dana Whitfield", false, true});
         for (const char* line :
              {"Technician ran: ip addr", "Technician is downloading report.pdf", "Technician ran: uptime"})
           l.events.push_back(UiEvent::Activity{line});
       }},
      {"session with chat",
       [](AgentApp&, FakeLinks& l, auto&) {
         l.events.push_back(UiEvent::Started{"Dana Whitfield", false, true});
         // A line from the technician opens the chat, so this scene stacks the chat, the secure
         // desktop warning and the activity line.
         l.events.push_back(UiEvent::Chat{false, "Dana Whitfield", "Hi! I can see your screen now."});
         l.events.push_back(UiEvent::SecureDesktop{true});
         l.events.push_back(UiEvent::Activity{"Technician is downloading report.pdf"});
       }},
  };
  // One ImGui context and one set of fonts serve all scenes, while state, links, store and view
  // are built anew for each so that nothing carries over.
  Headless ui;
  for (const auto& scene : scenes) {
    vl_test::TempDir dir;
    FakeClock clock;
    FakeLinks links;
    RecordingShell shell;
    Ports ports = links.ports();
    auto store = std::make_shared<cmdpass::CommandPassword>(dir / "cmdpass.json", 8, 1000);
    ports.cmdpass = store;
    AgentApp app(ports, shell, clock.clock(), "4c1f9e27-8d3a-4b6e-a512-7f0c3d9e8b41",
                 Branding::default_branding());
    View view(ui.fonts, ui.hooks(), Trace::in_memory());
    scene.setup(app, links, *store);
    // The window takes the size asked for before the next frame, as the real one does.
    for (int i = 0; i < 3; ++i) {
      // The first frame takes in the scene's events and may ask for another size; the later rounds
      // lay the widgets out at that size before anything is measured.
      ui.size(asked_size(shell).x, asked_size(shell).y);
      ui.frame(view, app);
    }
    const ImVec2 size = asked_size(shell);
    // Without this, a scene that drew no widgets would pass, as the loop below would have nothing
    // to check.
    ASSERT_FALSE(view.trace().last_frame().empty()) << scene.name;
    for (const auto& item : view.trace().last_frame()) {
      EXPECT_LE(item.y + item.h, size.y) << scene.name << ": " << item.label;
      EXPECT_LE(item.x + item.w, size.x) << scene.name << ": " << item.label;
    }
  }
}

}  // namespace
}  // namespace vl_agent::ui
