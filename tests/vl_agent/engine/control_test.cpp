/*
 * Feeds hub messages straight into the engine's on_control and checks what comes out on each side:
 * UI events, frames sent back to the hub, audit lines and files in the data directory. Small
 * helpers build the longer messages, and tests preset engine fields such as registered or
 * quick_granted where the outcome depends on them. Draining the events empties the queue, so a
 * later comparison sees only what is new. Wake-on-LAN work runs on the worker, so those tests
 * destroy the engine before they read the datagrams or the audit log.
 */
#include "vl_protocol/messages/control.hpp"

#include <gtest/gtest.h>

#include "support/hostile_branding.hpp"
#include "vl_agent/engine/engine_harness.hpp"
#include "vl_agent/state/enrollment.hpp"
#include "vl_agent/state/trust.hpp"
#include "vl_protocol/json.hpp"
#include "vl_protocol/wol.hpp"

namespace vl_agent::net {
namespace {

namespace msg = vl_protocol::messages;
using testing::EngineHarness;
using namespace std::chrono_literals;

// Leaves the branding unset, which stands for a hub that sends none; a test that needs branding
// fills it in afterwards. Without a channel argument the message carries no update channel, and so
// causes no update order.
msg::Registered registered(bool quick, bool inventory, bool escrow, std::optional<std::string> channel = {}) {
  msg::Registered r;
  r.machine_id = "123456789";
  r.inventory_updates = inventory;
  r.escrow_bitlocker = escrow;
  r.update_channel = std::move(channel);
  r.quick = quick;
  r.enroll = true;
  return r;
}

TEST(OnControl, RegisteredSetsTheFlagsAndTellsTheFrontEnd) {
  struct Case {
    const char* name;
    bool agent_quick;
    bool hub_quick;
    bool inventory, escrow;
    bool want_inventory, want_escrow;
    std::string text;
    std::string company;
  };
  // What the hub grants decides, not what the agent asked for. In the second row the hub sends
  // both inventory and escrow as true, yet quick mode turns them off and blanks the company; in
  // the third the agent asked for quick and was refused, so it behaves as a normal client and
  // keeps "Acme".
  const Case cases[] = {
      {"normal", false, false, true, true, true, true, "Connected - ID 123 456 789", "Acme"},
      {"quick forces updates off", true, true, true, true, false, false, "Connected - support ID 123 456 789",
       ""},
      {"asked quick, got normal", true, false, true, false, true, false, "Connected - ID 123 456 789",
       "Acme"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineHarness h;
    h.engine->quick = c.agent_quick;
    h.engine->company = "Acme";
    h.engine->on_control(registered(c.hub_quick, c.inventory, c.escrow));
    EXPECT_TRUE(h.engine->registered);
    EXPECT_EQ(h.engine->quick_granted, c.hub_quick);
    EXPECT_EQ(h.engine->inventory_updates, c.want_inventory);
    EXPECT_EQ(h.engine->escrow_bitlocker, c.want_escrow);
    const auto events = h.drain_events();
    // The count is asserted first because the lines below index into the list; the order
    // connection, registration, branding is part of what is checked.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0], UiEvent(UiEvent::Connection{true, c.text}));
    EXPECT_EQ(events[1], UiEvent(UiEvent::Registered{"123456789", c.hub_quick, true, c.company}));
    EXPECT_EQ(events[2], UiEvent(UiEvent::Branding{msg::Branding::default_branding()}));
  }
}

TEST(OnControl, RegisteredWithoutBrandingCachesTheBuiltInOne) {
  EngineHarness h;
  h.engine->on_control(registered(false, false, false));
  // The file is read back through the same parser, so the test depends on the parsed content and
  // not on the exact JSON text.
  const auto cached = msg::Branding::from_json(vl_test::read_file(h.data_dir() / "branding.json"));
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached.value(), msg::Branding::default_branding());
}

TEST(OnControl, RegisteredBrandingIsShownCleanedAndCachedAsSent) {
  EngineHarness h;
  const auto b = vl_test::hostile_branding();
  auto m = registered(false, false, false);
  m.branding = b.sent;
  h.engine->on_control(m);
  const auto events = h.drain_events();
  ASSERT_EQ(events.size(), 3u);
  // The front end gets the cleaned form while the cached file, checked below, still equals what
  // the hub sent. Cleaning therefore must not alter the copy that is written to disk.
  EXPECT_EQ(events[2], UiEvent(UiEvent::Branding{b.shown}));
  const auto cached = msg::Branding::from_json(vl_test::read_file(h.data_dir() / "branding.json"));
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached.value(), b.sent);
}

TEST(OnControl, UpdateOrdersGoToTheHelperAndAnswerWithAnEmptyMachineId) {
  struct Case {
    std::optional<std::string> channel;
    std::vector<std::string> orders;
  };
  // A channel the agent accepts becomes a set-channel order. "nightly" is not passed on, and the
  // helper is only asked for its status, so the hub still gets an answer. With no channel in the
  // message the helper is left alone.
  const Case cases[] = {{"test", {"set-channel test"}}, {"nightly", {"status"}}, {std::nullopt, {}}};
  for (const auto& c : cases) {
    EngineHarness h;
    h.engine->on_control(registered(false, false, false, c.channel));
    // One answer is expected for each order, so the loop runs zero times for the row without a
    // channel.
    for (std::size_t i = 0; i < c.orders.size(); ++i) {
      auto answer = h.next_control();
      ASSERT_TRUE(answer);
      const auto* status = answer->get_if<msg::UpdateStatus>();
      ASSERT_NE(status, nullptr);
      EXPECT_EQ(status->machine_id, "");
      EXPECT_EQ(status->status.state, "disabled");
    }
    // A short wait that must time out: it shows that no answer beyond the expected ones was sent.
    EXPECT_EQ(h.next_frame(20ms), std::nullopt);
    EXPECT_EQ(h.orders(), c.orders);
  }
  EngineHarness h;
  h.engine->on_control(msg::CheckUpdatesNow{});
  auto answer = h.next_control();
  ASSERT_TRUE(answer && answer->get_if<msg::UpdateStatus>());
  EXPECT_EQ(h.orders(), std::vector<std::string>{"check-updates-now"});
}

TEST(OnControl, AnUpdateRequestTheWorkerCannotTakeIsAnsweredNotFatal) {
  // With no worker threads each job is refused. Three requests must still give three answers in
  // the error state, each with a text, and no order may reach the helper.
  EngineHarness h(0);
  for (int i = 0; i < 3; ++i) h.engine->on_control(msg::CheckUpdatesNow{});
  for (int i = 0; i < 3; ++i) {
    auto answer = h.next_control(20ms);
    ASSERT_TRUE(answer);
    const auto* status = answer->get_if<msg::UpdateStatus>();
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->status.state, "error");
    EXPECT_FALSE(status->status.message.empty());
  }
  EXPECT_TRUE(h.orders().empty());
}

TEST(OnControl, SessionEndedEndsOnlyTheNamedSession) {
  EngineHarness h;
  const auto sid = vl_protocol::Uuid::random_v4();
  // Only a pending session is set up here, which is enough for the engine to count as busy and to
  // have an id that SessionEnded can match.
  auto created = Pending::create(sid, "Tech", vl_protocol::pake::Password::code(sid.bytes, "12345"), "12345");
  ASSERT_TRUE(created);
  h.engine->pending.emplace(std::move(created.value().pending));

  // A random id first: a late message about some other session must neither drop the pending one
  // nor show anything to the user.
  h.engine->on_control(msg::SessionEnded{vl_protocol::Uuid::random_v4(), msg::EndReason::TechEnded});
  EXPECT_TRUE(h.engine->pending.has_value());
  EXPECT_TRUE(h.drain_events().empty());

  h.engine->on_control(msg::SessionEnded{sid, msg::EndReason::TechEnded});
  EXPECT_FALSE(h.engine->busy());
  EXPECT_EQ(h.drain_events(), (std::vector<UiEvent>{UiEvent::Ended{msg::EndReason::TechEnded}}));
  EXPECT_EQ(h.next_frame(20ms), std::nullopt) << "no EndSession goes back to the hub";
}

TEST(OnControl, UnenrolledRewritesTheEnrollmentAndAsksForAReconnect) {
  struct Case {
    std::string company;
    std::string message;
  };
  // The empty company name is replaced by "Your support company" in the sentence only. The stored
  // enrollment and the event's company field stay empty.
  const Case cases[] = {
      {"Acme", "Acme no longer manages this computer. Remote help with your permission still works."},
      {"",
       "Your support company no longer manages this computer. Remote help with your permission still works."},
  };
  for (const auto& c : cases) {
    EngineHarness h;
    // Something must be stored beforehand, so that the load below shows it being replaced: the
    // first field is cleared and the company becomes the one in the message, not "Old".
    ASSERT_TRUE(enrollment::set_managed(h.data_dir(), "secret-key", "Old"));
    h.engine->on_control(msg::Unenrolled{c.company});
    EXPECT_EQ(enrollment::load(h.data_dir()), (enrollment::Enrollment{std::nullopt, c.company}));
    EXPECT_EQ(h.drain_events(),
              (std::vector<UiEvent>{UiEvent::Enrollment{true, false, c.company, c.message}}));
    EXPECT_TRUE(h.engine->reconnect_requested);
    EXPECT_NE(h.audit_text().find(R"("data":{"company":")" + c.company + R"("},"event":"enroll.stopped")"),
              std::string::npos)
        << h.audit_text();
  }
}

TEST(OnControl, UnenrolledThatCannotBeSavedIsReportedAsAFailure) {
  EngineHarness h;
  // A directory in the file's place makes the rename of the new file fail.
  std::filesystem::create_directories(h.data_dir() / "enrollment.json" / "keep");
  // Since the save fails, the event must report the computer as still managed, and there may be
  // neither a reconnect nor an enroll.stopped record. Otherwise the engine would act on a state
  // that is not on disk.
  h.engine->on_control(msg::Unenrolled{"Acme"});
  const auto events = h.drain_events();
  ASSERT_EQ(events.size(), 1u);
  const auto* e = events[0].get_if<UiEvent::Enrollment>();
  ASSERT_NE(e, nullptr);
  EXPECT_FALSE(e->ok);
  EXPECT_TRUE(e->managed);
  EXPECT_EQ(e->company, "Acme");
  EXPECT_TRUE(e->message.starts_with("Could not save the setting: ")) << e->message;
  EXPECT_FALSE(h.engine->reconnect_requested);
  EXPECT_EQ(h.audit_text().find("enroll.stopped"), std::string::npos);
}

TEST(OnControl, EnrolledIsTakenOnlyInQuickSupport) {
  {
    EngineHarness h;
    // quick_granted is still false here, so the message must leave no trace: no file, no event, no
    // reconnect.
    h.engine->on_control(msg::Enrolled{"tenant-1", "Acme"});
    EXPECT_FALSE(enrollment::load(h.data_dir()).has_value());
    EXPECT_TRUE(h.drain_events().empty());
    EXPECT_FALSE(h.engine->reconnect_requested);
  }
  EngineHarness h;
  // Set by hand in place of a full registration; this flag alone makes the same message count.
  h.engine->quick_granted = true;
  h.engine->on_control(msg::Enrolled{"tenant-1", "Acme"});
  EXPECT_EQ(enrollment::load(h.data_dir()), (enrollment::Enrollment{"tenant-1", "Acme"}));
  EXPECT_EQ(h.drain_events(), (std::vector<UiEvent>{UiEvent::Enrollment{
                                  true, true, "Acme", "This computer is now managed by Acme."}}));
  EXPECT_TRUE(h.engine->reconnect_requested);
  EXPECT_NE(h.audit_text().find("enroll.accepted"), std::string::npos);
}

TEST(OnControl, EnrolledThatCannotBeSavedTellsTheUserAndChangesNothing) {
  EngineHarness h;
  h.engine->quick_granted = true;
  // A directory where the enrollment file should be: the write cannot replace it.
  std::filesystem::create_directories(h.data_dir() / "enrollment.json" / "keep");
  h.engine->on_control(msg::Enrolled{"tenant-1", "Acme"});
  const auto events = h.drain_events();
  ASSERT_EQ(events.size(), 1u);
  const auto* e = events[0].get_if<UiEvent::Enrollment>();
  ASSERT_NE(e, nullptr);
  EXPECT_FALSE(e->ok);
  EXPECT_EQ(e->message.rfind("Could not save the setting: ", 0), 0u) << e->message;
  // Reconnecting without a saved enrollment would bring the agent back unchanged, so the request
  // must stay unset.
  EXPECT_FALSE(h.engine->reconnect_requested);
}

TEST(OnControl, EnrollFailedShowsTheFirst300Characters) {
  EngineHarness h;
  // The accented letter is character 300 but takes bytes 300 and 301. It must come through whole
  // and "tail" must go; a cut at 300 bytes would split the letter and leave invalid UTF-8.
  h.engine->on_control(msg::EnrollFailed{std::string(299, 'x') + "\xc3\xa9" + "tail"});
  EXPECT_EQ(
      h.drain_events(),
      (std::vector<UiEvent>{UiEvent::Enrollment{false, false, "", std::string(299, 'x') + "\xc3\xa9"}}));
}

// The tenant name is 200 letters long on purpose, so that any test that shows the invitation also
// sees it cut to 128.
msg::EnrollInvite invite(std::string company) {
  msg::EnrollInvite i;
  i.invite_id = vl_protocol::Uuid::random_v4();
  i.company = std::move(company);
  i.tenant_name = std::string(200, 't');
  i.tech_name = "Tech";
  i.expires_at = {1'800'000'000, 0};
  return i;
}

TEST(OnControl, EnrollInviteIsShownCleanedOrDeclinedAtOnce) {
  EngineHarness h;
  // Registered as a normal client: declined.
  auto first = invite("Acme");
  // quick_granted is still false, so the answer is an immediate false under the invitation's own
  // id and the user sees nothing.
  h.engine->on_control(first);
  auto answer = h.next_control();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, msg::ControlMsg(msg::EnrollAnswer{first.invite_id, false}));
  EXPECT_TRUE(h.drain_events().empty());

  h.engine->quick_granted = true;
  // A right-to-left override would show the name reversed; a line break is shown as a blank.
  auto shown = invite("Ac\x01me\xc2\x85 \u202Edtl\nIT" + std::string(200, 'c'));
  // The isolate mark disappears and the \r\n pair becomes a single blank, which gives "Tech Lee".
  shown.tech_name = "Te\u2066ch\r\nLee";
  h.engine->on_control(shown);
  // The stored id marks the invitation as open; it is what makes the engine decline the second one
  // further down.
  EXPECT_EQ(h.engine->invite, shown.invite_id);
  // "Acme dtl IT" is 11 characters after cleaning, so 117 of the 200 c's fit under the limit of
  // 128.
  EXPECT_EQ(
      h.drain_events(),
      (std::vector<UiEvent>{UiEvent::EnrollInvite{shown.invite_id, "Acme dtl IT" + std::string(117, 'c'),
                                                  std::string(128, 't'), "Tech Lee", shown.expires_at}}));
  // The record keeps the company less its control characters.
  EXPECT_NE(h.audit_text().find("\"company\":\"Acme \u202EdtlIT"), std::string::npos) << h.audit_text();

  // A second one while the first is open: declined, the first stays.
  auto second = invite("Other");
  h.engine->on_control(second);
  answer = h.next_control();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, msg::ControlMsg(msg::EnrollAnswer{second.invite_id, false}));
  EXPECT_EQ(h.engine->invite, shown.invite_id);
}

// Repeats the given hex pair 32 times with colons between, none in front: "AB" gives
// "AB:AB:...:AB", 95 characters, the text form of a 32-byte fingerprint.
std::string fp(const char* b) {
  std::string out;
  for (int i = 0; i < 32; ++i) out += (i ? ":" : "") + std::string(b);
  return out;
}

TEST(OnControl, TrustPinsAreLearnedOnlyAfterRegistrationOverWss) {
  struct Case {
    const char* url;
    bool registered;
    bool learned;
  };
  // The first two cases each lack exactly one condition, registration or wss, and only the third
  // meets both. If either check were dropped, one of the first two would learn the pin.
  for (const auto& c :
       {Case{"wss://hub.test/hub/session", false, false}, Case{"ws://hub.test/hub/session", true, false},
        Case{"wss://hub.test/hub/session", true, true}}) {
    EngineHarness h(1, c.url);
    h.engine->registered = c.registered;
    h.engine->on_control(msg::TrustPins{{fp("AB")}, {}});
    const auto file = trust::load(h.data_dir());
    EXPECT_EQ(file.learned.find(fp("AB")) != std::string::npos, c.learned) << c.url << " " << c.registered;
    // Learning or refusing pins is silent in all three cases: the user sees nothing and the hub
    // gets no answer.
    EXPECT_TRUE(h.drain_events().empty());
    EXPECT_EQ(h.next_frame(0ms), std::nullopt);
  }
}

TEST(OnControl, WakeOnLanSendsTwoRoundsToEveryTargetAndAudits) {
  EngineHarness h;
  // "zz" is not a valid MAC and takes no place among the 8. The dashed address comes first, then
  // the ones ending in 00 to 06, which is why the one ending in 07 must be missing from the audit
  // line.
  std::vector<std::string> macs{"zz", "00-11-22-33-44-55"};
  for (int i = 0; i < 9; ++i) macs.push_back("aa:bb:cc:dd:ee:0" + std::to_string(i));
  h.engine->on_control(msg::WakeOnLan{"PC-7", macs, {"192.168.1.20", "not an ip"}});
  h.services.reset();
  h.engine.reset();  // waits for the worker's job
  const auto sent = h.datagrams->snapshot();
  // 8 MACs kept, 2 targets, 2 rounds.
  ASSERT_EQ(sent.size(), 32u);
  // The MAC is written here without separators, while the message had dashes; both must parse to
  // the same address and give the same packet.
  const auto first = vl_protocol::wol::magic_packet(*vl_protocol::wol::parse_mac("001122334455"));
  EXPECT_EQ(sent[0].ipv4, "255.255.255.255");
  EXPECT_EQ(sent[1].ipv4, "192.168.1.255");
  EXPECT_EQ(sent[0].port, 9);
  EXPECT_EQ(sent[0].payload, vl_protocol::Bytes(first.begin(), first.end()));
  // Targets change fastest, then MACs, then rounds, so one round is 8 times 2 = 16 datagrams and
  // index 16 opens the second.
  EXPECT_EQ(sent[16].payload, sent[0].payload) << "the second round starts again with the first MAC";
  EXPECT_EQ(h.datagrams->closed, 1);
  const std::string audit = h.audit_text();
  EXPECT_NE(audit.find(R"("broadcasts":["192.168.1.255"])"), std::string::npos) << audit;
  EXPECT_NE(audit.find(R"("macs":["00:11:22:33:44:55","AA:BB:CC:DD:EE:00")"), std::string::npos) << audit;
  EXPECT_EQ(audit.find("AA:BB:CC:DD:EE:07"), std::string::npos) << "only the first 8 valid MACs";
  EXPECT_NE(audit.find(R"("target":"PC-7")"), std::string::npos);
}

TEST(OnControl, WakeOnLanThatSendsNothingIsNotAudited) {
  struct Row {
    const char* name;
    std::size_t worker_threads;  // none: the worker refuses every job
    std::vector<std::string> macs;
  };
  // In the first row the worker could run the job but there is no address to wake; in the second
  // the address is good but the job is refused.
  const Row rows[] = {{"no valid MAC", 1, {"nope", ""}}, {"the worker refuses the job", 0, {"001122334455"}}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EngineHarness h(row.worker_threads);
    h.engine->on_control(msg::WakeOnLan{"PC", row.macs, {"10.0.0.1"}});
    h.engine.reset();
    EXPECT_TRUE(h.datagrams->snapshot().empty());
    // Not even the socket may be opened, and the audit log stays empty because nothing was sent.
    EXPECT_EQ(h.datagrams->opened, 0);
    EXPECT_EQ(h.audit_text(), "");
  }
}

TEST(OnControl, WakeOnLanReachesAtMostSixteenNetworks) {
  EngineHarness h;
  std::vector<std::string> ips;
  // Each address lies in a network of its own, so no two share a broadcast address and the limit
  // of 16 is really reached.
  for (int i = 0; i < 40; ++i) ips.push_back("10.0." + std::to_string(i) + ".1");
  h.engine->on_control(msg::WakeOnLan{"PC", {"00-11-22-33-44-55"}, ips});
  h.services.reset();
  // The count is 1 MAC times 17 targets times 2 rounds = 34.
  h.engine.reset();
  // One MAC, the general broadcast and 16 networks, 2 rounds.
  EXPECT_EQ(h.datagrams->snapshot().size(), 34u);
  const auto line = vl_protocol::json::parse(h.audit_text());
  ASSERT_TRUE(line);
  // The record lists the networks only; the general broadcast is sent to but not written down, so
  // it is 16 here and not 17.
  EXPECT_EQ(line->find("data")->find("broadcasts")->items.size(), 16u);
}

TEST(OnControl, HubErrorIsShownAndTheConnectionStays) {
  EngineHarness h;
  h.engine->on_control(msg::Error{"agent banned"});
  // The hub's text reaches the user unchanged, in a connection event whose flag is false.
  EXPECT_EQ(h.drain_events(), (std::vector<UiEvent>{UiEvent::Connection{false, "agent banned"}}));
}

TEST(OnControl, MessagesNotForAnAgentAreIgnored) {
  EngineHarness h;
  h.engine->on_control(msg::Tenants{});
  h.engine->on_control(msg::WakeResult{});
  EXPECT_TRUE(h.drain_events().empty());
  // A wait of zero is enough, since an answer from on_control itself would already be queued.
  EXPECT_EQ(h.next_frame(0ms), std::nullopt);
}

}  // namespace
}  // namespace vl_agent::net
