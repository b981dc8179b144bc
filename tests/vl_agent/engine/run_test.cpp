/*
 * Runs the whole engine task against a fake hub or a bare TCP listener on loopback and checks the
 * life of its connection: registration, inventory updates, time limits, back-off, certificate
 * trust, enrollment and shutdown. Tests fill in the harness's config and timings before start(),
 * which hands them to the engine, then play the hub's side through a HubPeer. The engine's
 * statuses wait in one queue, so they are read in the order they were sent even when the hub's
 * side is already further on. Durations are counted in kUnit, so 20 ms stands for a second.
 */
#include "vl_agent/engine/run.hpp"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <thread>

#include "support/async.hpp"
#include "support/certs.hpp"
#include "support/fake_hub.hpp"
#include "support/files.hpp"
#include "vl_agent/engine/run_harness.hpp"
#include "vl_agent/state/enrollment.hpp"
#include "vl_protocol/dial/trust.hpp"
#include "vl_protocol/messages/control.hpp"

namespace vl_agent::net {
namespace {

namespace msg = vl_protocol::messages;
using namespace std::chrono_literals;
using testing::kUnit;
using testing::RunHarness;

// Passes over frames that are not text and parses the first one that is. A time-out and text that
// does not parse both give nothing, so a caller cannot tell them apart. The limit starts afresh
// after each skipped frame, so the whole wait can be longer than it.
std::optional<msg::ControlMsg> next_control(vl_test::HubPeer& peer, std::chrono::milliseconds limit = 10s) {
  for (;;) {
    auto f = peer.next_frame(limit);
    if (!f) return std::nullopt;
    if (f->kind != vl_protocol::dial::FrameKind::Text) continue;
    auto m = msg::ControlMsg::deserialize(f->payload);
    if (!m) return std::nullopt;
    return std::move(m.value());
  }
}

// The hub's answer to a registration. The ID is sent without spaces and shown in groups of three,
// so 123456789 appears in the statuses as 123 456 789.
std::string registered_frame(bool quick, bool inventory_updates = false) {
  msg::Registered r;
  r.machine_id = "123456789";
  r.quick = quick;
  r.inventory_updates = inventory_updates;
  return msg::ControlMsg(r).serialize();
}

// Accepts the agent's dial and registers it, reading the three statuses on the way; none
// when the agent never dials or never asks to register.
std::optional<vl_test::HubPeer> register_agent(RunHarness& h, vl_test::FakeHub& hub) {
  // The first control message is taken as the registration whatever its type; tests that care
  // about its content read it themselves. Answering before the statuses are read is fine, because
  // they wait in the harness's queue.
  auto peer = hub.accept(10s);
  if (!peer || !next_control(*peer)) return std::nullopt;
  peer->send_text(registered_frame(false));
  EXPECT_EQ(h.next_status(), "Connecting to " + hub.url() + "...");
  EXPECT_EQ(h.next_status(), "Connected - registering...");
  EXPECT_EQ(h.next_status(), "Connected - ID 123 456 789");
  return peer;
}

// The held inventory is never released here, so the registration has to go out with a null
// inventory instead of waiting for it.
TEST(Run, RegistersNormallyWithoutAnInventoryThatIsNotReady) {
  auto hub = vl_test::FakeHub::start_ws();
  RunHarness h;
  h.config.server_url = hub->url();
  h.start();
  EXPECT_EQ(h.next_status(), "Connecting to " + hub->url() + "...");
  auto peer = hub->accept(10s);
  ASSERT_TRUE(peer);
  EXPECT_EQ(h.next_status(), "Connected - registering...");
  auto frame = peer->next_frame(10s);
  ASSERT_TRUE(frame);
  // The payload is compared as raw text, so the order of the fields and the written-out nulls
  // count too. A normal registration has no quick field at all, where the quick one below ends in
  // "quick":true.
  EXPECT_EQ(
      frame->payload,
      R"({"type":"RegisterAgent","machineId":"MACHINE1","displayName":"test-pc","agentVersion":"0.1.0",)"
      R"("os":"linux x86_64","tenantKey":null,"inventory":null})");
  peer->send_text(registered_frame(false));
  EXPECT_EQ(h.next_status(), "Connected - ID 123 456 789");
}

TEST(Run, LargeHubFramesGiveTheHeapBackOnceTheEngineIsIdle) {
  auto hub = vl_test::FakeHub::start_ws();
  RunHarness h;
  // Megabytes take seconds to arrive under ThreadSanitizer: the scaled silence limit must not
  // drop the hub before the large frame is in.
  h.timings.silence_limit = std::chrono::seconds(60);
  h.config.server_url = hub->url();
  h.start();
  auto peer = register_agent(h, *hub);
  ASSERT_TRUE(peer);
  // Polls until the counter reaches want or the time is up, and returns the count it then finds.
  // Asking for one more than expected turns it into a check that no further release comes within
  // the limit.
  const auto releases_within = [&](int want, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (h.heap_releases->load() < want && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    return h.heap_releases->load();
  };

  // Small frames, however many, hold nothing worth giving back.
  for (int i = 0; i < 20; ++i)
    peer->send_text(R"({"type":"NoSuchMessage","pad":")" + std::string(1000, 'x') + R"("})");
  EXPECT_EQ(releases_within(1, 300ms), 0);
  // One frame of megabytes (here not even a message) is given back once it has been handled.
  peer->send_text(R"(")" + std::string(9 * 1024 * 1024, 'x') + R"(")");
  EXPECT_EQ(releases_within(1, 10s), 1);
  // Waiting for a second release that must not come shows that one large frame leads to one
  // release, not to one for every idle moment after it.
  EXPECT_EQ(releases_within(2, 300ms), 1);
}

TEST(Run, QuickSupportRegistersWithoutInventoryAndSaysSo) {
  auto hub = vl_test::FakeHub::start_ws();
  RunHarness h;
  h.config.server_url = hub->url();
  h.config.mode = "quick";
  // Both inventory stages are open, so the hold is not what keeps the inventory out of the
  // registration: quick mode has to do that by itself.
  h.held.release_collect();
  h.held.release_health();
  h.start();
  auto peer = hub->accept(10s);
  ASSERT_TRUE(peer);
  auto frame = peer->next_frame(10s);
  ASSERT_TRUE(frame);
  EXPECT_EQ(
      frame->payload,
      R"({"type":"RegisterAgent","machineId":"MACHINE1","displayName":"test-pc","agentVersion":"0.1.0",)"
      R"("os":"linux x86_64","tenantKey":null,"inventory":null,"quick":true})");
  peer->send_text(registered_frame(true));
  EXPECT_EQ(h.next_status(), "Connecting to " + hub->url() + "...");
  EXPECT_EQ(h.next_status(), "Connected - registering...");
  // A quick registration is announced as a support ID, a normal one as a plain ID.
  EXPECT_EQ(h.next_status(), "Connected - support ID 123 456 789");
}

TEST(Run, InventoryTakenInQuickModeIsSentWhenTheHubRegistersNormally) {
  auto hub = vl_test::FakeHub::start_ws();
  RunHarness h;
  h.config.server_url = hub->url();
  h.config.mode = "quick";
  // Only the first stage is released. The second stays held, so the update expected below can only
  // carry the first publication.
  h.held.release_collect();
  h.start();
  auto peer = hub->accept(10s);
  ASSERT_TRUE(peer);
  auto reg = next_control(*peer);
  ASSERT_TRUE(reg && reg->get_if<msg::RegisterAgent>());
  EXPECT_FALSE(reg->get_if<msg::RegisterAgent>()->inventory.has_value());
  // The hub does not do quick support and wants inventory updates.
  peer->send_text(registered_frame(false, true));
  auto update = next_control(*peer);
  ASSERT_TRUE(update);
  const auto* inv = update->get_if<msg::InventoryUpdate>();
  ASSERT_NE(inv, nullptr) << "the held inventory was never sent, so it goes out now";
  EXPECT_EQ(inv->inventory.os_name, "TestOS");
}

TEST(Run, LaterPublicationsGoOutAsUpdatesOnlyWhenAsked) {
  for (const bool updates : {true, false}) {
    SCOPED_TRACE(updates);
    auto hub = vl_test::FakeHub::start_ws();
    RunHarness h;
    h.config.server_url = hub->url();
    // Released before start(), so that the first publication can be ready by the time the agent
    // registers.
    h.held.release_collect();
    h.start();
    auto peer = hub->accept(10s);
    ASSERT_TRUE(peer);
    auto reg = next_control(*peer);
    ASSERT_TRUE(reg && reg->get_if<msg::RegisterAgent>());
    const auto& first = reg->get_if<msg::RegisterAgent>()->inventory;
    ASSERT_TRUE(first.has_value()) << "the first publication was ready";
    // The addresses are filled in by the second, still held stage, so an empty list marks this as
    // the first publication.
    EXPECT_TRUE(first->macs.empty());
    peer->send_text(registered_frame(false, updates));
    EXPECT_EQ(h.next_status(), "Connecting to " + hub->url() + "...");
    EXPECT_EQ(h.next_status(), "Connected - registering...");
    EXPECT_EQ(h.next_status(), "Connected - ID 123 456 789");
    // Released only after the registered status has been seen, so the second publication comes too
    // late for the registration and can reach the hub only as an update.
    h.held.release_health();
    // Without updates the test waits for a frame that must not come, so it gives up after 20 units
    // (400 ms) instead of spending the full 10 s on every good run.
    auto update = next_control(*peer, updates ? 10s : 20 * kUnit);
    if (updates) {
      ASSERT_TRUE(update && update->get_if<msg::InventoryUpdate>());
      EXPECT_EQ(update->get_if<msg::InventoryUpdate>()->inventory.macs,
                std::vector<std::string>{"00:11:22:33:44:55"});
    } else {
      EXPECT_FALSE(update.has_value());
    }
  }
}

TEST(Run, HubThatNeverAnswersTheRegistrationIsLeft) {
  auto hub = vl_test::FakeHub::start_ws();
  RunHarness h;
  h.config.server_url = hub->url();
  h.start();
  // The peer is kept but never answers. Letting go of it could end the connection from the hub's
  // side, and then the agent's own limit would not be tested.
  auto peer = hub->accept(10s);
  ASSERT_TRUE(peer);
  EXPECT_EQ(h.next_status(), "Connecting to " + hub->url() + "...");
  EXPECT_EQ(h.next_status(), "Connected - registering...");
  // Giving up on a hub that does not answer takes two statuses, first the reason and then the
  // general disconnect, before the next dial is announced.
  EXPECT_EQ(h.next_status(), "Server did not answer the registration (" + hub->url() +
                                 "). Is this a Halvenmoor server address (.../hub/session)?");
  EXPECT_EQ(h.next_status(), "Disconnected from server");
  EXPECT_EQ(h.next_status(), "Connecting to " + hub->url() + "...");
  EXPECT_TRUE(hub->accept(10s).has_value()) << "it dials again after the back-off";
}

TEST(Run, SilentHubIsDroppedAfterTheSilenceLimit) {
  auto hub = vl_test::FakeHub::start_ws();
  RunHarness h;
  h.config.server_url = hub->url();
  h.start();
  auto peer = hub->accept(10s);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(next_control(*peer));
  EXPECT_EQ(h.next_status(), "Connecting to " + hub->url() + "...");
  EXPECT_EQ(h.next_status(), "Connected - registering...");
  // The Registered frame is the hub's last word: from here it answers nothing, not even pings.
  const auto silent_since = std::chrono::steady_clock::now();
  peer->send_text(registered_frame(false));
  EXPECT_EQ(h.next_status(), "Connected - ID 123 456 789");
  peer->stop_reading();
  // The wait of 200 units (4 s) leaves room above the upper bound checked below, so a late drop
  // fails on its measured time and not on a missing status.
  EXPECT_EQ(h.next_status(200 * kUnit), "Disconnected from server");
  const auto silent_for = std::chrono::steady_clock::now() - silent_since;
  // In real time the drop has to come after more than 1.8 s and within 2.5 s. The clock was read
  // before the last frame was sent, so the measured silence cannot come out shorter than the one
  // the agent saw.
  EXPECT_GT(silent_for, 90 * kUnit);
  // At most one keep-alive period past the limit, plus scheduling slack.
  EXPECT_LE(silent_for, 115 * kUnit + 10 * kUnit);
}

TEST(Run, HubThatAnswersPingsStaysConnected) {
  auto hub = vl_test::FakeHub::start_ws();
  RunHarness h;
  h.config.server_url = hub->url();
  h.start();
  auto peer = register_agent(h, *hub);
  ASSERT_TRUE(peer);
  // Only pongs arrive for well past the silence limit.
  EXPECT_EQ(h.next_status(200 * kUnit), std::nullopt);
  // A wait of zero only asks for the present state: after 4 s, about twice the silence limit, the
  // connection must still be open.
  EXPECT_FALSE(peer->wait_closed(0ms));
}

TEST(Run, HubThatKeepsAskingWithoutReadingIsDroppedAsSilent) {
  auto hub = vl_test::FakeHub::start_ws();
  RunHarness h;
  h.config.server_url = hub->url();
  // A small limit lets unread answers fill the queue sooner. It has to be set before start(),
  // which copies it into the engine's services.
  h.out_backlog = 64 * 1024;
  h.start();
  auto peer = register_agent(h, *hub);
  ASSERT_TRUE(peer);
  // Update orders, each answered, go on arriving while none of the answers is read: once
  // the answers fill the socket and the queue, the agent reads no more, hears nothing, and
  // leaves after the silence limit as from a hub gone quiet.
  peer->stop_reading_after_next();
  std::atomic<bool> asking{true};
  // The orders come from a thread of their own because the test thread blocks in next_status
  // below. It uses peer and asking by reference, so it has to be stopped and joined before either
  // goes out of scope.
  std::thread asker([&] {
    const std::string order = msg::ControlMsg(msg::CheckUpdatesNow{}).serialize();
    while (asking) {
      for (int i = 0; i < 100; ++i) peer->send_text(order);
      std::this_thread::sleep_for(10ms);
    }
  });
  // The answers are small, so filling the socket's buffers takes many of them: the wait
  // allows for a slow, loaded machine, and ends as soon as the agent leaves.
  const auto status = h.next_status(120s);
  asking = false;
  asker.join();
  EXPECT_EQ(status, "Disconnected from server");
}

TEST(Run, BackOffDoublesUpToItsMaximumBetweenFailedDials) {
  // A server that accepts and closes at once: every dial fails quickly.
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor acceptor(ioc);
  ASSERT_TRUE(vl_test::listen_on(acceptor, "127.0.0.1"));
  RunHarness h;
  h.config.server_url = "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/hub/session";
  h.start();
  // All eight dials are accepted before any status is read, and each socket closes at the end of
  // its turn. The statuses wait in the queue and their send times are stamped apart from it, so
  // reading them late does not change the measured waits.
  for (int i = 0; i < 8; ++i) {
    boost::system::error_code ec;
    auto socket = acceptor.accept(ec);
    ASSERT_FALSE(ec);
  }
  // The back-off is the wait from reporting a failed dial to announcing the next one, timed
  // where the engine sent both: how long the dials themselves took does not count.
  const std::string connecting = "Connecting to " + h.config.server_url + "...";
  const std::string failed = "Cannot reach " + h.config.server_url + ": IO error: ";
  std::vector<std::chrono::steady_clock::time_point> failed_at, connecting_at;
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(h.next_status(), connecting);
    // last_sent_at speaks of the event read last, so each stamp has to be taken before the next
    // status is read.
    connecting_at.push_back(h.last_sent_at());
    const auto status = h.next_status();
    ASSERT_TRUE(status);
    // Only the beginning is compared, since the text after "IO error: " depends on how the
    // connection broke. Searching backwards from position 0 can match only at the start.
    EXPECT_EQ(status->rfind(failed, 0), 0u) << *status;
    failed_at.push_back(h.last_sent_at());
  }
  // In units: the wait doubles from 1 and stops at 30 where the next doubling would give 32. That
  // is 20, 40, 80, 160, 320, 600 and 600 ms, seven waits between eight dials.
  const int expected[] = {1, 2, 4, 8, 16, 30, 30};
  for (std::size_t i = 0; i < 7; ++i) {
    // Each failure is paired with the announcement of the dial after it, hence the shifted index.
    const auto waited = connecting_at[i + 1] - failed_at[i];
    EXPECT_GE(waited, expected[i] * kUnit) << "back-off " << i;
    // Well short of the next doubling: only the engine's own wake-up is on top.
    EXPECT_LT(waited, expected[i] * kUnit * 3 / 2 + 5 * kUnit) << "back-off " << i;
  }
}

TEST(Run, DialThatNeverCompletesTimesOut) {
  // Accepts TCP but never answers the upgrade.
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor acceptor(ioc);
  ASSERT_TRUE(vl_test::listen_on(acceptor, "127.0.0.1"));
  RunHarness h;
  h.config.server_url = "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/hub/session";
  h.start();
  boost::system::error_code ec;
  // The socket stays open until the test ends. Closing it would make the dial fail with an IO
  // error, and the time-out would never be reached.
  auto socket = acceptor.accept(ec);
  ASSERT_FALSE(ec);
  EXPECT_EQ(h.next_status(), "Connecting to " + h.config.server_url + "...");
  // The 0.3 s in the text is the scaled dial limit, 15 units of 20 ms, so the message follows the
  // timings in use and not a fixed number.
  EXPECT_EQ(h.next_status(),
            "Cannot reach " + h.config.server_url +
                ": no answer within 0.3 s (check the address, port and firewall; ws:// for plain "
                "HTTP, wss:// for HTTPS)");
}

TEST(Run, UntrustedCertificateIsOfferedAndTrustingItRedialsAtOnce) {
  // The extra trust does not belong to the harness, so it is emptied here to make the new
  // certificate unknown, and again at the end so that later tests do not inherit it.
  ASSERT_TRUE(vl_protocol::dial::set_extra_trust({}));
  auto hub = vl_test::FakeHub::start_wss(vl_test::mint_cert(vl_test::loopback_spec()));
  ASSERT_TRUE(hub);
  RunHarness h;
  h.config.server_url = hub->url();
  // Only the trust answer can bring the next dial this early.
  h.timings.backoff_initial = std::chrono::hours(1);
  h.timings.backoff_max = std::chrono::hours(1);
  h.start();
  EXPECT_EQ(h.next_status(), "Connecting to " + hub->url() + "...");
  const auto failed = h.next_status();
  ASSERT_TRUE(failed);
  EXPECT_NE(failed->find("certificate not trusted"), std::string::npos) << *failed;
  // Read with next_event because next_status would put the offer aside in other_events while
  // looking for a status. The offer has to follow the failed status directly.
  auto offer = h.next_event();
  ASSERT_TRUE(offer);
  const auto* untrusted = offer->get_if<UiEvent::Untrusted>();
  ASSERT_NE(untrusted, nullptr);
  EXPECT_EQ(untrusted->server, hub->url());
  // Sent ahead of the trust answer to show that a command with nothing to act on neither ends the
  // wait nor holds up the command behind it.
  h.send(UiCmd::Disconnect{});  // dropped while waiting
  h.send(UiCmd::TrustCert{untrusted->cert.trust_entries()});
  EXPECT_EQ(h.next_status(), "Connecting to " + hub->url() + "...");
  auto peer = hub->accept(10s);
  ASSERT_TRUE(peer);
  EXPECT_EQ(h.next_status(), "Connected - registering...");
  ASSERT_TRUE(next_control(*peer));
  // Trusting also has to leave the fingerprint in trust.json under the data directory, not just
  // let this one redial through.
  EXPECT_TRUE(vl_test::read_file(h.data_dir() / "trust.json").find(untrusted->cert.fingerprint) !=
              std::string::npos);
  ASSERT_TRUE(vl_protocol::dial::set_extra_trust({}));
}

// The config says quick, but an enrollment outweighs it: the second registration carries the
// tenant and is not quick, and the third, after Unenrolled, has no tenant and is quick again. Each
// change is made by dialing anew, not over the open connection.
TEST(Run, EnrollmentChangeReconnectsWithTheNewTenant) {
  auto hub = vl_test::FakeHub::start_ws();
  RunHarness h;
  h.config.server_url = hub->url();
  h.config.mode = "quick";
  h.start();
  auto peer = hub->accept(10s);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(next_control(*peer));
  peer->send_text(registered_frame(true));
  peer->send_text(msg::ControlMsg(msg::Enrolled{"tenant-7", "Acme"}).serialize());
  auto second = hub->accept(10s);
  ASSERT_TRUE(second) << "a new connection registers the new enrollment";
  auto reg = next_control(*second);
  ASSERT_TRUE(reg && reg->get_if<msg::RegisterAgent>());
  EXPECT_EQ(reg->get_if<msg::RegisterAgent>()->tenant_key, "tenant-7");
  EXPECT_FALSE(reg->get_if<msg::RegisterAgent>()->quick);
  // The first connection must not linger beside its successor, or the hub would go on seeing the
  // agent under its old registration.
  EXPECT_TRUE(peer->wait_closed(10s));

  second->send_text(registered_frame(false));
  second->send_text(msg::ControlMsg(msg::Unenrolled{"Acme"}).serialize());
  auto third = hub->accept(10s);
  ASSERT_TRUE(third);
  reg = next_control(*third);
  ASSERT_TRUE(reg && reg->get_if<msg::RegisterAgent>());
  EXPECT_EQ(reg->get_if<msg::RegisterAgent>()->tenant_key, std::nullopt);
  EXPECT_TRUE(reg->get_if<msg::RegisterAgent>()->quick);
}

TEST(Run, DeclinesInvitationsAndAnswersUpdateOrdersOverTheHub) {
  auto hub = vl_test::FakeHub::start_ws();
  RunHarness h;
  h.config.server_url = hub->url();
  h.start();
  auto peer = hub->accept(10s);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(next_control(*peer));
  peer->send_text(registered_frame(false));
  msg::EnrollInvite invite;
  invite.invite_id = vl_protocol::Uuid::random_v4();
  peer->send_text(msg::ControlMsg(invite).serialize());
  auto answer = next_control(*peer);
  ASSERT_TRUE(answer);
  // The answer repeats the invitation's own id, which ties the refusal to that invitation.
  EXPECT_EQ(*answer, msg::ControlMsg(msg::EnrollAnswer{invite.invite_id, false}));
  peer->send_text(msg::ControlMsg(msg::CheckUpdatesNow{}).serialize());
  auto status = next_control(*peer);
  ASSERT_TRUE(status && status->get_if<msg::UpdateStatus>());
  // The agent's own update helper answers, with no machine id.
  EXPECT_EQ(*status, msg::ControlMsg(msg::UpdateStatus{
                         "",
                         {"", std::nullopt, "disabled",
                          "automatic client updates are only available on Windows (Halvenmoor service)", "",
                          std::nullopt}}));
  // Not a control message: dropped without an answer, and the connection stays.
  peer->send_text("{\"type\":\"Nope\"}");
  // The next control message after the unknown one has to be the status for this order, which
  // shows that nothing was sent in reply to the unknown one and that the connection outlived it.
  peer->send_text(msg::ControlMsg(msg::CheckUpdatesNow{}).serialize());
  status = next_control(*peer);
  ASSERT_TRUE(status && status->get_if<msg::UpdateStatus>());
}

TEST(Run, ClosingTheCommandQueueEndsTheTask) {
  for (const bool connected : {true, false}) {
    SCOPED_TRACE(connected);
    auto hub = vl_test::FakeHub::start_ws();
    RunHarness h;
    // Nothing is expected to listen on port 1, so the dial fails at once. With the first back-off
    // set to an hour, the task is then sure to be waiting when the queue closes.
    h.config.server_url = connected ? hub->url() : "ws://127.0.0.1:1/hub/session";
    h.timings.backoff_initial = std::chrono::hours(1);
    h.start();
    if (connected) {
      auto peer = register_agent(h, *hub);
      ASSERT_TRUE(peer);
      // stop() gives the task 10 s after closing the command queue, so it succeeds only if the
      // close itself wakes the engine.
      EXPECT_TRUE(h.stop());
      EXPECT_TRUE(peer->wait_closed(10s)) << "the connection is released";
    } else {
      EXPECT_EQ(h.next_status(), "Connecting to ws://127.0.0.1:1/hub/session...");
      ASSERT_TRUE(h.next_status());  // Cannot reach
      EXPECT_TRUE(h.stop()) << "the back-off wait ends with the queue";
    }
    // The harness still holds the receiving end, so events sent during the shutdown would show up
    // here.
    EXPECT_EQ(h.next_status(100ms), std::nullopt) << "no status when the front end leaves";
  }
}

// The count includes "." and ".." and, for /proc/self/fd, the descriptor opendir itself holds.
// These extras are the same in every call, so two counts can be compared. A directory that cannot
// be opened counts as 0.
std::size_t count_entries(const char* dir) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

TEST(Run, ManyFailedDialsLeaveDescriptorsAndThreadsFlat) {
  RunHarness h;
  h.config.server_url = "ws://127.0.0.1:1/hub/session";
  // With both values at zero the dials follow one another without a pause, which makes hundreds of
  // failures affordable.
  h.timings.backoff_initial = std::chrono::milliseconds(0);
  h.timings.backoff_max = std::chrono::milliseconds(0);
  h.start();
  // Counts only failed dials, passing over the Connecting statuses between them. It gives up with
  // false when no status comes within next_status's default 10 s.
  auto failures = [&](int n) {
    for (int i = 0; i < n;) {
      auto s = h.next_status();
      if (!s) return false;
      if (s->rfind("Cannot reach", 0) == 0) ++i;
    }
    return true;
  };
  // The first twenty dials let whatever is opened or started just once come into being, so that it
  // is part of the baseline.
  ASSERT_TRUE(failures(20));
  const auto fds = count_entries("/proc/self/fd");
  const auto threads = count_entries("/proc/self/task");
  ASSERT_TRUE(failures(300));
  // The engine goes on dialing while the entries are counted, so a dial in progress may add a few.
  // A leak of one per dial would add about 300, far beyond these margins.
  EXPECT_LE(count_entries("/proc/self/fd"), fds + 2);
  EXPECT_LE(count_entries("/proc/self/task"), threads + 1);
}

}  // namespace
}  // namespace vl_agent::net
