// Commands, quick actions, software and elevated requests through a running engine, with
// real /bin/sh commands.
#include "dispatch_session.hpp"

namespace vl_agent::net {
namespace {

using namespace dispatch_testing;

// Holding the fake input log stops the input thread at a known key, so each cut falls at an exact
// place and not by timing. Whatever the cause, the keys already pressed must be released, or they
// would stay down on the user's computer.
TEST(DispatchQuickAction, ACombinationCutOffHalfwayIsLetGo) {
  using Lines = std::vector<std::string>;
  const msg::QuickAction action{msg::records::QuickAction::RestartGraphicsDriver};
  Session s;
  s.active().capture->set_desktop_rect({0, 0, 800, 600});

  // The user switches to view-only while the first key is pressed: the rest is dropped.
  s.input_log->hold();
  s.send(action);
  // The first key down must be recorded before view-only is switched on; otherwise the whole
  // combination might be dropped and nothing would need releasing.
  ASSERT_TRUE(s.input_log->wait_for(1));
  s.h->engine->on_ui(UiCmd::SetViewOnly{true});
  s.input_log->let_go();
  ASSERT_TRUE(s.input_log->wait_for(2));
  s.h->engine->on_ui(UiCmd::SetViewOnly{false});

  // The input queue has room for only the first keys of the combination: the rest is refused.
  const Lines downs = {"key down Meta", "key down Control", "key down Shift", "key down b"};
  const Lines ups = {"key up Meta", "key up Control", "key up Shift", "key up b"};
  // Cuts after 1, 2 and 3 keys; with room for 4 all the presses would fit and nothing would be
  // cut.
  for (std::size_t cut = 1; cut < downs.size(); ++cut) {
    const std::size_t before = s.input_log->lines().size();
    s.input_log->hold();
    // This move is taken off the queue and held by the input thread, so it uses up no queue slot.
    // Waiting for its line makes sure of that before the filling starts.
    s.send(msg::InputEvent{msg::InputKind::MouseMove, 1, 1, 0, 0, 0, false});
    ASSERT_TRUE(s.input_log->wait_for(before + 1));
    // Fills the queue up to `cut` free slots, so exactly that many presses of the combination get
    // in.
    for (std::size_t i = 0; i < input::kMaxQueuedMessages - cut; ++i)
      s.send(msg::InputEvent{msg::InputKind::MouseMove, 2, 2, 0, 0, 0, false});
    s.send(action);
    s.input_log->let_go();
    // The held move, the queued moves, then one press and one release for each key that got in.
    // The releases arrive although the queue was full.
    const std::size_t played = 1 + (input::kMaxQueuedMessages - cut) + 2 * cut;
    ASSERT_TRUE(s.input_log->wait_for(before + played)) << "cut after " << cut;
    const Lines lines = s.input_log->lines();
    Lines want(downs.begin(), downs.begin() + static_cast<std::ptrdiff_t>(cut));
    // Releases run in reverse order of the presses. For a cut of 2 the expected end is Meta down,
    // Control down, Control up, Meta up.
    want.insert(want.end(), ups.rend() - static_cast<std::ptrdiff_t>(cut), ups.rend());
    EXPECT_EQ(Lines(lines.end() - static_cast<std::ptrdiff_t>(2 * cut), lines.end()), want)
        << "cut after " << cut;
  }
  // Checks the view-only part at last: the log keeps its lines from the start, so its first two
  // are still the single key and its release.
  const Lines lines = s.input_log->lines();
  EXPECT_EQ(Lines(lines.begin(), lines.begin() + 2), (Lines{"key down Meta", "key up Meta"}));
}

TEST(DispatchQuickAction, KeysGoToTheInputThreadProgramsAreOnlyReported) {
  Session s;
  // An empty answer means the technician gets no message back; the effect shows only in the input
  // log, the activity lines and the records.
  EXPECT_TRUE(s.answers(msg::QuickAction{msg::records::QuickAction::MoveToNextMonitor}).empty());
  ASSERT_TRUE(s.input_log->wait_for(6));
  EXPECT_EQ(s.input_log->lines(),
            (std::vector<std::string>{"key down Meta", "key down Shift", "key down Right", "key up Right",
                                      "key up Shift", "key up Meta"}));
  EXPECT_EQ(s.activity(), std::vector<std::string>{"Technician: move to next monitor"});

  EXPECT_TRUE(s.answers(msg::QuickAction{msg::records::QuickAction::OpenTaskManager}).empty());
  EXPECT_EQ(s.activity(),
            (std::vector<std::string>{"Technician: open task manager", "Technician opened taskmgr"}));
  EXPECT_TRUE(s.answers(msg::QuickAction{msg::records::QuickAction::NavHome}).empty());
  EXPECT_EQ(s.activity(), std::vector<std::string>{"Technician: nav home"});
  EXPECT_EQ(s.new_records(),
            (std::vector<std::string>{"quick_action {\"action\":\"MoveToNextMonitor\"," + kWho + "}",
                                      "quick_action {\"action\":\"OpenTaskManager\"," + kWho + "}",
                                      "quick_action {\"action\":\"NavHome\"," + kWho + "}"}));
  // Still the six lines of the first action: opening the task manager and going home pressed no
  // keys.
  EXPECT_EQ(s.input_log->lines().size(), 6u);
}

// A right password is recognised here by the Windows-only refusal, which comes after the password
// check. That lets the test tell "accepted" from "wrong" without uninstalling anything.
TEST(DispatchSoftware, UninstallCountsWrongUnattendedPasswordsThenLocks) {
  Options o;
  o.password = Stored::Unattended;
  Session s(o);
  const auto uninstall = [&](const char* password) {
    return s.answers(msg::Software{kId, msg::SoftwareOp::Uninstall, "Vendor.App", std::string(password)});
  };
  EXPECT_EQ(uninstall(kUnattendedPassword),
            reject(kId, "Software management (WinGet) is only available on Windows agents."));
  for (const char* left : {"2", "1", "0"})
    EXPECT_EQ(uninstall("wrong"),
              reject(kId, std::string("Wrong unattended password (") + left + " attempt(s) left)."));
  // After three wrong tries even the right password is refused, and with a different text, so the
  // lock is tested before the password.
  EXPECT_EQ(uninstall(kUnattendedPassword),
            reject(kId, "Uninstall is locked for this session (too many wrong passwords)."));
  // Three records for five attempts: neither the accepted password nor the attempt against the
  // lock writes one.
  EXPECT_EQ(s.new_records(), std::vector<std::string>(3, "software.password_rejected {" + kWho + "}"));

  // A session without a stored password gives its own reason, so the user is not told of a wrong
  // password that never existed.
  Session none;
  EXPECT_EQ(none.answers(msg::Software{kId, msg::SoftwareOp::Uninstall, "Vendor.App", std::string("x")}),
            reject(kId, "Uninstall needs the unattended password, but the user has not set one on this PC."));
}

TEST(DispatchElevated, RefusedWithItsRecordsAndOneAtATimePerId) {
  Session s;
  const msg::RunElevated request{kId, vl_protocol::elevated::ElevatedKind::Cmd{}, "dir c:\\", {}, {}, 0};
  const std::vector<msg::SessionMsg> refused = {msg::ElevatedResult{kId, false, kM},
                                                msg::CommandOutput{kId, true, kM + "\n"},
                                                msg::CommandExit{kId, -1, false}};
  // Waits for three messages before sending the marker Ping, because the job answers from another
  // thread and the Pong could otherwise overtake it.
  EXPECT_EQ(s.answers(request, 3), refused);
  // The job's last step tells the user the command is no longer running.
  std::vector<std::string> shown;
  std::vector<UiEvent> running;
  // Collects until both the start and the end of the job have been shown. Stopping earlier could
  // miss the second event and read the records before the result is written.
  while (auto e = s.h->events->pop_for(10s)) {
    if (auto* a = e->get_if<UiEvent::Activity>()) shown.push_back(a->text);
    if (auto* r = e->get_if<UiEvent::Elevated>()) running.push_back(*r);
    if (running.size() == 2) break;
  }
  EXPECT_EQ(running, (std::vector<UiEvent>{UiEvent::Elevated{true}, UiEvent::Elevated{false}}));
  EXPECT_EQ(shown, std::vector<std::string>{"Technician started an administrator command: cmd dir c:\\"});
  const auto records = s.new_records();
  ASSERT_EQ(records.size(), 2u);
  // The backslash is doubled by JSON in the command field, while the hash is taken over the plain
  // text, `dir c:\` with one backslash.
  EXPECT_EQ(records[0], "elevated.request {\"command\":\"dir c:\\\\\",\"commandId\":\"" + kId.to_string() +
                            "\",\"kind\":\"cmd\",\"session\":\"" + kSession.to_string() + "\",\"sha256\":\"" +
                            sha256_hex("dir c:\\") + "\",\"tech\":\"Ann\"}");
  EXPECT_EQ(records[1], "elevated.result {\"cancelled\":false,\"commandId\":\"" + kId.to_string() +
                            "\",\"outcome\":\"error\"," + kWho + "}");

  const std::vector<msg::SessionMsg> busy = {
      msg::ElevatedResult{kId, false, "Too many administrator commands at once."},
      msg::CommandOutput{kId, true, "Too many administrator commands at once.\n"},
      msg::CommandExit{kId, -1, false}};
  // The first job is over, yet its id still counts as in use, so the repeat is turned down at
  // once. Only the CancelCommand below frees the id, after which the same request runs through
  // again.
  EXPECT_EQ(s.answers(request), busy);
  EXPECT_TRUE(s.answers(msg::CancelCommand{kId}).empty());
  EXPECT_EQ(s.answers(request, 3), refused);
}

// The process id a command printed as its first output.
long printed_pid(Session& s) {
  auto out = s.next_of<msg::CommandOutput>();
  // Callers assert that the result is above 0, so -1 makes them stop there and not go on to check
  // a process that does not exist.
  if (!out) return -1;
  return std::stol(out->chunk);
}

TEST(DispatchCommands, RunUnderShWithOutputExitRecordAndActivity) {
  Session s;
  // Cmd is asked for but the command runs under sh, and the record names "Sh", the shell really
  // used. The two output streams are collected apart since their order is not fixed, and both must
  // arrive before the exit, where the loop ends.
  s.send(msg::RunCommand{kId, msg::Shell::Cmd, "echo out; echo err >&2; exit 3", 0});
  std::string out, err;
  std::optional<msg::CommandExit> exit;
  while (!exit) {
    auto m = s.next();
    ASSERT_TRUE(m);
    if (auto* o = m->get_if<msg::CommandOutput>()) (o->is_error ? err : out) += o->chunk;
    if (auto* e = m->get_if<msg::CommandExit>()) exit = *e;
  }
  EXPECT_EQ(out, "out\n");
  EXPECT_EQ(err, "err\n");
  EXPECT_EQ(*exit, (msg::CommandExit{kId, 3, false}));
  EXPECT_EQ(s.new_records(),
            std::vector<std::string>{"command.run {\"command\":\"echo out; echo err >&2; exit 3\","
                                     "\"commandId\":\"" +
                                     kId.to_string() + "\",\"session\":\"" + kSession.to_string() +
                                     "\",\"shell\":\"Sh\",\"tech\":\"Ann\"}"});
  EXPECT_EQ(s.activity(), std::vector<std::string>{"Technician ran: echo out; echo err >&2; exit 3"});

  // The text is 105 characters long and the activity line keeps 80 of them: "true " and 75 x's.
  const std::string long_text = "true " + std::string(100, 'x');
  s.send(msg::RunCommand{kId2, msg::Shell::Sh, long_text, 0});
  ASSERT_TRUE(s.next_of<msg::CommandExit>());
  EXPECT_EQ(s.activity(), std::vector<std::string>{"Technician ran: " + long_text.substr(0, 80)});
}

TEST(DispatchCommands, CancelKillsTheCommandsGroup) {
  Session s;
  // The shell prints the id of its background sleep and then waits, so both are running when the
  // cancel comes. Watching the sleep shows that the whole group is killed, not just the shell.
  s.send(msg::RunCommand{kId, msg::Shell::Sh, "sleep 1000 & echo $!; wait", 0});
  const long child = printed_pid(s);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(s.answers(msg::CancelCommand{kId2}).empty()) << "an unknown id changes nothing";
  EXPECT_TRUE(vl_test::process_alive(child));
  s.send(msg::CancelCommand{kId});
  EXPECT_EQ(s.next_of<msg::CommandExit>(), (msg::CommandExit{kId, -1, false}));
  EXPECT_TRUE(vl_test::wait_gone(child));
}

TEST(DispatchCommands, ARepeatedIdCancelsTheRunningCommand) {
  Session s;
  s.send(msg::RunCommand{kId, msg::Shell::Sh, "sleep 1000 & echo $!; wait", 0});
  const long child = printed_pid(s);
  ASSERT_GT(child, 0);
  // Same id as the command still running: the old run is ended with -1 and the new one starts, so
  // two exits are due under one id.
  s.send(msg::RunCommand{kId, msg::Shell::Sh, "echo second", 0});
  std::string out;
  std::vector<msg::CommandExit> exits;
  while (exits.size() < 2) {
    auto m = s.next();
    ASSERT_TRUE(m) << "both commands end";
    if (auto* o = m->get_if<msg::CommandOutput>()) out += o->chunk;
    if (auto* e = m->get_if<msg::CommandExit>()) exits.push_back(*e);
  }
  // The first run's output was already taken by printed_pid, so only the second run's is left.
  EXPECT_EQ(out, "second\n");
  // The two runs end on their own tasks, in either order.
  std::sort(exits.begin(), exits.end(),
            [](const auto& x, const auto& y) { return x.exit_code < y.exit_code; });
  EXPECT_EQ(exits, (std::vector<msg::CommandExit>{{kId, -1, false}, {kId, 0, false}}));
  EXPECT_TRUE(vl_test::wait_gone(child));
  EXPECT_FALSE(s.next(200ms)) << "no third message";
}

TEST(DispatchCommands, SessionEndKillsWhatCommandsLeftBehind) {
  struct Row {
    const char* name;
    const char* command;
    bool leader_exits;  // the shell ends before the session, its child stays
  };
  const Row table[] = {
      {"background child detached from the output", "sleep 1000 >/dev/null 2>&1 & echo $!", true},
      {"background child holding the output", "sleep 1000 & echo $!", false},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    Session s;
    s.send(msg::RunCommand{kId, msg::Shell::Sh, row.command, 0});
    const long child = printed_pid(s);
    ASSERT_GT(child, 0);
    // In the second row the sleep keeps the output open, so no exit message is waited for before
    // the session ends.
    if (row.leader_exits) {
      EXPECT_EQ(s.next_of<msg::CommandExit>(), (msg::CommandExit{kId, 0, false}));
    }
    // Proves the child outlived its shell; without this, finding it gone afterwards would say
    // nothing about the session end.
    EXPECT_TRUE(vl_test::process_alive(child));
    s.h->engine->end_local(msg::EndReason::TechEnded);
    EXPECT_TRUE(vl_test::wait_gone(child));
    // The registry is shared by the whole process, so an empty list also shows that the row before
    // left no group behind.
    EXPECT_TRUE(runtime::ProcessRegistry::instance().groups().empty());
  }
}

}  // namespace
}  // namespace vl_agent::net
