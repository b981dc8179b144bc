// The technician's session messages through a running engine: intake, the feature gates,
// the command-password unlock, screen control, input and chat.
#include "dispatch_session.hpp"

namespace vl_agent::net {
namespace {

using namespace dispatch_testing;

// The replay check needs one frame delivered twice, so the message is sealed once and the same
// bytes are handed in again. The first delivery sets monitor 3, which shows that the frame itself
// is valid and that only the repetition stops the second.
TEST(DispatchIntake, FramesOutsideASessionOrUnreadableChangeNothing) {
  LogCapture log;
  Session s;
  const auto before = s.active().capture->monitor_index.load();

  // Too short to be an envelope: ignored without a trace.
  s.h->engine->on_binary(std::vector<std::uint8_t>(51, 0));
  // A replayed frame: the warning, and the monitor stays.
  std::string json;
  msg::SessionMsg(msg::SelectMonitor{3}).serialize(json);
  const auto frame = s.tech.seal(bytes(json));
  s.active().capture->monitor_index.store(before);
  s.h->engine->on_binary(frame);
  EXPECT_EQ(s.active().capture->monitor_index.load(), 3);
  // Without putting the old index back, a replay that was wrongly applied would write 3 over 3 and
  // go unnoticed. This works only while the starting index is not 3.
  s.active().capture->monitor_index.store(before);
  s.h->engine->on_binary(frame);
  EXPECT_EQ(s.active().capture->monitor_index.load(), before);
  // The whole captured log is compared, so this also shows that the 51-byte frame and the accepted
  // frame wrote no line.
  EXPECT_EQ(log.text(), "warning dropped envelope: replayed or out-of-order sequence number\n");

  // After the session a valid frame is ignored and logs nothing.
  s.h->engine->end_local(msg::EndReason::TechEnded);
  // Ending the session may itself send messages. They are drained until 200 ms pass with nothing,
  // so that the later check for silence can only fail on an answer to the ping.
  while (s.next(200ms)) {
  }
  msg::SessionMsg(msg::Ping{1}).serialize(json);
  // Sealed anew rather than reused, so the replay check is not what stops this frame. A replay
  // would also have added a second warning to the log.
  s.h->engine->on_binary(s.tech.seal(bytes(json)));
  EXPECT_FALSE(s.next(200ms));
  EXPECT_EQ(log.text(), "warning dropped envelope: replayed or out-of-order sequence number\n");
}

// Each row runs in a session of its own and names everything the request may cause: the messages
// sent back, the audit records and the activity lines. Not all rows are refused at a gate: the
// allowed Windows Update, the good package id and the administrator challenge with software only
// get past it, and are answered by what lies behind.
TEST(DispatchGates, RefusalsAnswerTheirOwnTextAndRecordWhatTheyShould) {
  struct Row {
    const char* name;
    Options options;
    msg::SessionMsg request;
    std::vector<msg::SessionMsg> answer;
    std::vector<std::string> records;
    std::vector<std::string> activity;
  };
  // Without unattended access the session starts locked. Whether a password is stored then decides
  // the text: with one the technician is told to unlock, with none that remote commands are
  // disabled.
  Options code_locked;
  code_locked.unattended = false;
  code_locked.password = Stored::Command;
  Options code_no_password;
  code_no_password.unattended = false;
  Options view_only;  // control granted, view-only switched on by the user
  view_only.view_only = true;
  // The flags are pointers to members of Features, so a row names the very switches it turns off
  // while the other features stay on.
  const auto off = [](std::initializer_list<bool msg::Features::*> flags) {
    Options o;
    o.features = all_but(flags);
    return o;
  };
  // A locked command or Windows Update leaves a command.rejected_locked record, while a feature
  // that is off, or a locked file request, leaves none. A refused upload answers with the offset
  // it was sent, 5 in the row below, not 5 + 3 for its three bytes. A refused administrator
  // command gets three messages, ending in an exit with code -1, so that a waiting console is
  // closed as well.
  const std::vector<Row> table = {
      {"command without the feature",
       off({&msg::Features::commands}),
       msg::RunCommand{kId, msg::Shell::Sh, "true", 0},
       reject(kId, "Commands are turned off for this session."),
       {},
       {}},
      {"command while locked",
       code_locked,
       msg::RunCommand{kId, msg::Shell::Sh, "true", 0},
       reject(kId, "Commands are locked. Unlock them with the user's command password first."),
       {"command.rejected_locked {" + kWho + "}"},
       {}},
      {"command without any password",
       code_no_password,
       msg::RunCommand{kId, msg::Shell::Sh, "true", 0},
       reject(
           kId,
           "Remote commands are disabled: the user has not set a command or unattended password on this PC."),
       {"command.rejected_locked {" + kWho + "}"},
       {}},
      {"Windows Update without the feature",
       off({&msg::Features::windows_update}),
       msg::WindowsUpdateAction{kId, msg::WuMode::Scan},
       reject(kId, "Windows Update is turned off for this session."),
       {},
       {}},
      {"Windows Update while locked",
       code_locked,
       msg::WindowsUpdateAction{kId, msg::WuMode::Scan},
       reject(kId, "Commands are locked. Unlock them with the user's command password first."),
       {"command.rejected_locked {" + kWho + "}"},
       {}},
      {"Windows Update allowed",
       Options{},
       msg::WindowsUpdateAction{kId, msg::WuMode::Install},
       reject(kId, "Windows Update is only available on Windows agents."),
       {"wu.action {\"commandId\":\"" + kId.to_string() + "\",\"mode\":\"Install\"," + kWho + "}"},
       {"Technician started Windows Update: Install"}},
      {"software without the feature",
       off({&msg::Features::software}),
       msg::Software{kId, msg::SoftwareOp::List, std::nullopt, std::nullopt},
       reject(kId, "Software management is turned off for this session."),
       {},
       {}},
      {"software with a bad package id",
       Options{},
       msg::Software{kId, msg::SoftwareOp::Upgrade, "a b", std::nullopt},
       reject(kId, "Invalid package id."),
       {},
       {}},
      {"software with a good package id",
       Options{},
       msg::Software{kId, msg::SoftwareOp::Upgrade, "Vendor.App", std::nullopt},
       reject(kId, "Software management (WinGet) is only available on Windows agents."),
       {},
       {}},
      {"file list without the feature",
       off({&msg::Features::files}),
       msg::FileList{kId, " /tmp"},
       {msg::FileListResult{kId, " /tmp", {}, "Files are turned off for this session."}},
       {},
       {}},
      {"file list while locked",
       code_locked,
       msg::FileList{kId, "/tmp"},
       {msg::FileListResult{
           kId,
           "/tmp",
           {},
           "Files are locked. Unlock with the user's command or unattended password first."}},
       {},
       {}},
      {"download while locked",
       code_locked,
       msg::FileDownload{kId, "/etc/hostname"},
       {msg::FileChunk{kId, 0, 0, {}, true, "Files are locked or turned off for this session."}},
       {},
       {}},
      {"upload while locked",
       code_locked,
       msg::FileUpload{kId, "x.txt", 5, bytes("abc"), false},
       {msg::FileUploadResult{kId, 5, false, "Files are locked or turned off for this session."}},
       {},
       {}},
      {"tunnel without the feature",
       off({&msg::Features::rdp}),
       msg::TunnelOpen{4, std::nullopt},
       {msg::TunnelClose{4, "Remote Desktop is turned off for this session"}},
       {},
       {}},
      {"clipboard read without control",
       off({&msg::Features::control}),
       msg::ClipboardGet{},
       {msg::ClipboardText{"", "Clipboard needs control of the PC."}},
       {},
       {}},
      {"clipboard read while view-only",
       view_only,
       msg::ClipboardGet{},
       {msg::ClipboardText{"", "Clipboard needs control of the PC."}},
       {},
       {}},
      {"clipboard write while view-only", view_only, msg::ClipboardSet{"x"}, {}, {}, {}},
      {"input while view-only",
       view_only,
       msg::InputEvent{msg::InputKind::MouseDown, 1, 1, 0, 0, 0, false},
       {},
       {},
       {}},
      {"typing while view-only", view_only, msg::TypeText{"abc"}, {}, {}, {}},
      {"quick action while view-only",
       view_only,
       msg::QuickAction{msg::records::QuickAction::ShowDesktop},
       {},
       {},
       {}},
      {"chat without the feature", off({&msg::Features::chat}), msg::Chat{"Ann", "hello"}, {}, {}, {}},
      {"administrator challenge with neither feature",
       off({&msg::Features::commands, &msg::Features::software}),
       msg::ElevatedChallengeRequest{kId},
       {msg::ElevatedChallenge{
           kId, {}, {}, 0, "Commands and software management are turned off for this session."}},
       {},
       {}},
      {"administrator challenge with software only",
       off({&msg::Features::commands}),
       msg::ElevatedChallengeRequest{kId},
       {msg::ElevatedChallenge{kId, {}, {}, 0, kM}},
       {},
       {}},
      {"administrator command without commands",
       off({&msg::Features::commands}),
       msg::RunElevated{kId, vl_protocol::elevated::ElevatedKind::Cmd{}, "dir", {}, {}, 0},
       {msg::ElevatedResult{kId, false, "Commands are turned off for this session."},
        msg::CommandOutput{kId, true, "Commands are turned off for this session.\n"},
        msg::CommandExit{kId, -1, false}},
       {},
       {}},
      {"administrator install without software",
       off({&msg::Features::software}),
       msg::RunElevated{kId, vl_protocol::elevated::ElevatedKind::Install{"pkg"}, "", {}, {}, 0},
       {msg::ElevatedResult{kId, false, "Software management is turned off for this session."},
        msg::CommandOutput{kId, true, "Software management is turned off for this session.\n"},
        msg::CommandExit{kId, -1, false}},
       {},
       {}},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    // A new session for each row keeps locks, records and events of one row out of the next.
    Session s(row.options);
    EXPECT_EQ(s.answers(row.request, row.answer.size()), row.answer);
    EXPECT_EQ(s.new_records(), row.records);
    std::vector<UiEvent> shown;
    for (const auto& line : row.activity) shown.push_back(UiEvent::Activity{line});
    // The full list of events is compared, so an unexpected event of another kind fails the row
    // too, not just a wrong activity line.
    EXPECT_EQ(s.h->drain_events(), shown);
    // Rows whose request is dropped in silence have no answer to compare. For view-only input,
    // typing and clipboard writes, these two checks are what shows that nothing reached the PC.
    EXPECT_TRUE(s.input_log->lines().empty());
    EXPECT_TRUE(s.clipboard->sets.empty());
  }
}

// The count runs 4, 3, 2, 1, 0, and the fifth wrong password locks. The sixth step sends the right
// password and must get the same answer as the fifth, since a locked session no longer accepts
// any.
TEST(DispatchUnlock, WrongPasswordsCountDownThenLockForTheSession) {
  Options o;
  o.unattended = false;
  o.password = Stored::Command;
  Session s(o);
  const std::string wrong = "Technician entered a wrong command password";
  const std::string locked = "Commands locked for this session (too many wrong passwords)";
  struct Step {
    const char* password;
    msg::UnlockResult result;
    bool unlocked;
    std::string activity;
  };
  const Step steps[] = {
      {"no", {false, 4, false}, false, wrong}, {"no", {false, 3, false}, false, wrong},
      {"no", {false, 2, false}, false, wrong}, {"no", {false, 1, false}, false, wrong},
      {"no", {false, 0, true}, false, locked}, {kCommandPassword, {false, 0, true}, false, locked},
  };
  for (const auto& step : steps) {
    // An attempt is answered by a pair: the result, then the policy. The policy's first flag says
    // that a password is stored and stays true here even after the lock; the second says whether
    // commands are open.
    EXPECT_EQ(s.answers(msg::UnlockCommands{step.password}),
              (std::vector<msg::SessionMsg>{step.result, msg::CommandPolicy{true, step.unlocked}}));
    EXPECT_EQ(s.activity(), std::vector<std::string>{step.activity});
    // A failed attempt leaves exactly one record, and the record never holds the password that was
    // tried.
    EXPECT_EQ(s.new_records(), std::vector<std::string>{"command.unlock {\"locked\":" +
                                                        std::string(step.result.locked ? "true" : "false") +
                                                        ",\"ok\":false," + kWho + "}"});
  }
  EXPECT_EQ(s.answers(msg::RunCommand{kId, msg::Shell::Sh, "true", 0}),
            reject(kId, "Commands are locked. Unlock them with the user's command password first."));
}

// The key derivations run on the session's checking thread: the engine task stays free and
// takes no further frame from the hub until the answer is out; an ended session gets none, and
// attempts checked side by side all count.
TEST(DispatchUnlock, PasswordsAreCheckedOffTheEngineTaskWhileTheHubWaits) {
  // Both runs queue the same two passwords behind a held checking thread. They differ only in
  // whether the session ends before the thread is let go.
  for (const bool end_session : {false, true}) {
    SCOPED_TRACE(end_session ? "session ended" : "answered");
    auto hold = std::make_shared<Hold>();
    Options o;
    o.unattended = false;
    o.password = Stored::Command;
    o.file_pool = true;
    Session s(o);
    int resumed = 0;
    // The callback is set on the engine's own task, where the engine uses it, so that setting it
    // cannot race with a call.
    s.on_io([&] { s.h->engine->intake_resumed = [&resumed] { ++resumed; }; });
    const auto checks = hold_lane(s, hold, true);
    s.send(msg::UnlockCommands{"wrong"});
    s.send(msg::UnlockCommands{kCommandPassword});
    // Both passwords still wait behind the held thread here, so the intake must report itself
    // full.
    EXPECT_TRUE(s.intake_full());
    if (end_session) s.on_io([&] { s.h->engine->end_local(msg::EndReason::TechEnded); });
    // Reading the records empties them. What the later check finds was therefore written after the
    // hold was released.
    s.new_records();
    hold->release();
    settle(s, {checks});
    // Checks that finish after the end of the session must leave neither an answer nor an audit
    // record. The rest of the loop reads the active session, which is gone in this run, hence the
    // early continue.
    if (end_session) {
      EXPECT_FALSE(s.next(100ms));
      EXPECT_EQ(s.new_records(), std::vector<std::string>{});
      continue;
    }
    // The answers come in the order the passwords were sent, each result followed by its own
    // policy: first the wrong one with 4 attempts left, then the right one.
    EXPECT_EQ(s.next(), msg::SessionMsg(msg::UnlockResult{false, 4, false}));
    EXPECT_EQ(s.next(), msg::SessionMsg(msg::CommandPolicy{true, false}));
    EXPECT_EQ(s.next(), msg::SessionMsg(msg::UnlockResult{true, 0, false}));
    EXPECT_EQ(s.next(), msg::SessionMsg(msg::CommandPolicy{true, true}));
    EXPECT_FALSE(s.intake_full());
    // Two checks finished, but the hub is told to go on once, when the intake is free again.
    EXPECT_EQ(resumed, 1);
    // The right password does not wipe out the wrong guess before it: the failure stays counted
    // for the session.
    EXPECT_EQ(s.active().gate.failures, 1u);
  }
}

// Either kind of stored password opens commands and files. With none stored the attempt fails with
// 0 attempts left and yet is not a lock-out: the third field stays false, and the policy says that
// no password is set.
TEST(DispatchUnlock, TheRightPasswordOpensCommandsAndFiles) {
  struct Row {
    Stored stored;
    const char* password;
    msg::UnlockResult result;
    msg::CommandPolicy policy;
    std::string activity;
  };
  const Row table[] = {
      {Stored::Command,
       kCommandPassword,
       {true, 0, false},
       {true, true},
       "Technician unlocked commands and files with your password"},
      {Stored::Unattended,
       kUnattendedPassword,
       {true, 0, false},
       {true, true},
       "Technician unlocked commands and files with your password"},
      {Stored::None,
       "anything",
       {false, 0, false},
       {false, false},
       "Technician asked to run commands, but you have not set a command or unattended password"},
  };
  for (const auto& row : table) {
    Options o;
    o.unattended = false;
    o.password = row.stored;
    Session s(o);
    EXPECT_EQ(s.answers(msg::UnlockCommands{row.password}),
              (std::vector<msg::SessionMsg>{row.result, row.policy}));
    EXPECT_EQ(s.activity(), std::vector<std::string>{row.activity});
    const auto listing = s.answers(msg::FileList{kId, s.files_dir.path().string()});
    ASSERT_EQ(listing.size(), 1u);
    // The same unlock governs files, so the listing has an error exactly when the password was not
    // accepted.
    EXPECT_EQ(listing[0].get_if<msg::FileListResult>()->error.has_value(), !row.result.ok);
  }
}

TEST(DispatchScreen, ControlMessagesSetTheCaptureBlock) {
  Session s;
  auto& ctl = *s.active().capture;
  struct Row {
    std::uint8_t quality, fps;
    std::uint8_t want_quality;
    std::uint32_t want_interval;
  };
  // Quality is held to 30 to 95, and the frame rate becomes an interval of 1000 / fps
  // milliseconds, held to 50 to 500. So 0 fps gives 500 rather than a division by zero, 255 gives
  // 50, and 3 gives 333, rounded down.
  for (const auto& row :
       {Row{0, 0, 30, 500}, Row{255, 255, 95, 50}, Row{50, 3, 50, 333}, Row{95, 20, 95, 50}}) {
    // Cleared in each round, so that the check below shows this message asked for a full frame and
    // not the one before it.
    ctl.force_full.store(false);
    EXPECT_TRUE(s.answers(msg::SetQuality{row.quality, row.fps}).empty());
    EXPECT_EQ(ctl.quality.load(), row.want_quality) << int(row.quality);
    EXPECT_EQ(ctl.interval_ms.load(), row.want_interval) << int(row.fps);
    EXPECT_TRUE(ctl.force_full.load());
  }
  // With 12 frames sent, an acknowledgement of 10 is taken, a later 5 is ignored, and 2^62 is cut
  // down to 12. The acknowledged frame thus never goes back and never passes the sent one.
  ctl.sent_frame.store(12);
  s.send(msg::FrameAck{10});
  s.send(msg::FrameAck{5});
  EXPECT_EQ(ctl.acked_frame.load(), 10u) << "a late acknowledgement never lowers it";
  s.send(msg::FrameAck{std::uint64_t{1} << 62});
  EXPECT_EQ(ctl.acked_frame.load(), 12u) << "frames not sent yet cannot be acknowledged";
  ctl.force_full.store(false);
  // The largest 32-bit value does not fit the signed index as a positive number and must end up as
  // -1.
  s.send(msg::SelectMonitor{4294967295u});
  EXPECT_EQ(ctl.monitor_index.load(), -1);
  EXPECT_TRUE(ctl.force_full.load());
  EXPECT_TRUE(s.answers(msg::CursorShape{}).empty());
  EXPECT_TRUE(ctl.cursor_resend.load());
}

TEST(DispatchInput, NormalPathInjectsSecurePathOnlyRecords) {
  Session s;
  auto& ctl = *s.active().capture;
  // The desktop starts at (100, 50), and the technician's coordinates are relative to that corner:
  // a move to (10, 20) is injected at (110, 70).
  ctl.set_desktop_rect({100, 50, 800, 600});
  s.send(msg::InputEvent{msg::InputKind::MouseMove, 10, 20, 0, 0, 0, false});
  // The carriage return and line feed become one line break, the tab stays, and the delete
  // character and U+0085 (the bytes c2 85) are dropped. That leaves a, line break, tab, b and é:
  // the 5 characters in the record, which holds the count and not the text.
  s.send(msg::TypeText{std::string("a\r\n\tb\x7f") + "\xc2\x85" + "é"});
  ASSERT_TRUE(s.input_log->wait_for(2));
  EXPECT_EQ(s.input_log->lines(), (std::vector<std::string>{"move 110 70", "type a\n\tbé"}));
  EXPECT_EQ(s.new_records(), std::vector<std::string>{R"(input.type_text {"chars":5,"session":")" +
                                                      kSession.to_string() + "\"}"});

  // From here on a secure desktop shows. Input is recorded instead of injected: the press and the
  // release together make one record and one activity line. Typed text also loses its line breaks
  // and tabs, so a, b makes 2 characters.
  ctl.secure_active.store(true);
  s.send(msg::InputEvent{msg::InputKind::MouseDown, 1, 1, 7, 0, 0, false});
  s.send(msg::InputEvent{msg::InputKind::MouseUp, 1, 1, 7, 0, 0, false});
  s.send(msg::TypeText{"a\r\n\tb"});
  EXPECT_EQ(s.new_records(), (std::vector<std::string>{"secure_desktop.input {" + kWho + "}",
                                                       R"(secure_desktop.type_text {"chars":2,"session":")" +
                                                           kSession.to_string() + "\"}"}));
  EXPECT_EQ(s.activity(),
            std::vector<std::string>{"Technician is answering a Windows security prompt (UAC)"});
  ctl.secure_active.store(false);
  // Lines are logged in the order of injection, so anything injected from the secure part would
  // stand before this one and push the count above 3.
  s.send(msg::TypeText{"z"});
  ASSERT_TRUE(s.input_log->wait_for(3));
  EXPECT_EQ(s.input_log->lines().back(), "type z") << "nothing of the secure path was injected";
  EXPECT_EQ(s.input_log->lines().size(), 3u);
}

// The limit counts characters, not bytes: 4100 times é is cut to 4000, and at two bytes each in
// UTF-8 that makes 8000.
TEST(DispatchInput, TypedTextIsCutAtFourThousandCharacters) {
  Session s;
  std::string text;
  for (int i = 0; i < 4100; ++i) text += "é";
  s.send(msg::TypeText{text});
  // Typed in steps of a few characters.
  ASSERT_TRUE(s.input_log->wait_for(4000 / input::kTypeStepChars));
  std::string typed;
  for (const auto& line : s.input_log->lines()) typed += line.substr(std::string("type ").size());
  EXPECT_EQ(typed.size(), 8000u);
}

TEST(DispatchInput, ViewOnlyAndTheEndOfTheSessionDropWhatTheTechnicianQueued) {
  Session s;
  s.active().capture->set_desktop_rect({0, 0, 800, 600});
  const auto move = [](std::int32_t at) {
    return msg::InputEvent{msg::InputKind::MouseMove, at, at, 0, 0, 0, false};
  };
  // The injector is held at the first move, and waiting for its line makes sure that it has taken
  // that move up. The text and the key are then still queued when view-only is switched on, which
  // must drop them, and switching it off again must not bring them back.
  s.input_log->hold();
  s.send(move(1));
  ASSERT_TRUE(s.input_log->wait_for(1));
  s.send(msg::TypeText{std::string(200, 'q')});
  s.send(msg::InputEvent{msg::InputKind::Key, 0, 0, 0, 0, 65, false});
  s.h->engine->on_ui(UiCmd::SetViewOnly{true});
  s.input_log->let_go();
  s.h->engine->on_ui(UiCmd::SetViewOnly{false});
  s.send(move(2));
  ASSERT_TRUE(s.input_log->wait_for(2));

  // A text already being typed stops after its current step.
  s.input_log->hold();
  s.send(msg::TypeText{std::string(200, 'r')});
  ASSERT_TRUE(s.input_log->wait_for(3));
  s.h->engine->on_ui(UiCmd::Disconnect{});
  s.input_log->let_go();
  // The session is over, so this move goes straight to the injector instead of through a message.
  // Its line marks the end: had more of the text been typed, it would stand between the first step
  // and this move.
  s.h->engine->input->send(input::Event{msg::InputKind::MouseMove, 9, 9, 0, 0, 0, false});
  ASSERT_TRUE(s.input_log->wait_for(4));
  EXPECT_EQ(s.input_log->lines(),
            (std::vector<std::string>{"move 1 1", "move 2 2",
                                      "type " + std::string(input::kTypeStepChars, 'r'), "move 9 9"}));
}

// Three things are held, and three presses make four lines, since a mouse press first moves the
// pointer. When control ends, the keys are let go in the reverse order of pressing, Shift before
// Control, and then the button, which brings the log to seven lines.
TEST(DispatchInput, WhatTheTechnicianHoldsIsLetGoWhenControlEnds) {
  using Lines = std::vector<std::string>;
  const auto key = [](std::uint16_t vk, bool up) {
    return msg::InputEvent{msg::InputKind::Key, 0, 0, 0, 0, vk, up};
  };
  const msg::InputEvent left_down{msg::InputKind::MouseDown, 5, 5, 0, 0, 0, false};
  const struct {
    const char* name;
    // Each case takes control away by another route, and all must end in the same seven lines.
    std::function<void(Session&)> withdraw;
  } cases[] = {
      {"view-only", [](Session& s) { s.h->engine->on_ui(UiCmd::SetViewOnly{true}); }},
      {"the user ends", [](Session& s) { s.h->engine->on_ui(UiCmd::Disconnect{}); }},
      {"the hub ends",
       [](Session& s) {
         s.h->engine->on_control(msg::ControlMsg(msg::SessionEnded{kSession, msg::EndReason::TechEnded}));
       }},
      // The key-ups come while a secure desktop shows, and are discarded.
      {"secure desktop",
       [&](Session& s) {
         // The flag is set before the technician's own releases are sent, so those are not
         // injected. The releases in the log must come from the agent, and each appears once.
         s.active().capture->secure_active.store(true);
         s.send(key(16, true));
         s.send(key(17, true));
         s.send(msg::InputEvent{msg::InputKind::MouseUp, 5, 5, 0, 0, 0, false});
       }},
  };
  for (const auto& c : cases) {
    Session s;
    s.active().capture->set_desktop_rect({0, 0, 800, 600});
    s.send(key(17, false));
    s.send(key(16, false));
    s.send(left_down);
    ASSERT_TRUE(s.input_log->wait_for(4)) << c.name;
    c.withdraw(s);
    EXPECT_TRUE(s.input_log->wait_for(7)) << c.name;
    EXPECT_EQ(s.input_log->lines(), (Lines{"key down Control", "key down Shift", "move 5 5", "down left",
                                           "key up Shift", "key up Control", "up left"}))
        << c.name;
  }
}

// The name inside the message is ignored: the user sees the name the session was started with, so
// a sender cannot pose as someone else. The text is cut by characters, 2500 to 2000, and chat
// leaves no audit record.
TEST(DispatchChat, ShowsTheTechniciansNameAndTwoThousandCharacters) {
  Session s;
  std::string text;
  for (int i = 0; i < 2500; ++i) text += "é";
  EXPECT_TRUE(s.answers(msg::Chat{"Mallory", text}).empty());
  std::string shown;
  for (int i = 0; i < 2000; ++i) shown += "é";
  EXPECT_EQ(s.h->drain_events(), (std::vector<UiEvent>{UiEvent::Chat{false, "Ann", shown}}));
  EXPECT_TRUE(s.new_records().empty());
}

TEST(DispatchDisplay, TheTechniciansTextsAreShownCleanedAndRecordedAsSent) {
  // Right-to-left override, isolate, escape and bell: none may reshape what the user reads.
  const std::string hidden = "\u202E\u2066\x1b\x07";
  Session s;
  EXPECT_TRUE(s.answers(msg::Chat{"Mallory", "pay" + hidden + "now"}).empty());
  EXPECT_EQ(s.h->drain_events(), (std::vector<UiEvent>{UiEvent::Chat{false, "Ann", "paynow"}}));

  // The shell takes everything after # as a comment, so the hidden characters travel in the
  // command without changing what it does.
  s.send(msg::RunCommand{kId, msg::Shell::Sh, "true #" + hidden + "x", 0});
  ASSERT_TRUE(s.next_of<msg::CommandExit>());
  EXPECT_EQ(s.activity(), std::vector<std::string>{"Technician ran: true #x"});
  const auto records = s.new_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find("\u202E"), std::string::npos) << "the audit log keeps the text as sent";

  // The technician's name is cleaned as well. It is given when a session starts, so this part
  // starts one itself with the hidden characters in the name.
  EngineHarness h;
  h.engine->start_active(
      kSession, "Ann" + hidden,
      vl_protocol::crypto::SessionCipher(test_key(), kSession.bytes, vl_protocol::crypto::Role::Agent), {},
      true);
  // Starting a session may raise other events too; only the Started ones are kept for the
  // comparison.
  std::vector<UiEvent::Started> started;
  for (const auto& e : h.drain_events())
    if (const auto* st = e.get_if<UiEvent::Started>()) started.push_back(*st);
  EXPECT_EQ(started, (std::vector<UiEvent::Started>{{"Ann", true, true}}));
}

// A chat text keeps its line breaks, with a carriage return and line feed turned into a single
// one. An activity entry is one line, so there a line break or a tab becomes a space, and the
// second line of a command cannot stay hidden from the user.
TEST(DispatchDisplay, ChatKeepsItsLinesAndAnActivityLineShowsEveryLineOfACommand) {
  Session s;
  EXPECT_TRUE(s.answers(msg::Chat{"Mallory", "Line one\r\nLine two\nthree"}).empty());
  EXPECT_EQ(s.h->drain_events(),
            (std::vector<UiEvent>{UiEvent::Chat{false, "Ann", "Line one\nLine two\nthree"}}));

  s.send(msg::RunCommand{kId, msg::Shell::Sh, "true one\ntrue\ttwo", 0});
  ASSERT_TRUE(s.next_of<msg::CommandExit>());
  EXPECT_EQ(s.activity(), std::vector<std::string>{"Technician ran: true one true two"});
}

// Two counters run side by side. Uninstall and unlock each count their own attempts within the
// session, while wrong guesses from both add up in one shared guard: two by uninstall and three by
// unlock make the five that lock unattended access.
TEST(DispatchUnlock, EveryGuessAtTheUnattendedPasswordCountsInTheLockOut) {
  Options o;
  o.password = Stored::Unattended;
  o.unattended = false;
  Session s(o);
  const auto uninstall = [&](const char* password) {
    return s.answers(msg::Software{kId, msg::SoftwareOp::Uninstall, "Vendor.App", std::string(password)});
  };
  const auto unlock = [&](const char* password) {
    s.send(msg::UnlockCommands{password});
    auto result = s.next_of<msg::UnlockResult>();
    EXPECT_TRUE(s.next_of<msg::CommandPolicy>());  // the answer's second half
    return result;
  };
  // The guard is shared, so it is read under its mutex, and with the engine's own clock, because
  // whether it is locked depends on the time.
  const auto locked_out = [&] {
    auto& shared = *s.h->engine->stores.unattended_guard;
    std::lock_guard lock(shared.mutex);
    return shared.guard.locked(s.h->services->clock->now());
  };
  for (const char* left : {"2", "1"})
    EXPECT_EQ(uninstall("wrong"),
              reject(kId, std::string("Wrong unattended password (") + left + " attempt(s) left)."));
  // Unlock starts at 4 left despite the two wrong uninstall guesses, as its own count is separate.
  // After the next one the shared guard stands at four, one short of the lock.
  EXPECT_EQ(unlock("wrong"), (msg::UnlockResult{false, 4, false}));
  EXPECT_EQ(unlock("wrong"), (msg::UnlockResult{false, 3, false}));
  EXPECT_FALSE(locked_out());
  EXPECT_EQ(unlock("wrong"), (msg::UnlockResult{false, 2, false}));
  EXPECT_TRUE(locked_out()) << "five wrong guesses lock unattended access";
  // Locked out: even the right password is not checked.
  EXPECT_EQ(unlock(kUnattendedPassword), (msg::UnlockResult{false, 1, false}));
  // Uninstall had one attempt of its own left, so it is the shared lock-out that refuses the right
  // password here.
  EXPECT_EQ(uninstall(kUnattendedPassword),
            reject(kId, "Uninstall is locked for this session (too many wrong passwords)."));
}

}  // namespace
}  // namespace vl_agent::net
