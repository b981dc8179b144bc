// The real vl-agent in its local-message-channel mode, against a loopback hub and the test
// technician: greeting, channel reading rules, local requests and both pairing roads.
#include "agent_over_channel.hpp"

namespace vl_e2e {
namespace {

TEST_F(AgentOverChannel, GreetsFirstWithHistoryAndKeepsReadingAfterBadLines) {
  // Sixteen old days of audit files: only the fourteen newest may be read.
  for (int day = 1; day <= 16; ++day) {
    // The day is padded to two digits, so the names sort by date. The names need 20 characters and
    // a terminator, which fits.
    char name[32];
    std::snprintf(name, sizeof name, "audit-202001%02d.jsonl", day);
    std::string text;
    if (day <= 2) text = audit_line("too-old", "session.started", "Old");
    // Days 3 to 16 get two ended sessions each, marked by day and position, as d16-0 and d16-1.
    // The chat line added to every file must not turn up in the history.
    for (int i = 0; day > 2 && i < 2; ++i)
      text += audit_line("d" + std::to_string(day) + "-" + std::to_string(i), "session.ended", "Ann");
    text += audit_line("x", "chat.sent", "Ann");
    vl_test::write_file(data_dir / name, text);
  }
  // The files have to be there before the agent starts, because the history goes out in its first
  // message.
  start_agent();

  // Takes the very next event instead of searching by type: the greeting must come before anything
  // else, and its first member must be the type.
  auto hello = agent->next_event(kWait);
  ASSERT_TRUE(hello);
  EXPECT_EQ(text_of(*hello, "type"), "Hello");
  EXPECT_EQ(hello->members[0].key, "type");
  const std::string machine_id = text_of(*hello, "machineId");
  EXPECT_EQ(machine_id.size(), 12u);
  EXPECT_EQ(text_of(*hello, "version"), "0.1.0");
  EXPECT_EQ(text_of(*hello, "serverUrl"), hub_server->url());
  EXPECT_FALSE(bool_of(*hello, "commandPasswordSet"));
  const auto& history = hello->find("history")->items;
  // Ten entries at most, newest first, across files and within each file: d16-1, d16-0, d15-1 and
  // so on. With two entries a day, ten of them reach back five days, so the last is d12-0.
  ASSERT_EQ(history.size(), 10u);
  EXPECT_EQ(text_of(history[0], "ts"), "d16-1");
  EXPECT_EQ(text_of(history[1], "ts"), "d16-0");
  EXPECT_EQ(text_of(history[9], "ts"), "d12-0");
  EXPECT_EQ(text_of(history[0], "tech"), "Ann");

  // Unreadable lines produce nothing; the array form is read.
  for (const char* bad : {"", "not json", R"({"type":"status"})", R"({"type":"Accept"})",
                          R"({"type":"Status","type":"Status"})", R"(["SetViewOnly",true,1])",
                          R"({"type":"TrustCert","entries":[1]})"})
    ASSERT_TRUE(agent->send_line(bad));
  // In the array form the type comes first and the fields follow by position. An extra element
  // spoiled SetViewOnly above, but Status, which has no fields, is answered in spite of one.
  ASSERT_TRUE(agent->send_line(R"(["SetCommandPassword",null,"channel-pw"])"));
  ASSERT_TRUE(agent->send_line(R"(["Status","ignored"])"));
  std::vector<Value> before;
  auto result = agent->next_of_type("PasswordResult", &before, kWait);
  ASSERT_TRUE(result);
  EXPECT_TRUE(bool_of(*result, "ok"));
  EXPECT_EQ(text_of(*result, "message"), "Command password saved");
  // Whatever came before the password's result is checked here. An answer to one of the bad lines,
  // such as a second Hello for the lower-case "status", would be among these events; only news of
  // the connection may be.
  for (const auto& e : before) EXPECT_EQ(text_of(e, "type"), "Connection") << vl_protocol::json::to_string(e);
  auto again = agent->next_of_type("Hello", &before, kWait);
  ASSERT_TRUE(again);
  EXPECT_TRUE(bool_of(*again, "commandPasswordSet"));
  EXPECT_EQ(text_of(*again, "machineId"), machine_id);

  // A hub text with line breaks stays one escaped line.
  register_agent(true);
  // In this raw string \n is two characters, a JSON escape, so the agent decodes a real line
  // break. It must escape it again, because on the channel a line break ends the message.
  hub->send(R"({"type":"EnrollFailed","message":"first line\nsecond line"})");
  std::string line;
  // Reads raw lines, not parsed events: after parsing nobody could tell whether the break had been
  // escaped. The loop ends at the first Enrollment line, or with `line` empty when none comes in
  // time.
  while (auto next = agent->next_line(kWait)) {
    if (next->find("\"Enrollment\"") != std::string::npos) {
      line = *next;
      break;
    }
  }
  EXPECT_NE(line.find(R"("message":"first line\nsecond line")"), std::string::npos) << line;

  // The end of input ends the agent.
  expect_clean_exit();
}

TEST_F(AgentOverChannel, TechnicianPairsByCodeAfterTheUserAccepts) {
  start_agent();
  ASSERT_TRUE(agent->next_of_type("Hello", nullptr, kWait));
  // Remote desktop is switched off before the request comes. Its effect is checked twice below: it
  // is missing from the labels the user is asked about, and it is false in the features the
  // technician receives.
  ASSERT_TRUE(agent->send_line(R"({"type":"SetPolicy","policy":{"rdp":false}})"));
  auto policy = agent->next_of_type("PolicyResult", nullptr, kWait);
  ASSERT_TRUE(policy);
  EXPECT_EQ(text_of(*policy, "message"), "Saved");
  register_agent(false);

  // The name ends in a right-to-left override, written as a JSON escape. The user is shown it
  // without that character, since it could turn the text around it, while the audit trail keeps
  // it.
  hub->send(
      std::string(R"({"type":"ConsentRequest","sessionId":")") + kSessionText +
      R"(","techName":"Ann\u202e","reason":"printer","expiresAt":"2030-01-01T00:00:00Z","unattended":false})");
  auto consent = agent->next_of_type("Consent", nullptr, kWait);
  ASSERT_TRUE(consent);
  EXPECT_EQ(text_of(*consent, "techName"), "Ann");
  std::vector<std::string> labels;
  for (const auto& l : consent->find("features")->items) labels.push_back(l.text);
  EXPECT_EQ(labels, (std::vector<std::string>{"view screen", "control mouse and keyboard", "run commands",
                                              "manage software", "Windows Update", "chat",
                                              "browse and transfer files"}));

  ASSERT_TRUE(agent->send_line(std::string(R"({"type":"Accept","sessionId":")") + kSessionText + "\"}"));
  // Consent given by hand carries no salt, because this road has no stored password; the
  // unattended road sends one. The agent's share must come along, since the technician computes
  // the attempt from it.
  auto response = hub->next_control<msg::ConsentResponse>();
  ASSERT_TRUE(response);
  EXPECT_TRUE(response->accepted);
  EXPECT_FALSE(response->unattended);
  EXPECT_FALSE(response->salt);
  ASSERT_TRUE(response->agent_share);
  EXPECT_EQ(response->agent_share->size(), 65u);
  auto shown = agent->next_of_type("Code", nullptr, kWait);
  ASSERT_TRUE(shown);
  const std::string code = text_of(*shown, "code");
  ASSERT_EQ(code.size(), 5u);
  EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos);

  // The hub now says how long the code holds. The user is shown the code a second time with that
  // time; the code itself must stay the same, as the technician may already have been told it.
  hub->send(std::string(R"({"type":"AwaitingCode","sessionId":")") + kSessionText +
            R"(","expiresAt":"2030-01-01T00:05:00Z"})");
  auto again = agent->next_of_type("Code", nullptr, kWait);
  ASSERT_TRUE(again);
  EXPECT_EQ(text_of(*again, "code"), code);
  EXPECT_EQ(text_of(*again, "expiresAt"), "2030-01-01T00:05:00Z");

  const auto session = *Uuid::parse(kSessionText);
  // The technician knows only the code and the agent's share. From these come a share and a
  // confirmation of the technician's own; the agent checks them and answers with its confirmation,
  // which `tech.confirm` checks in turn. Both sides have then shown that they know the code,
  // without the code passing through the hub.
  auto tech = vl_test::TechPeer::with_code(session.bytes, code);
  auto attempt = tech.attempt(*response->agent_share);
  ASSERT_TRUE(attempt);
  hub->send(std::string(R"({"type":"CodeAttempt","sessionId":")") + kSessionText + R"(","techShare":")" +
            b64(attempt->share) + R"(","confirm":")" + b64(attempt->confirmation) + "\"}");
  auto verdict = hub->next_control<msg::CodeVerdict>();
  ASSERT_TRUE(verdict);
  EXPECT_TRUE(verdict->ok);
  ASSERT_TRUE(verdict->confirm);
  EXPECT_TRUE(tech.confirm(*verdict->confirm));

  hub->send(std::string(R"({"type":"SessionStarted","sessionId":")") + kSessionText +
            R"(","techName":"Ann","machineId":"123456789","allowWindowsUpdate":false})");
  auto started = agent->next_of_type("Started", nullptr, kWait);
  ASSERT_TRUE(started);
  EXPECT_FALSE(bool_of(*started, "unattended"));

  // Three sources meet in this set: the user's policy turned rdp off, and SessionStarted turned
  // windowsUpdate off although the user had been asked about it. The comparison is on the text, so
  // the order of the members counts too.
  auto features = hub->next_session(tech, "SessionFeatures");
  ASSERT_TRUE(features);
  EXPECT_EQ(vl_protocol::json::to_string(*features->find("features")),
            R"({"control":true,"commands":true,"software":true,"rdp":false,"windowsUpdate":false,)"
            R"("chat":true,"files":true,"screen":true})");
  auto command_policy = hub->next_session(tech, "CommandPolicy");
  ASSERT_TRUE(command_policy);
  // A session paired by code starts with its commands locked; the one paired by the unattended
  // password, in the next test, starts unlocked.
  EXPECT_FALSE(bool_of(*command_policy, "unlocked"));

  // The user ends it: the hub hears UserEnded.
  ASSERT_TRUE(agent->send_line(R"({"type":"Disconnect"})"));
  auto end = hub->next_control<msg::EndSession>();
  ASSERT_TRUE(end) << agent->error_output();
  EXPECT_EQ(end->session_id, session);
  EXPECT_EQ(end->reason, msg::EndReason::UserEnded);
  auto ended = agent->next_of_type("Ended", nullptr, kWait);
  ASSERT_TRUE(ended);
  EXPECT_EQ(text_of(*ended, "reason"), "UserEnded");

  // The agent is ended before its audit file is read, so nothing is still being written to it. The
  // day in the file's name is counted in UTC, hence gmtime.
  expect_clean_exit();
  // The audit trail keeps the technician's name as it was sent.
  const std::string audit = vl_test::read_file(data_dir / ("audit-" + [] {
                                                 std::time_t now = std::time(nullptr);
                                                 char day[16];
                                                 std::strftime(day, sizeof day, "%Y%m%d", std::gmtime(&now));
                                                 return std::string(day);
                                               }() + ".jsonl"));
  EXPECT_NE(audit.find("\"tech\":\"Ann\u202e\""), std::string::npos) << audit;
}

TEST_F(AgentOverChannel, TechnicianPairsByUnattendedPasswordAndTheHubDropsMidSession) {
  auto tech = start_paired();
  ASSERT_TRUE(tech);
  auto features = hub->next_session(*tech, "SessionFeatures");
  ASSERT_TRUE(features);
  EXPECT_TRUE(bool_of(*features, "unattended"));
  // Control and screen are off in this session, and the ControlMode message below agrees by saying
  // view only.
  EXPECT_EQ(vl_protocol::json::to_string(*features->find("features")),
            R"({"control":false,"commands":true,"software":true,"rdp":false,"windowsUpdate":true,)"
            R"("chat":true,"files":true,"screen":false})");
  auto command_policy = hub->next_session(*tech, "CommandPolicy");
  ASSERT_TRUE(command_policy);
  EXPECT_TRUE(bool_of(*command_policy, "unlocked"));
  auto control_mode = hub->next_session(*tech, "ControlMode");
  ASSERT_TRUE(control_mode);
  EXPECT_TRUE(bool_of(*control_mode, "viewOnly"));

  // The hub goes away: the session ends with Error and the user hears of the disconnect.
  hub->peer().drop();
  auto ended = agent->next_of_type("Ended", nullptr, kWait);
  ASSERT_TRUE(ended);
  EXPECT_EQ(text_of(*ended, "reason"), "Error");
  auto connection = agent->next_of_type("Connection", nullptr, kWait);
  ASSERT_TRUE(connection);
  EXPECT_EQ(text_of(*connection, "detail"), "Disconnected from server");

  expect_clean_exit();
}

TEST_F(AgentOverChannel, HubUpdateOrdersAreAnsweredAsDisabled) {
  start_agent();
  ASSERT_TRUE(agent->next_of_type("Hello", nullptr, kWait));
  register_agent(false);
  hub->send(R"({"type":"CheckUpdatesNow"})");
  // No session is running, so the order is answered by the registered agent itself. An agent that
  // cannot update must still say so, with an empty machine id, and not leave the hub waiting.
  const auto status = hub->next_control<msg::UpdateStatus>();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->machine_id, "");
  EXPECT_EQ(status->status.state, "disabled");
  EXPECT_EQ(status->status.message,
            "automatic client updates are only available on Windows (Halvenmoor service)");

  expect_clean_exit();
}

TEST_F(AgentOverChannel, FilesAndCommandsWorkAndWhatCommandsLeftEndsWithTheSession) {
  auto tech = start_paired();
  ASSERT_TRUE(tech);

  // A file goes up in two pieces and comes back down the same.
  std::string content;
  // 13 and 256 have no common factor, so every byte value occurs in each 256 bytes, zero and those
  // above 127 included. A transfer that treated the content as text would change it.
  for (int i = 0; i < 400'000; ++i) content.push_back(static_cast<char>(i * 13 % 256));
  const std::string path = (home.path() / "sent.bin").string();
  const auto upload = *Uuid::parse("0a0a0a0a-0000-4000-8000-000000000001");
  const auto half = content.size() / 2;
  send_session(*tech, msg::FileUpload{upload, path, 0, vl_test::bytes_of(content.substr(0, half)), false});
  send_session(*tech, msg::FileUpload{upload, path, half, vl_test::bytes_of(content.substr(half)), true});
  // A successful answer carries the offset after its chunk, not the one it was sent with: 200,000
  // for the first piece and 400,000 for the second.
  for (std::uint64_t want : {std::uint64_t(half), std::uint64_t(content.size())}) {
    auto result = hub->next_session(*tech, "FileUploadResult");
    ASSERT_TRUE(result);
    EXPECT_TRUE(bool_of(*result, "ok")) << vl_protocol::json::to_string(*result);
    EXPECT_EQ(result->find("offset")->unsigned_value, want);
  }
  EXPECT_EQ(vl_test::read_file(path), content);

  const auto download = *Uuid::parse("0a0a0a0a-0000-4000-8000-000000000002");
  send_session(*tech, msg::FileDownload{download, path});
  std::string back;
  // Chunks are joined in the order they arrive until one is marked as the end. A missing chunk
  // makes `next_session` return nothing, and the ASSERT then leaves the test, so the loop cannot
  // run forever.
  for (;;) {
    auto chunk = hub->next_session(*tech, "FileChunk");
    ASSERT_TRUE(chunk);
    const auto* error = chunk->find("error");
    ASSERT_TRUE(!error || error->is_null()) << vl_protocol::json::to_string(*chunk);
    auto data = vl_protocol::b64::decode(chunk->find("data")->text);
    ASSERT_TRUE(data);
    back.append(data.value().begin(), data.value().end());
    if (bool_of(*chunk, "eof")) break;
  }
  EXPECT_EQ(back, content);

  // A command's output and exit arrive.
  const auto echo = *Uuid::parse("0a0a0a0a-0000-4000-8000-000000000003");
  // The exit code is 4 so that a status which was never passed on cannot look right by being zero.
  send_session(*tech, msg::RunCommand{echo, msg::Shell::Sh, "echo hello from the shell; exit 4", 0});
  auto output = hub->next_session(*tech, "CommandOutput");
  ASSERT_TRUE(output);
  EXPECT_EQ(text_of(*output, "chunk"), "hello from the shell\n");
  auto exit = hub->next_session(*tech, "CommandExit");
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->find("exitCode")->unsigned_value, 4u);

  // A command that leaves a child behind: its process group ends with the session.
  const long group = start_leftover(*tech);
  ASSERT_GT(group, 0);
  // The group must be seen alive before the connection drops; otherwise its absence afterwards
  // would prove nothing.
  ASSERT_FALSE(live_members(group).empty());

  hub->peer().drop();
  auto ended = agent->next_of_type("Ended", nullptr, kWait);
  ASSERT_TRUE(ended);
  EXPECT_EQ(text_of(*ended, "reason"), "Error");
  EXPECT_TRUE(gone_in_time(group)) << "the command's group outlived the session";

  expect_clean_exit();
}

// Today's audit trail of the agent in `data_dir`; empty when there is none.
std::string audit_trail(const std::filesystem::path& data_dir) {
  std::string text;
  // Matches by prefix, so the day need not be worked out. Several files would be joined in
  // whatever order the folder gives them. The folder itself must exist, or the iterator throws.
  for (const auto& entry : std::filesystem::directory_iterator(data_dir))
    if (entry.path().filename().string().rfind("audit-", 0) == 0) text += vl_test::read_file(entry.path());
  return text;
}

// A listing of a large folder keeps the file work busy while the technician starts an
// upload and cancels it at once: the cancel applies after the chunk before it.
TEST_F(AgentOverChannel, AnUploadCancelledBehindALongListingLeavesNothingOpenOrOnDisk) {
  const auto folder = home.path() / "many";
  std::filesystem::create_directories(folder);
  // Each stream is a temporary that creates an empty file and closes it at once. It is the number
  // of files that makes the listing slow.
  for (int i = 0; i < 20'000; ++i) std::ofstream(folder / ("file-" + std::to_string(i)));
  auto tech = start_paired();
  ASSERT_TRUE(tech);

  const auto id = *Uuid::parse("0a0a0a0a-0000-4000-8000-000000000011");
  const auto target = home.path() / "cancelled.bin";
  send_session(*tech, msg::FileList{Uuid::random_v4(), folder.string()});
  // All four messages go out without waiting for an answer, so the upload, the cancel and the late
  // chunk queue up behind the listing. The late chunk's offset, 5, is just the length of "first":
  // it is refused because the upload is gone, not because it does not fit.
  send_session(*tech, msg::FileUpload{id, target.string(), 0, vl_test::bytes_of("first"), false});
  send_session(*tech, msg::FileCancel{id});
  // A chunk after the cancel finds no upload open.
  send_session(*tech, msg::FileUpload{id, target.string(), 5, vl_test::bytes_of("second"), true});
  auto listed = hub->next_session(*tech, "FileListResult");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->find("entries")->items.size(), 20'000u);
  auto first = hub->next_session(*tech, "FileUploadResult");
  ASSERT_TRUE(first);
  EXPECT_TRUE(bool_of(*first, "ok")) << vl_protocol::json::to_string(*first);
  auto after = hub->next_session(*tech, "FileUploadResult");
  ASSERT_TRUE(after);
  EXPECT_FALSE(bool_of(*after, "ok"));
  EXPECT_EQ(text_of(*after, "error"), "unknown upload");

  // The disk is looked at only after the agent has exited, when no work can be left that might
  // still create or remove a file.
  expect_clean_exit();
  EXPECT_FALSE(std::filesystem::exists(target.string() + ".partial"));
  EXPECT_FALSE(std::filesystem::exists(target));
}

// A technician streams a large upload without waiting for answers while the file work is
// busy with listings: the agent stops taking frames until it catches up, and refuses none.
TEST_F(AgentOverChannel, AnUploadStreamedBehindLongListingsIsTakenWholeAtTheFilesPace) {
  const auto folder = home.path() / "many";
  std::filesystem::create_directories(folder);
  for (int i = 0; i < 20'000; ++i) std::ofstream(folder / ("file-" + std::to_string(i)));
  auto tech = start_paired();
  ASSERT_TRUE(tech);

  for (int i = 0; i < 2; ++i) send_session(*tech, msg::FileList{Uuid::random_v4(), folder.string()});
  const auto id = *Uuid::parse("0a0a0a0a-0000-4000-8000-000000000013");
  const auto target = home.path() / "streamed.bin";
  // 3 MiB a part and five parts make 15 MiB, sent in one go behind two listings.
  constexpr std::size_t kPart = std::size_t{3} << 20;
  constexpr int kParts = 5;
  for (int i = 0; i < kParts; ++i)
    send_session(*tech,
                 msg::FileUpload{id, target.string(), i * kPart,
                                 vl_test::Bytes(kPart, static_cast<std::uint8_t>('a' + i)), i == kParts - 1});
  // The listings' answers are skipped on the way, as `next_session` drops what comes before the
  // type asked for. Each part is answered in turn with the offset after it, from 3,145,728 up to
  // 15,728,640, so a refused or reordered part shows at its own place.
  for (int i = 1; i <= kParts; ++i) {
    auto result = hub->next_session(*tech, "FileUploadResult");
    ASSERT_TRUE(result) << hub->last_error();
    EXPECT_TRUE(bool_of(*result, "ok")) << vl_protocol::json::to_string(*result);
    EXPECT_EQ(result->find("offset")->unsigned_value, i * kPart);
  }
  EXPECT_EQ(std::filesystem::file_size(target), kParts * kPart);
  // Still answering once it has caught up.
  send_session(*tech, msg::Ping{77});
  auto pong = hub->next_session(*tech, "Pong");
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->find("n")->unsigned_value, 77u);

  expect_clean_exit();
}

// The session ends as the technician's last chunk of a large upload is written: once the
// agent has finished, the file is either in place with its record or not there at all.
TEST_F(AgentOverChannel, AnUploadWhoseSessionEndsAtItsLastChunkLeavesARecordedFileOrNone) {
  auto tech = start_paired();
  ASSERT_TRUE(tech);
  const auto target = home.path() / "last.bin";
  // As large as a hub frame carries, so that the writing takes a while.
  const std::string content(std::size_t{11} << 20, 'z');
  // One chunk that starts at 0 and is also the last, so the whole upload hangs on a single write
  // and rename. The end of the session is sent right behind it, to arrive while that work goes on.
  send_session(*tech, msg::FileUpload{*Uuid::parse("0a0a0a0a-0000-4000-8000-000000000012"), target.string(),
                                      0, vl_test::bytes_of(content), true});
  hub->send(std::string(R"({"type":"SessionEnded","sessionId":")") + kSessionText +
            R"(","reason":"TechEnded"})");
  ASSERT_TRUE(agent->next_of_type("Ended", nullptr, kWait));

  expect_clean_exit();
  EXPECT_FALSE(std::filesystem::exists(target.string() + ".partial"));
  const std::string audit = audit_trail(data_dir);
  const bool recorded = audit.find(R"("event":"files.upload")") != std::string::npos &&
                        audit.find(target.string()) != std::string::npos;
  // Timing decides whether the file lands, so both outcomes pass. What may not happen is a file
  // without its audit record or one shorter than was sent. The property below notes in the test
  // report which outcome it was.
  if (std::filesystem::exists(target)) {
    EXPECT_TRUE(recorded) << "a file landed without its record";
    EXPECT_EQ(std::filesystem::file_size(target), content.size());
  }
  RecordProperty("landed", std::filesystem::exists(target) ? "yes" : "no");
}

TEST_F(AgentOverChannel, WhatACommandMovedIntoASessionOfItsOwnEndsWithTheSession) {
  auto tech = start_paired();
  ASSERT_TRUE(tech);
  const auto id = *Uuid::parse("0a0a0a0a-0000-4000-8000-000000000005");
  // The shell starts the job in its own process group, so setsid need not fork: the pid printed by
  // $! stays the pid of sleep and becomes the id of its new group. With its output sent to
  // /dev/null, the child does not keep the command's output open.
  send_session(*tech, msg::RunCommand{id, msg::Shell::Sh, "setsid sleep 1000 >/dev/null 2>&1 & echo $!", 0});
  auto printed = hub->next_session(*tech, "CommandOutput");
  ASSERT_TRUE(printed);
  // The output ends in a line break, at which stol stops.
  const long escaped = std::stol(text_of(*printed, "chunk"));
  ASSERT_TRUE(hub->next_session(*tech, "CommandExit"));
  // Out of the command's group and session, and its shell is gone: setsid may run only after
  // the shell has ended and its exit has been reported.
  ASSERT_TRUE(eventually([escaped] { return live_members(escaped) == std::vector<long>{escaped}; }))
      << "the setsid child did not lead a group of its own";

  hub->peer().drop();
  ASSERT_TRUE(agent->next_of_type("Ended", nullptr, kWait));
  EXPECT_TRUE(gone_in_time(escaped)) << "a command's setsid child outlived the session";
  // Reaped too, not left as a zombie of the agent.
  EXPECT_TRUE(eventually([escaped] { return !std::filesystem::exists("/proc/" + std::to_string(escaped)); }));

  expect_clean_exit();
}

TEST_F(AgentOverChannel, AFilesGrantCannotPlantAPasswordRecordNorCutTheAuditTrail) {
  auto tech = start_paired();
  ASSERT_TRUE(tech);
  const auto record = data_dir / "unattended-password.json";
  const std::string stored = vl_test::read_file(record);
  ASSERT_FALSE(stored.empty());
  // The audit file is looked up while the session runs: the pairing has already written to it, so
  // there is a trail that an upload could cut short.
  std::filesystem::path audit;
  for (const auto& entry : std::filesystem::directory_iterator(data_dir))
    if (entry.path().filename().string().rfind("audit-", 0) == 0) audit = entry.path();
  ASSERT_FALSE(audit.empty());

  // A record only the technician knows the password of, and a one-byte audit file.
  const std::string planted = R"({"salt":"AAAAAAAAAAAAAAAAAAAAAA==","hash":"planted"})";
  const std::pair<std::filesystem::path, std::string> uploads[] = {{record, planted}, {audit, "x"}};
  // Each upload is a single last chunk, which would replace its target at once if it were let
  // through. The record would then hold the technician's choice, and the trail would shrink to one
  // byte.
  for (const auto& [target, content] : uploads) {
    send_session(*tech,
                 msg::FileUpload{Uuid::random_v4(), target.string(), 0, vl_test::bytes_of(content), true});
    auto result = hub->next_session(*tech, "FileUploadResult");
    ASSERT_TRUE(result);
    EXPECT_FALSE(bool_of(*result, "ok"));
    EXPECT_EQ(text_of(*result, "error"),
              target.string() + ": the support agent's own files cannot be reached from a session");
  }
  // The record must be unchanged to the byte. Finding the refusal in the audit file shows two
  // things: that the file was not replaced, and that the attempt was written down.
  EXPECT_EQ(vl_test::read_file(record), stored);
  EXPECT_NE(vl_test::read_file(audit).find(R"("event":"files.refused")"), std::string::npos);

  // The session ends; the next unattended request still takes the user's password, not one
  // the technician chose.
  hub->send(std::string(R"({"type":"SessionEnded","sessionId":")") + kSessionText +
            R"(","reason":"TechEnded"})");
  ASSERT_TRUE(agent->next_of_type("Ended", nullptr, kWait));
  const std::string next_session = "7e1d2f5a-8c2b-4d63-8b9f-4c3a2e1d0f9b";
  hub->send(std::string(R"({"type":"ConsentRequest","sessionId":")") + next_session +
            R"(","techName":"Bo","reason":"again","expiresAt":"2030-01-01T00:00:00Z","unattended":true,)"
            R"("features":{"screen":false}})");
  // Nobody accepts on the channel this time: an unattended request is answered by the agent alone,
  // with the salt of the stored password.
  auto response = hub->next_control<msg::ConsentResponse>();
  ASSERT_TRUE(response);
  ASSERT_TRUE(response->salt && response->agent_share);
  // The intruder uses the right salt but a password the user never set. The agent must answer the
  // attempt with a plain no.
  vl_test::TechPeer intruder(Uuid::parse(next_session)->bytes, vl_test::TechPeer::Kind::Unattended,
                             record_hash("planted-password", *response->salt));
  auto attempt = intruder.attempt(*response->agent_share);
  ASSERT_TRUE(attempt);
  hub->send(std::string(R"({"type":"CodeAttempt","sessionId":")") + next_session + R"(","techShare":")" +
            b64(attempt->share) + R"(","confirm":")" + b64(attempt->confirmation) + "\"}");
  auto verdict = hub->next_control<msg::CodeVerdict>();
  ASSERT_TRUE(verdict);
  EXPECT_FALSE(verdict->ok);

  expect_clean_exit();
}

TEST_F(AgentOverChannel, AHardLinkToThePasswordRecordIsNeitherReadNorWritten) {
  auto tech = start_paired();
  ASSERT_TRUE(tech);
  const auto record = data_dir / "unattended-password.json";
  const std::string stored = vl_test::read_file(record);
  ASSERT_FALSE(stored.empty());
  // Other names of the record in an ordinary folder: one to read, one where an upload
  // writes before its rename.
  const auto folder = home.path() / "files";
  std::filesystem::create_directories(folder);
  // A hard link is the same file under another name, with no link to follow and nothing in its
  // path to give it away. It can be recognised only by comparing the file itself with the record.
  std::filesystem::create_hard_link(record, folder / "copy.json");
  std::filesystem::create_hard_link(record, folder / "notes.txt.partial");

  const auto got = download_of(*hub, *tech, (folder / "copy.json").string());
  EXPECT_EQ(got.error, (folder / "copy.json").string() + kOwn);
  EXPECT_EQ(got.bytes, "");

  // The upload names notes.txt, but its bytes go first to notes.txt.partial, which here is the
  // record. Checking the target's name alone would overwrite the password, so the refusal must
  // come before the first byte, and it names the partial file.
  send_session(*tech, msg::FileUpload{Uuid::random_v4(), (folder / "notes.txt").string(), 0,
                                      vl_test::bytes_of(R"({"salt":"AAAA","hash":"planted"})"), true});
  auto result = hub->next_session(*tech, "FileUploadResult");
  ASSERT_TRUE(result);
  EXPECT_FALSE(bool_of(*result, "ok"));
  EXPECT_EQ(text_of(*result, "error"), (folder / "notes.txt.partial").string() + kOwn);
  EXPECT_EQ(vl_test::read_file(record), stored);
  EXPECT_FALSE(std::filesystem::exists(folder / "notes.txt"));

  // An ordinary file beside them still goes both ways.
  vl_test::write_file(folder / "plain.txt", "plain");
  EXPECT_EQ(download_of(*hub, *tech, (folder / "plain.txt").string()).bytes, "plain");

  expect_clean_exit();
}

TEST_F(AgentOverChannel, ASecondMountOfTheDataDirectoryIsRefusedAsTheDataDirectory) {
  // A bind mount shows the data directory under a second path that contains no link, so resolving
  // paths does not reveal it. The agent's shell ends in exec, so the process the test started
  // becomes the agent itself.
  if (::geteuid() != 0) GTEST_SKIP() << "a second mount needs root in a mount namespace of its own";
  const auto mirror = home.path() / "files" / "mirror";
  std::filesystem::create_directories(mirror);
  // The data directory must exist before it can be mounted elsewhere, so the test creates it
  // instead of leaving that to the agent, open to its owner alone.
  std::filesystem::create_directories(data_dir);
  std::filesystem::permissions(data_dir, std::filesystem::perms::owner_all);
  // Tries the same mount in a namespace that vanishes with the command, so the host's mounts stay
  // as they are. A system that forbids it skips the test instead of failing it.
  const std::string probe = "unshare -m --propagation private mount --bind '" + data_dir.string() + "' '" +
                            mirror.string() + "' 2>/dev/null";
  if (std::system(probe.c_str()) != 0) GTEST_SKIP() << "no mount namespace can be made here";
  // The agent runs in a mount namespace of its own where the data directory is mounted a
  // second time in an ordinary folder; the test reads the data directory itself.
  start_agent({"/usr/bin/unshare", "-m", "--propagation", "private", "--", "/bin/sh", "-c",
               "mount --bind \"$0\" \"$1\" && exec \"$2\" --ipc", data_dir.string(), mirror.string()});
  ASSERT_TRUE(agent->next_of_type("Hello", nullptr, kWait)) << agent->error_output();
  auto tech = pair_unattended();
  ASSERT_TRUE(tech);
  const auto record = data_dir / "unattended-password.json";
  const std::string stored = vl_test::read_file(record);
  ASSERT_FALSE(stored.empty());
  // This path leads to the record only inside the agent's namespace; for the test the mirror is an
  // empty folder. That is why the checks on disk below go through `data_dir`, where a partial file
  // written through the mirror would appear.
  const std::string there = (mirror / "unattended-password.json").string();

  send_session(*tech, msg::FileUpload{Uuid::random_v4(), there, 0,
                                      vl_test::bytes_of(R"({"salt":"AAAA","hash":"planted"})"), true});
  auto result = hub->next_session(*tech, "FileUploadResult");
  ASSERT_TRUE(result);
  EXPECT_FALSE(bool_of(*result, "ok"));
  EXPECT_EQ(text_of(*result, "error"), there + kOwn);
  EXPECT_EQ(vl_test::read_file(record), stored);
  EXPECT_FALSE(std::filesystem::exists(data_dir / "unattended-password.json.partial"));

  const auto got = download_of(*hub, *tech, there);
  EXPECT_EQ(got.error, there + kOwn);
  EXPECT_EQ(got.bytes, "");

  const auto listing = Uuid::random_v4();
  // Listing is refused as well: the names in the data directory are not given away either.
  send_session(*tech, msg::FileList{listing, mirror.string()});
  auto listed = hub->next_session(*tech, "FileListResult");
  ASSERT_TRUE(listed);
  EXPECT_EQ(text_of(*listed, "error"), mirror.string() + kOwn);

  expect_clean_exit();
}

TEST_F(AgentOverChannel, ALinkFlippedDuringDownloadsNeverHandsOutTheRecord) {
  auto tech = start_paired();
  ASSERT_TRUE(tech);
  const auto record = data_dir / "unattended-password.json";
  const std::string stored = vl_test::read_file(record);
  ASSERT_FALSE(stored.empty());
  const auto folder = home.path() / "files";
  vl_test::write_file(folder / "harmless.txt", "nothing to see here");
  const auto link = folder / "flip";
  std::filesystem::create_symlink(folder / "harmless.txt", link);

  // A local process turns the link between the two as fast as it can, each turn whole.
  std::atomic<bool> stop{false};
  // The new link is made under another name and renamed over the old one. A rename replaces it in
  // one step, so at every moment the link exists and points to one of the two files. Errors go
  // into `ec`, because an exception leaving the thread would end the whole test program.
  std::thread flipper([&] {
    const auto next = folder / "flip.next";
    for (bool to_record = true; !stop.load(); to_record = !to_record) {
      std::error_code ec;
      std::filesystem::remove(next, ec);
      std::filesystem::create_symlink(to_record ? record : folder / "harmless.txt", next, ec);
      std::filesystem::rename(next, link, ec);
    }
  });
  int harmless = 0;
  int refused = 0;
  // Use only EXPECT until the thread is joined: an ASSERT would return from the test, and
  // destroying a thread that is still joinable ends the program.
  for (int i = 0; i < 150; ++i) {
    const auto got = download_of(*hub, *tech, link.string());
    EXPECT_NE(got.bytes, stored) << "download " << i << " handed out the record";
    if (got.bytes == "nothing to see here") ++harmless;
    if (got.error == link.string() + kOwn) ++refused;
  }
  stop = true;
  flipper.join();
  // Every download must end in one of two ways, the whole harmless file or the refusal; a mixture
  // or another error breaks the sum. How often the link is caught on the record depends on timing,
  // so only the harmless count must be above zero, which shows that links can be downloaded
  // through at all.
  EXPECT_EQ(harmless + refused, 150);
  EXPECT_GT(harmless, 0);

  expect_clean_exit();
}

TEST_F(AgentOverChannel, ALinkOnTheWayToTheDataDirectoryCannotBeReplacedToSwitchTheGuardOff) {
  // The user keeps their data folder elsewhere, reached by a link in a folder they write to.
  const auto real = home.path() / "elsewhere";
  std::filesystem::create_directories(real);
  // These fixture fields must be set before the agent starts. The agent is given the path through
  // the link, while the test reads the real folder behind it.
  xdg_data_home = home.path() / "data-link";
  std::filesystem::create_directory_symlink(real, xdg_data_home);
  data_dir = real / "halvenmoor";
  auto tech = start_paired();
  ASSERT_TRUE(tech);
  const auto record = data_dir / "unattended-password.json";
  const std::string stored = vl_test::read_file(record);
  ASSERT_FALSE(stored.empty());

  // The target is the link itself. An upload ends with a rename, which would put an ordinary file
  // in the link's place, and the agent's path to its own data would lead nowhere.
  EXPECT_EQ(upload_error(*hub, *tech, xdg_data_home.string(), "a file now"), xdg_data_home.string() + kOwn);
  EXPECT_TRUE(std::filesystem::is_symlink(xdg_data_home));
  // Whatever became of the link, the record stays out of reach by either of its paths.
  for (const auto& path : {record, xdg_data_home / "halvenmoor" / "unattended-password.json"}) {
    SCOPED_TRACE(path);
    const auto got = download_of(*hub, *tech, path.string());
    EXPECT_EQ(got.error, path.string() + kOwn);
    EXPECT_EQ(got.bytes, "");
    EXPECT_EQ(upload_error(*hub, *tech, path.string(), R"({"salt":"AAAA","hash":"planted"})"),
              path.string() + kOwn);
  }
  EXPECT_EQ(vl_test::read_file(record), stored);

  // Each refusal is in the trail, which stayed where the agent keeps it.
  std::size_t refused = 0;
  // Counts every refusal in the trail, moving on one character after each match. Five are due: the
  // upload onto the link, then a download and an upload for each of the record's two paths.
  for (const auto& entry : std::filesystem::directory_iterator(data_dir)) {
    if (entry.path().filename().string().rfind("audit-", 0) != 0) continue;
    const std::string trail = vl_test::read_file(entry.path());
    for (auto at = trail.find(R"("event":"files.refused")"); at != std::string::npos;
         at = trail.find(R"("event":"files.refused")", at + 1))
      ++refused;
  }
  EXPECT_EQ(refused, 5U);

  expect_clean_exit();
}

TEST_F(AgentOverChannel, TheUpdatesFilesBesideTheProgramCannotBeWritten) {
  // A copy of the agent in a folder of its own, as installed, with what an update leaves there.
  const auto bin = home.path() / "bin";
  // Makes the program's folder and the staging folder inside it in one call.
  std::filesystem::create_directories(bin / ".update-stage.new");
  std::filesystem::copy_file(agent_binary(), bin / "vl-agent");
  vl_test::write_file(bin / "version.txt", "0.1.0");
  agent_program = bin / "vl-agent";
  start_agent();
  ASSERT_TRUE(agent->next_of_type("Hello", nullptr, kWait)) << agent->error_output();
  auto tech = pair_unattended();
  ASSERT_TRUE(tech);

  // The first of the three exists, while the script and the staged program do not. The guard must
  // therefore refuse names that are still free, not only protect files it finds.
  for (const char* name : {"version.txt", ".update-apply.sh", ".update-stage.new/vl-agent"}) {
    const std::string path = (bin / name).string();
    EXPECT_EQ(upload_error(*hub, *tech, path, "999.0.0"), path + kOwn);
  }
  EXPECT_EQ(vl_test::read_file(bin / "version.txt"), "0.1.0");
  EXPECT_FALSE(std::filesystem::exists(bin / ".update-apply.sh"));
  EXPECT_FALSE(std::filesystem::exists(bin / ".update-stage.new" / "vl-agent"));
  // A file of the user's beside the program still goes.
  EXPECT_EQ(upload_error(*hub, *tech, (bin / "notes.txt").string(), "notes"), "");
  EXPECT_EQ(vl_test::read_file(bin / "notes.txt"), "notes");

  expect_clean_exit();
}

// A copy of the agent run from a folder that ignores letter case (a FAT or NTFS stick): another
// spelling of the configuration it reads at its next start is that file.
TEST_F(AgentOverChannel, AnotherSpellingOfTheConfigurationOnAFolderThatIgnoresCaseCannotBeWritten) {
  const auto stick = home.path() / "stick";
  std::filesystem::create_directories(stick / "bin");
  std::filesystem::copy_file(agent_binary(), stick / "bin" / "vl-agent");
  // The agent runs from this view of the folder, in which letter case does not matter. It has to
  // end before `view` goes out of scope, which the clean exit at the end of the test sees to.
  vl_test::FuseMount view(VL_FOLD_FS_BINARY, {stick.string()}, home.path() / "view");
  if (!view.why().empty()) GTEST_SKIP() << view.why();
  const auto bin = view.dir() / "bin";
  agent_program = bin / "vl-agent";
  start_agent();
  ASSERT_TRUE(agent->next_of_type("Hello", nullptr, kWait)) << agent->error_output();
  auto tech = pair_unattended();
  ASSERT_TRUE(tech);

  // There is no configuration in the folder yet, so the agent cannot find out by comparing files:
  // it has to see that the name would be taken for its own.
  const std::string planted = (bin / "Config.json").string();
  EXPECT_EQ(upload_error(*hub, *tech, planted, R"({"serverUrl":"wss://hub.example.net"})"), planted + kOwn);
  // A file of the user's beside the program still goes, and nothing else is left there.
  EXPECT_EQ(upload_error(*hub, *tech, (bin / "Notes.txt").string(), "notes"), "");
  std::vector<std::string> names;
  // Reads the real folder, not the view, so the names appear as they were written. A leftover
  // partial file or a planted configuration would lengthen the list. Capitals sort before small
  // letters, hence Notes.txt first.
  for (const auto& entry : std::filesystem::directory_iterator(stick / "bin"))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Notes.txt", "vl-agent"}));
  EXPECT_EQ(vl_test::read_file(stick / "bin" / "Notes.txt"), "notes");

  expect_clean_exit();
}

TEST_F(AgentOverChannel, ATerminationSignalKillsWhatCommandsLeftThenEndsTheAgentAsItWould) {
  auto tech = start_paired();
  ASSERT_TRUE(tech);
  const long group = start_leftover(*tech);
  ASSERT_GT(group, 0);
  ASSERT_FALSE(live_members(group).empty());

  // The agent has to clean up first and then still report the signal: 128 + 15 gives 143, the
  // status a shell shows for a program ended by SIGTERM. There is no clean exit to expect
  // afterwards, as the process is gone.
  ASSERT_EQ(::kill(agent->pid(), SIGTERM), 0);
  EXPECT_EQ(agent->wait_exit(kWait), 128 + SIGTERM) << agent->error_output();
  EXPECT_TRUE(gone_in_time(group)) << "the command's group outlived the agent";
}

TEST(AgentProgram, WindowModeWithoutADisplayEndsWithAFailureStatus) {
  vl_test::TempDir home;
  // Without the --ipc argument the agent opens its window mode, and the environment given here
  // names no display. It must give up with a status its caller can see, not wait for a window that
  // cannot come.
  AgentProcess agent(agent_binary(), {},
                     {{"HOME", home.path().string()},
                      {"XDG_DATA_HOME", home.path().string()},
                      {"VL_SERVER_URL", "ws://127.0.0.1:9/hub/session"}});
  ASSERT_TRUE(agent.started());
  const auto status = agent.wait_exit(kWait);
  ASSERT_TRUE(status) << "the agent kept running without a window";
  EXPECT_EQ(*status, 1) << agent.error_output();
  // Window mode logs on standard output.
  EXPECT_NE(agent.unread_output().find("cannot open a window"), std::string::npos);
}

// A thread nobody named carries the program's name: in `top -H` it could be anything.
TEST_F(AgentOverChannel, EveryThreadOfTheAgentIsNamed) {
  start_agent();
  register_agent(false);
  std::string program;
  // Linux gives a new thread the name of the one that created it, so an unnamed thread shows the
  // program's name. It is read from /proc instead of written out, because the kernel cuts names to
  // 15 characters and both sides of the comparison must be cut alike.
  std::getline(std::ifstream("/proc/" + std::to_string(agent->pid()) + "/comm"), program);
  ASSERT_FALSE(program.empty());
  std::vector<std::string> names;
  // A thread carries the inherited name until it is given its own, and the threads start at their
  // own pace, so the list is read again until it settles. Three expected names are required too;
  // an agent with no other threads yet would otherwise pass.
  const bool named = eventually([&] {
    names = other_thread_names(agent->pid());
    const auto has = [&](const std::string& name) {
      return std::find(names.begin(), names.end(), name) != names.end();
    };
    return !has(program) && has("channel") && has("engine") && has("pool");
  });
  std::string seen;
  for (const auto& name : names) seen += name + " ";
  EXPECT_TRUE(named) << "threads besides the main one: " << seen;
  expect_clean_exit();
}

}  // namespace
}  // namespace vl_e2e
