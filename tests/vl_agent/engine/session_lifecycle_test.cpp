/*
 * Takes an engine built by EngineHarness through the start and the end of a session and checks
 * what each side can observe: the messages the technician opens, the events for the user, the
 * audit text and the engine's own fields. The start() helper begins a session and opens its first
 * messages with a matching cipher; the end tests then call end_local and look at what is left.
 * Events stay queued until drained, so those of the start are drained before the end's are
 * compared. Two end tests also watch work that runs beside the engine: the sweep of leftover
 * processes and the release of heap memory.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "engine_harness.hpp"
#include "vl_agent/session/fake_process_table.hpp"
#include "vl_protocol/envelope.hpp"
#include "vl_protocol/json.hpp"
#include "vl_protocol/messages/session.hpp"

namespace vl_agent::net {
namespace {

namespace msg = vl_protocol::messages;
using testing::EngineHarness;
using vl_protocol::crypto::Role;
using vl_protocol::crypto::SessionCipher;

const vl_protocol::Uuid kSession = *vl_protocol::Uuid::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");

// Computed instead of random, because start() calls it twice and both ciphers need the same bytes:
// 5, 8, 11 and so on.
vl_protocol::crypto::Key test_key() {
  vl_protocol::crypto::Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(3 * i + 5);
  return key;
}

// Starts a session on `h` and returns what the technician opens, in order, until the
// administrator-command answer (always the last of the start messages).
std::vector<msg::SessionMsg> start(EngineHarness& h, msg::Features features, bool unattended) {
  // This cipher and the one below share key and session bytes and differ only in role, so one side
  // can open what the other sealed.
  h.engine->start_active(kSession, "Ann", SessionCipher(test_key(), kSession.bytes, Role::Agent), features,
                         unattended);
  SessionCipher tech(test_key(), kSession.bytes, Role::Technician);
  std::vector<msg::SessionMsg> out;
  while (auto frame = h.next_frame()) {
    auto env = vl_protocol::envelope::Envelope::from_bytes(frame->binary);
    if (!env) break;
    auto opened = tech.open(*env);
    EXPECT_TRUE(opened);
    // A message that does not open has already failed the test; the caller still gets those read
    // before it.
    if (!opened) break;
    out.push_back(*opened);
    // Without this answer the loop would go on until no frame is left, and the caller's comparison
    // would then show what is missing.
    if (opened->get_if<msg::ElevatedAvailable>()) break;
  }
  return out;
}

// Flags not named in `off` keep the default of Features, so a row of the table states only what it
// turns off.
msg::Features with(std::initializer_list<bool msg::Features::*> off) {
  msg::Features f;
  for (auto flag : off) f.*flag = false;
  return f;
}

TEST(SessionStart, TellsTheTechnicianWhatTheSessionAllows) {
  // `requested` goes into start_active, `password` says whether a command password is stored
  // beforehand, and `expected` is what the technician opens, in this order.
  struct Row {
    const char* name;
    msg::Features requested;
    bool unattended;
    bool password;
    std::vector<msg::SessionMsg> expected;
  };
  const std::string elevated_text =
      "Administrator commands are only available on Windows with the Halvenmoor system service.";
  // What the session allows can be narrower than what was requested: the second row turns off
  // screen alone, yet control and rdp come back off too. ControlMode{true} is expected in the two
  // rows that end up without control. The third row stores a password like the second, but with
  // commands and files both off its CommandPolicy stays {false, false}. It also keeps the general
  // administrator text, because software is still on; the last row has commands and software off
  // and gets the other text.
  const Row table[] = {
      {"everything, code",
       msg::Features{},
       false,
       false,
       {msg::SessionFeatures{msg::Features{}, false}, msg::CommandPolicy{false, false},
        msg::ElevatedAvailable{false, elevated_text}}},
      {"no screen, unattended, password",
       with({&msg::Features::screen}),
       true,
       true,
       {msg::SessionFeatures{with({&msg::Features::screen, &msg::Features::control, &msg::Features::rdp}),
                             true},
        msg::CommandPolicy{true, true}, msg::ControlMode{true},
        msg::ElevatedAvailable{false, elevated_text}}},
      {"password but neither commands nor files",
       with({&msg::Features::commands, &msg::Features::files, &msg::Features::control}),
       false,
       true,
       {msg::SessionFeatures{with({&msg::Features::commands, &msg::Features::files, &msg::Features::control}),
                             false},
        msg::CommandPolicy{false, false}, msg::ControlMode{true},
        msg::ElevatedAvailable{false, elevated_text}}},
      {"no commands nor software",
       with({&msg::Features::commands, &msg::Features::software}),
       false,
       false,
       {msg::SessionFeatures{with({&msg::Features::commands, &msg::Features::software}), false},
        msg::CommandPolicy{false, false},
        msg::ElevatedAvailable{
            false, std::string("Commands and software management are turned off for this session.")}}},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    // A fresh engine for each row keeps a stored password from reaching the next row and leaves a
    // single record in the audit text parsed below.
    EngineHarness h;
    if (row.password) {
      // Has to be stored before the start, since CommandPolicy is among the start messages.
      ASSERT_TRUE(h.engine->stores.command_password->set(std::nullopt, "eight-chars"));
    }
    EXPECT_EQ(start(h, row.requested, row.unattended), row.expected);
    ASSERT_TRUE(h.engine->active);
    // A stored password does not decide this: the second row has one and starts unlocked because
    // it is unattended, the third has one and starts locked.
    EXPECT_EQ(h.engine->active->gate.unlocked, row.unattended);
    // Compared with the features sent, not those requested: the second row asks for control, loses
    // it with the screen and must start view-only.
    EXPECT_EQ(h.engine->active->view_only->load(),
              !row.expected[0].get_if<msg::SessionFeatures>()->features.control);
    EXPECT_EQ(h.drain_events(),
              (std::vector<UiEvent>{UiEvent::Started{"Ann", row.unattended, row.requested.screen}}));
    auto line = vl_protocol::json::parse(h.audit_text());
    ASSERT_TRUE(line);
    EXPECT_EQ(line->find("event")->text, "session.started");
    // The record holds the narrowed features with sorted keys, and the comparison is of text, so
    // the expected value is sorted first.
    EXPECT_EQ(vl_protocol::json::to_string(*line->find("data")->find("features")),
              vl_protocol::json::to_string(vl_protocol::json::sorted(
                  row.expected[0].get_if<msg::SessionFeatures>()->features.to_value())));
  }
}

// One engine passes through the three states end_local can meet here: nothing in progress, a
// prompt, and an active session with a command and a download.
TEST(SessionEnd, EndsWhatExistsAndTellsTheUserOnce) {
  EngineHarness h;
  h.engine->end_local(msg::EndReason::UserEnded);  // nothing in progress: nothing happens
  EXPECT_TRUE(h.drain_events().empty());

  // Set directly, without an incoming request, so the empty audit text below speaks for the end
  // alone.
  h.engine->prompt = Engine::Prompt{kSession, "Ann"};
  h.engine->end_local(msg::EndReason::UserEnded);
  EXPECT_EQ(h.drain_events(), (std::vector<UiEvent>{UiEvent::Ended{msg::EndReason::UserEnded}}));
  EXPECT_FALSE(h.engine->prompt);
  EXPECT_EQ(h.audit_text(), "");  // a prompt leaves no record

  start(h, msg::Features{}, false);
  h.drain_events();
  // Taken before the end, because end_local clears `active` and the token could no longer be
  // fetched from it.
  auto stop = h.engine->active->stop.token();
  // Three outcomes can be told apart: empty if the sender's callback never ran, otherwise the flag
  // it was called with. It is shared so that it outlives the session.
  auto cancelled = std::make_shared<std::optional<bool>>();
  h.engine->active->commands.emplace(
      vl_protocol::Uuid::random_v4(),
      commands::CancelSender([cancelled](bool by_request) { *cancelled = by_request; }));
  // The test keeps its own reference to the flag, so it can be read after the download is gone.
  // The empty std::thread means there is no real transfer to wait for.
  auto download_cancel = std::make_shared<std::atomic<bool>>(false);
  h.engine->active->downloads.emplace(
      vl_protocol::Uuid::random_v4(),
      Download(std::nullopt, download_cancel, std::make_shared<std::atomic<bool>>(false), std::thread()));
  h.engine->end_local(msg::EndReason::TechEnded);
  EXPECT_TRUE(stop.stopped());
  EXPECT_EQ(*cancelled, std::optional<bool>(true)) << "cancelled as a request, not merely dropped";
  EXPECT_TRUE(download_cancel->load());
  EXPECT_FALSE(h.engine->active);
  EXPECT_EQ(h.drain_events(), (std::vector<UiEvent>{UiEvent::Ended{msg::EndReason::TechEnded}}));
  // The start has written to the same log, so only the last line is taken as the record of the
  // end.
  std::istringstream lines(h.audit_text());
  std::string line, last;
  while (std::getline(lines, line)) last = line;
  auto ended = vl_protocol::json::parse(last);
  ASSERT_TRUE(ended);
  EXPECT_EQ(
      vl_protocol::json::to_string(*ended->find("data")),
      R"({"reason":"TechEnded","session":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","tech":"Ann","unattended":false})");
}

TEST(SessionEnd, WhatCannotBeKilledNeverHoldsTheEngine) {
  // An adopted process that ignores every signal the agent may send (run as another user).
  vl_test::FakeProcessTable table({{{4242, vl_test::FakeProcessTable::kSelf, 4242, 4242, 'S'}, false}});
  // Set once end_local has returned. If end_local waited for the sweep instead, the sweep's first
  // look would wait for this promise in turn, run into its ten seconds and set engine_held.
  std::promise<void> ended;
  auto session_ended = ended.get_future().share();
  std::atomic<bool> engine_held{false};
  // Only the first look waits; later ones return at once, so the sweep can go on until it gives
  // up.
  table.on_look = [session_ended, &engine_held, first = true]() mutable {
    if (!std::exchange(first, false)) return;
    // A sweep still at its first look when the session's end returns runs beside the engine.
    if (session_ended.wait_for(std::chrono::seconds(10)) != std::future_status::ready) engine_held = true;
  };
  const auto system = table.system();
  vl_test::CapturedLog log;
  // The registry is shared by the whole process and now points at a local object, so it must be
  // reset before this test returns.
  runtime::ProcessRegistry::use_system_for_test(&system);

  EngineHarness h;
  start(h, msg::Features{}, false);
  h.engine->end_local(msg::EndReason::TechEnded);
  ended.set_value();
  EXPECT_FALSE(h.engine->active);
  // The sweep gives up on it and says so.
  EXPECT_TRUE(log.wait_for("4242"));
  // Sweeps run one at a time: this one starts once the first has returned.
  runtime::ProcessRegistry::instance().sweep({});
  // Comes after the second sweep has returned, so the first is finished with the fake table when
  // it is taken away.
  runtime::ProcessRegistry::use_system_for_test(nullptr);
  EXPECT_FALSE(engine_held.load());
}

TEST(SessionEnd, GivesTheHeapBackOnTheWorkerOnceASessionEnded) {
  auto releases = std::make_shared<std::atomic<int>>(0);
  // The callback swaps the service that releases heap memory for a counter.
  EngineHarness h(1, "wss://hub.test/hub/session",
                  [releases](EngineServices& s) { s.release_heap = [releases] { ++*releases; }; });
  h.engine->prompt = Engine::Prompt{kSession, "Ann"};
  h.engine->end_local(msg::EndReason::UserEnded);  // only a prompt: nothing was held
  start(h, msg::Features{}, false);
  h.engine->end_local(msg::EndReason::TechEnded);
  // One deadline covers both waits below, so a release that never comes fails the test instead of
  // hanging it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (releases->load() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The worker has run both ends' jobs by now: one release, for the session.
  std::atomic<bool> marker{false};
  // The first loop stops at the first release, when a second, unwanted one could still be queued.
  // A job posted now runs behind it, so the count is final once the marker is set.
  ASSERT_TRUE(h.services->worker->try_post([&marker] { marker = true; }));
  while (!marker.load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(releases->load(), 1);
}

}  // namespace
}  // namespace vl_agent::net
