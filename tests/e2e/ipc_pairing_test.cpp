// The real vl-agent in its local-message-channel mode, against a loopback hub and the test
// technician: greeting, channel reading rules, local requests and both pairing roads.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent.hpp"
#include "support/fake_hub.hpp"
#include "support/files.hpp"
#include "support/fuse_mount.hpp"
#include "support/tech_peer.hpp"
#include "support/temp_dir.hpp"
#include "vl_agent/runtime/process_registry.hpp"
#include "vl_protocol/b64.hpp"
#include "vl_protocol/json.hpp"
#include "vl_protocol/messages.hpp"
#include "vl_protocol/uuid.hpp"

namespace vl_e2e {
namespace {

namespace msg = vl_protocol::messages;
using vl_protocol::Uuid;
using vl_protocol::json::Value;

constexpr auto kWait = std::chrono::seconds(20);
// Cost of the agent's password records: the technician derives the same hash.
constexpr unsigned kIterations = 210'000;

const char* kSessionText = "6d0c1f4e-7b1a-4c52-9a8e-3b2f1d0c9e8a";
const char* kUnattended = "unattended-secret";

std::string b64(const vl_test::Bytes& bytes) {
  return vl_protocol::b64::encode(bytes);
}

// The hash an unattended-password record keeps for `password` with this salt.
std::array<std::uint8_t, 32> record_hash(const std::string& password, const vl_test::Bytes& salt) {
  std::array<std::uint8_t, 32> hash{};
  EXPECT_EQ(
      PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                        static_cast<int>(salt.size()), kIterations, EVP_sha256(), hash.size(), hash.data()),
      1);
  return hash;
}

// The process ids of `group` that are alive (not zombies), read from /proc.
std::vector<long> live_members(long group) {
  std::vector<long> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto proc = vl_agent::runtime::read_process(static_cast<pid_t>(std::stol(name)));
    if (!proc) continue;
    if (proc->pgrp == group && proc->state != 'Z' && proc->state != 'X') out.push_back(proc->pid);
  }
  return out;
}

// True once no member of `group` is alive, within the test's patience.
bool gone_in_time(long group) {
  return eventually([group] { return live_members(group).empty(); });
}

class AgentOverChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    hub_server = vl_test::FakeHub::start_ws();
    ASSERT_NE(hub_server, nullptr);
    xdg_data_home = home.path() / "data";
    data_dir = xdg_data_home / "halvenmoor";
    agent_program = agent_binary();
  }

  // `wrapper`: a program and its arguments that run the agent's path and "--ipc" in turn.
  void start_agent(std::vector<std::string> wrapper = {}) {
    std::filesystem::path binary = agent_program;
    std::vector<std::string> args{"--ipc"};
    if (!wrapper.empty()) {
      binary = wrapper.front();
      args.assign(wrapper.begin() + 1, wrapper.end());
      args.push_back(agent_program.string());
    }
    agent.emplace(binary, args,
                  std::map<std::string, std::string>{{"HOME", home.path().string()},
                                                     {"XDG_DATA_HOME", xdg_data_home.string()},
                                                     {"VL_SERVER_URL", hub_server->url()},
                                                     {"TMPDIR", home.path().string()}});
    ASSERT_TRUE(agent->started());
  }

  // Accepts the agent's connection and answers its registration.
  void register_agent(bool quick) {
    hub = vl_test::accept_registration(*hub_server, quick);
    ASSERT_TRUE(hub);
    auto registered = agent->next_of_type("Registered", nullptr, kWait);
    ASSERT_TRUE(registered);
    EXPECT_EQ(text_of(*registered, "idGrouped"), "123 456 789");
  }

  // Sets the unattended password, registers, and pairs the technician "Bo" with it for a
  // session without the screen; returns once the agent has reported the session started.
  std::optional<vl_test::TechPeer> pair_unattended() {
    EXPECT_TRUE(
        agent->send_line(R"({"type":"SetUnattendedPassword","new":")" + std::string(kUnattended) + "\"}"));
    auto set = agent->next_of_type("UnattendedResult", nullptr, kWait);
    EXPECT_TRUE(set);
    if (!set) return std::nullopt;
    EXPECT_TRUE(bool_of(*set, "ok"));
    EXPECT_TRUE(bool_of(*set, "unattendedSet"));
    register_agent(false);
    if (!hub) return std::nullopt;
    return start_unattended(kSessionText);
  }

  // Starts the agent and pairs "Bo" as pair_unattended does, once the agent has said hello.
  std::optional<vl_test::TechPeer> start_paired() {
    start_agent();
    if (!agent->next_of_type("Hello", nullptr, kWait)) {
      ADD_FAILURE() << "no Hello: " << agent->error_output();
      return std::nullopt;
    }
    return pair_unattended();
  }

  // The session of `tech` lists a folder of the user's holding one file: file work is not
  // switched off.
  void expect_lists_plain_folder(vl_test::TechPeer& tech) {
    vl_test::write_file(home.path() / "plain" / "notes.txt", "notes");
    send_session(tech, msg::FileList{Uuid::random_v4(), (home.path() / "plain").string()});
    auto listed = hub->next_session(tech, "FileListResult");
    ASSERT_TRUE(listed) << hub->last_error();
    EXPECT_TRUE(listed->find("error")->is_null()) << vl_protocol::json::to_string(*listed);
    EXPECT_EQ(listed->find("entries")->items.size(), 1u);
  }

  // Ends the agent by the end of its input, as a front end does, and expects a clean exit.
  void expect_clean_exit() {
    agent->close_input();
    EXPECT_EQ(agent->wait_exit(kWait), 0) << agent->error_output();
  }

  // Pairs the technician "Bo" with the unattended password for the session `session_text`,
  // without the screen; returns once the agent has reported the session started.
  std::optional<vl_test::TechPeer> start_unattended(const std::string& session_text) {
    const std::string password = kUnattended;
    hub->send(
        std::string(R"({"type":"ConsentRequest","sessionId":")") + session_text +
        R"(","techName":"Bo","reason":"night work","expiresAt":"2030-01-01T00:00:00Z","unattended":true,)"
        R"("features":{"screen":false}})");
    auto response = hub->next_control<msg::ConsentResponse>();
    EXPECT_TRUE(response);
    if (!response) return std::nullopt;
    EXPECT_TRUE(response->accepted);
    EXPECT_TRUE(response->unattended);
    EXPECT_TRUE(response->salt);
    EXPECT_TRUE(response->agent_share);
    if (!response->salt || !response->agent_share) return std::nullopt;
    auto activity = agent->next_of_type("Activity", nullptr, kWait);
    EXPECT_TRUE(activity);
    if (activity) {
      EXPECT_EQ(text_of(*activity, "text"), "Bo is connecting with your unattended password");
    }

    // The technician knows the password and derives the record's hash from the salt.
    const auto session = *Uuid::parse(session_text);
    vl_test::TechPeer tech(session.bytes, vl_test::TechPeer::Kind::Unattended,
                           record_hash(password, *response->salt));
    auto attempt = tech.attempt(*response->agent_share);
    EXPECT_TRUE(attempt);
    if (!attempt) return std::nullopt;
    hub->send(std::string(R"({"type":"CodeAttempt","sessionId":")") + session_text + R"(","techShare":")" +
              b64(attempt->share) + R"(","confirm":")" + b64(attempt->confirmation) + "\"}");
    auto verdict = hub->next_control<msg::CodeVerdict>();
    EXPECT_TRUE(verdict);
    if (!verdict || !verdict->ok || !verdict->confirm) return std::nullopt;
    EXPECT_TRUE(tech.confirm(*verdict->confirm));

    hub->send(std::string(R"({"type":"SessionStarted","sessionId":")") + session_text +
              R"(","techName":"Bo","machineId":"123456789","allowWindowsUpdate":true})");
    auto started = agent->next_of_type("Started", nullptr, kWait);
    EXPECT_TRUE(started);
    if (!started) return std::nullopt;
    EXPECT_TRUE(bool_of(*started, "unattended"));
    EXPECT_FALSE(bool_of(*started, "screen"));
    return tech;
  }

  // Seals a session message as the technician and relays it to the agent.
  void send_session(vl_test::TechPeer& tech, const msg::SessionMsg& m) { hub->send_session(tech, m); }

  // Runs a command that starts `sleep 1000` in the background and exits: the command's
  // process group outlives its shell. Returns the group, or 0.
  long start_leftover(vl_test::TechPeer& tech) {
    const auto id = *Uuid::parse("0a0a0a0a-0000-4000-8000-000000000004");
    send_session(tech, msg::RunCommand{id, msg::Shell::Sh, "sleep 1000 & echo $!", 0});
    auto printed = hub->next_session(tech, "CommandOutput");
    EXPECT_TRUE(printed);
    if (!printed) return 0;
    const long child = std::stol(text_of(*printed, "chunk"));
    const auto proc = vl_agent::runtime::read_process(static_cast<pid_t>(child));
    const long group = proc ? proc->pgrp : 0;
    return group;
  }

  vl_test::TempDir home;
  // Where the agent is told to keep its data, the data directory in it, and the program run.
  std::filesystem::path xdg_data_home;
  std::filesystem::path data_dir;
  std::filesystem::path agent_program;
  std::unique_ptr<vl_test::FakeHub> hub_server;
  std::optional<AgentProcess> agent;
  std::optional<vl_test::HubLink> hub;
};

// The names of a process's threads but its first one, read from /proc.
std::vector<std::string> other_thread_names(pid_t pid) {
  std::vector<std::string> names;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    if (task.path().filename() == std::to_string(pid)) continue;
    std::ifstream in(task.path() / "comm");
    std::string name;
    if (std::getline(in, name)) names.push_back(name);
  }
  return names;
}

std::string audit_line(const std::string& ts, const std::string& event, const std::string& tech) {
  return R"({"data":{"session":"x","tech":")" + tech + R"("},"event":")" + event + R"(","ts":")" + ts +
         "\"}\n";
}

TEST_F(AgentOverChannel, GreetsFirstWithHistoryAndKeepsReadingAfterBadLines) {
  // Sixteen old days of audit files: only the fourteen newest may be read.
  for (int day = 1; day <= 16; ++day) {
    char name[32];
    std::snprintf(name, sizeof name, "audit-202001%02d.jsonl", day);
    std::string text;
    if (day <= 2) text = audit_line("too-old", "session.started", "Old");
    for (int i = 0; day > 2 && i < 2; ++i)
      text += audit_line("d" + std::to_string(day) + "-" + std::to_string(i), "session.ended", "Ann");
    text += audit_line("x", "chat.sent", "Ann");
    vl_test::write_file(data_dir / name, text);
  }
  start_agent();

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
  ASSERT_TRUE(agent->send_line(R"(["SetCommandPassword",null,"channel-pw"])"));
  ASSERT_TRUE(agent->send_line(R"(["Status","ignored"])"));
  std::vector<Value> before;
  auto result = agent->next_of_type("PasswordResult", &before, kWait);
  ASSERT_TRUE(result);
  EXPECT_TRUE(bool_of(*result, "ok"));
  EXPECT_EQ(text_of(*result, "message"), "Command password saved");
  for (const auto& e : before) EXPECT_EQ(text_of(e, "type"), "Connection") << vl_protocol::json::to_string(e);
  auto again = agent->next_of_type("Hello", &before, kWait);
  ASSERT_TRUE(again);
  EXPECT_TRUE(bool_of(*again, "commandPasswordSet"));
  EXPECT_EQ(text_of(*again, "machineId"), machine_id);

  // A hub text with line breaks stays one escaped line.
  register_agent(true);
  hub->send(R"({"type":"EnrollFailed","message":"first line\nsecond line"})");
  std::string line;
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
  ASSERT_TRUE(agent->send_line(R"({"type":"SetPolicy","policy":{"rdp":false}})"));
  auto policy = agent->next_of_type("PolicyResult", nullptr, kWait);
  ASSERT_TRUE(policy);
  EXPECT_EQ(text_of(*policy, "message"), "Saved");
  register_agent(false);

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

  hub->send(std::string(R"({"type":"AwaitingCode","sessionId":")") + kSessionText +
            R"(","expiresAt":"2030-01-01T00:05:00Z"})");
  auto again = agent->next_of_type("Code", nullptr, kWait);
  ASSERT_TRUE(again);
  EXPECT_EQ(text_of(*again, "code"), code);
  EXPECT_EQ(text_of(*again, "expiresAt"), "2030-01-01T00:05:00Z");

  const auto session = *Uuid::parse(kSessionText);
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

  auto features = hub->next_session(tech, "SessionFeatures");
  ASSERT_TRUE(features);
  EXPECT_EQ(vl_protocol::json::to_string(*features->find("features")),
            R"({"control":true,"commands":true,"software":true,"rdp":false,"windowsUpdate":false,)"
            R"("chat":true,"files":true,"screen":true})");
  auto command_policy = hub->next_session(tech, "CommandPolicy");
  ASSERT_TRUE(command_policy);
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
  for (int i = 0; i < 400'000; ++i) content.push_back(static_cast<char>(i * 13 % 256));
  const std::string path = (home.path() / "sent.bin").string();
  const auto upload = *Uuid::parse("0a0a0a0a-0000-4000-8000-000000000001");
  const auto half = content.size() / 2;
  send_session(*tech, msg::FileUpload{upload, path, 0, vl_test::bytes_of(content.substr(0, half)), false});
  send_session(*tech, msg::FileUpload{upload, path, half, vl_test::bytes_of(content.substr(half)), true});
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
  for (const auto& entry : std::filesystem::directory_iterator(data_dir))
    if (entry.path().filename().string().rfind("audit-", 0) == 0) text += vl_test::read_file(entry.path());
  return text;
}

// A listing of a large folder keeps the file work busy while the technician starts an
// upload and cancels it at once: the cancel applies after the chunk before it.
TEST_F(AgentOverChannel, AnUploadCancelledBehindALongListingLeavesNothingOpenOrOnDisk) {
  const auto folder = home.path() / "many";
  std::filesystem::create_directories(folder);
  for (int i = 0; i < 20'000; ++i) std::ofstream(folder / ("file-" + std::to_string(i)));
  auto tech = start_paired();
  ASSERT_TRUE(tech);

  const auto id = *Uuid::parse("0a0a0a0a-0000-4000-8000-000000000011");
  const auto target = home.path() / "cancelled.bin";
  send_session(*tech, msg::FileList{Uuid::random_v4(), folder.string()});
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
  constexpr std::size_t kPart = std::size_t{3} << 20;
  constexpr int kParts = 5;
  for (int i = 0; i < kParts; ++i)
    send_session(*tech,
                 msg::FileUpload{id, target.string(), i * kPart,
                                 vl_test::Bytes(kPart, static_cast<std::uint8_t>('a' + i)), i == kParts - 1});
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
  send_session(*tech, msg::RunCommand{id, msg::Shell::Sh, "setsid sleep 1000 >/dev/null 2>&1 & echo $!", 0});
  auto printed = hub->next_session(*tech, "CommandOutput");
  ASSERT_TRUE(printed);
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
  std::filesystem::path audit;
  for (const auto& entry : std::filesystem::directory_iterator(data_dir))
    if (entry.path().filename().string().rfind("audit-", 0) == 0) audit = entry.path();
  ASSERT_FALSE(audit.empty());

  // A record only the technician knows the password of, and a one-byte audit file.
  const std::string planted = R"({"salt":"AAAAAAAAAAAAAAAAAAAAAA==","hash":"planted"})";
  const std::pair<std::filesystem::path, std::string> uploads[] = {{record, planted}, {audit, "x"}};
  for (const auto& [target, content] : uploads) {
    send_session(*tech,
                 msg::FileUpload{Uuid::random_v4(), target.string(), 0, vl_test::bytes_of(content), true});
    auto result = hub->next_session(*tech, "FileUploadResult");
    ASSERT_TRUE(result);
    EXPECT_FALSE(bool_of(*result, "ok"));
    EXPECT_EQ(text_of(*result, "error"),
              target.string() + ": the support agent's own files cannot be reached from a session");
  }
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
  auto response = hub->next_control<msg::ConsentResponse>();
  ASSERT_TRUE(response);
  ASSERT_TRUE(response->salt && response->agent_share);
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

// What the technician's download of `path` gave: the bytes, or the error.
struct Downloaded {
  std::string bytes;
  std::string error;
};

Downloaded download_of(vl_test::HubLink& hub, vl_test::TechPeer& tech, const std::string& path,
                       std::chrono::milliseconds patience = vl_test::kAgentPatience) {
  const auto id = Uuid::random_v4();
  hub.send_session(tech, msg::FileDownload{id, path});
  Downloaded out;
  for (;;) {
    auto m = hub.next_session_msg(tech, patience);
    EXPECT_TRUE(m) << hub.last_error();
    if (!m) return out;
    const auto* chunk = m->get_if<msg::FileChunk>();
    if (!chunk || chunk->request_id != id) continue;
    out.bytes.append(chunk->data.begin(), chunk->data.end());
    if (chunk->error) out.error = *chunk->error;
    if (chunk->eof) return out;
  }
}

const std::string kOwn = ": the support agent's own files cannot be reached from a session";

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
  std::filesystem::create_hard_link(record, folder / "copy.json");
  std::filesystem::create_hard_link(record, folder / "notes.txt.partial");

  const auto got = download_of(*hub, *tech, (folder / "copy.json").string());
  EXPECT_EQ(got.error, (folder / "copy.json").string() + kOwn);
  EXPECT_EQ(got.bytes, "");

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
  if (::geteuid() != 0) GTEST_SKIP() << "a second mount needs root in a mount namespace of its own";
  const auto mirror = home.path() / "files" / "mirror";
  std::filesystem::create_directories(mirror);
  std::filesystem::create_directories(data_dir);
  std::filesystem::permissions(data_dir, std::filesystem::perms::owner_all);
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
  for (int i = 0; i < 150; ++i) {
    const auto got = download_of(*hub, *tech, link.string());
    EXPECT_NE(got.bytes, stored) << "download " << i << " handed out the record";
    if (got.bytes == "nothing to see here") ++harmless;
    if (got.error == link.string() + kOwn) ++refused;
  }
  stop = true;
  flipper.join();
  EXPECT_EQ(harmless + refused, 150);
  EXPECT_GT(harmless, 0);

  expect_clean_exit();
}

// The answer to an upload of `content` to `path`: the error, empty when it went through.
std::string upload_error(vl_test::HubLink& hub, vl_test::TechPeer& tech, const std::string& path,
                         const std::string& content) {
  hub.send_session(tech, msg::FileUpload{Uuid::random_v4(), path, 0, vl_test::bytes_of(content), true});
  auto result = hub.next_session(tech, "FileUploadResult");
  EXPECT_TRUE(result);
  if (!result) return "no answer";
  return bool_of(*result, "ok") ? std::string() : text_of(*result, "error");
}

TEST_F(AgentOverChannel, ALinkOnTheWayToTheDataDirectoryCannotBeReplacedToSwitchTheGuardOff) {
  // The user keeps their data folder elsewhere, reached by a link in a folder they write to.
  const auto real = home.path() / "elsewhere";
  std::filesystem::create_directories(real);
  xdg_data_home = home.path() / "data-link";
  std::filesystem::create_directory_symlink(real, xdg_data_home);
  data_dir = real / "halvenmoor";
  auto tech = start_paired();
  ASSERT_TRUE(tech);
  const auto record = data_dir / "unattended-password.json";
  const std::string stored = vl_test::read_file(record);
  ASSERT_FALSE(stored.empty());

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
  std::filesystem::create_directories(bin / ".update-stage.new");
  std::filesystem::copy_file(agent_binary(), bin / "vl-agent");
  vl_test::write_file(bin / "version.txt", "0.1.0");
  agent_program = bin / "vl-agent";
  start_agent();
  ASSERT_TRUE(agent->next_of_type("Hello", nullptr, kWait)) << agent->error_output();
  auto tech = pair_unattended();
  ASSERT_TRUE(tech);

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
  vl_test::FuseMount view(VL_FOLD_FS_BINARY, {stick.string()}, home.path() / "view");
  if (!view.why().empty()) GTEST_SKIP() << view.why();
  const auto bin = view.dir() / "bin";
  agent_program = bin / "vl-agent";
  start_agent();
  ASSERT_TRUE(agent->next_of_type("Hello", nullptr, kWait)) << agent->error_output();
  auto tech = pair_unattended();
  ASSERT_TRUE(tech);

  const std::string planted = (bin / "Config.json").string();
  EXPECT_EQ(upload_error(*hub, *tech, planted, R"({"serverUrl":"wss://hub.example.net"})"), planted + kOwn);
  // A file of the user's beside the program still goes, and nothing else is left there.
  EXPECT_EQ(upload_error(*hub, *tech, (bin / "Notes.txt").string(), "notes"), "");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(stick / "bin"))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Notes.txt", "vl-agent"}));
  EXPECT_EQ(vl_test::read_file(stick / "bin" / "Notes.txt"), "notes");

  expect_clean_exit();
}

// A file system mounted on `dir` that never answers (support/hung_fs), served by a process
// in a group of its own; with `options` ("--backing", a folder, then rules) one that passes
// through to that folder, slow, failing or stalled where the rules say. release() ends the
// server, which fails whatever still waits on the mount (a process waiting there cannot end
// before), and detaches the mount; the object's end does the same, so no mount outlives a
// failing test.
class HungMount {
 public:
  explicit HungMount(std::filesystem::path dir, std::vector<std::string> options = {})
      : dir_(std::move(dir)) {
    if (!std::filesystem::exists("/dev/fuse")) {
      why_ = "no /dev/fuse here";
      return;
    }
    std::filesystem::create_directories(dir_);
    std::vector<std::string> args{dir_.string(), "-f", "-o", "auto_unmount"};
    args.insert(args.end(), options.begin(), options.end());
    server_.emplace(VL_HUNG_FS_BINARY, args, std::map<std::string, std::string>{});
    // The mount table is read without touching the mount itself.
    if (!server_->started() || !eventually([this] { return listed(); }, std::chrono::seconds(10)))
      why_ = "mounting a FUSE file system is not permitted here: " + server_->error_output();
  }
  ~HungMount() { release(); }
  HungMount(const HungMount&) = delete;
  HungMount& operator=(const HungMount&) = delete;

  // Why the mount is not there; empty once it is.
  const std::string& why() const { return why_; }
  const std::filesystem::path& dir() const { return dir_; }

  void release() {
    server_.reset();
    if (listed()) ::umount2(dir_.c_str(), MNT_DETACH);
  }

 private:
  bool listed() const {
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    while (std::getline(table, line))
      if (line.find(" " + dir_.string() + " ") != std::string::npos) return true;
    return false;
  }

  std::filesystem::path dir_;
  std::optional<AgentProcess> server_;
  std::string why_;
};

const std::string kSecondSession = "7e1d2f5a-8c2b-4d63-8b9f-4c3a2e1d0f9b";

// Downloads and an upload on a mount that never answers hold only the session's file
// thread: a ping and a password check are answered, the hub ends the session at once, and
// the next session lists files and checks passwords while that work still hangs.
TEST_F(AgentOverChannel, FileWorkOnAMountThatNeverAnswersHoldsNothingElse) {
  HungMount mount(home.path() / "mnt");
  if (!mount.why().empty()) GTEST_SKIP() << mount.why();
  auto tech = start_paired();
  ASSERT_TRUE(tech);

  const std::string hung = (mount.dir() / "report.pdf").string();
  send_session(*tech, msg::FileDownload{Uuid::random_v4(), hung});
  send_session(*tech, msg::FileDownload{Uuid::random_v4(), hung});
  send_session(*tech, msg::FileUpload{Uuid::random_v4(), (mount.dir() / "up.bin").string(), 0,
                                      vl_test::bytes_of("data"), false});
  send_session(*tech, msg::Ping{41});
  auto pong = hub->next_session(*tech, "Pong");
  ASSERT_TRUE(pong) << hub->last_error();
  EXPECT_EQ(pong->find("n")->unsigned_value, 41u);
  send_session(*tech, msg::UnlockCommands{kUnattended});
  auto unlocked = hub->next_session(*tech, "UnlockResult");
  ASSERT_TRUE(unlocked) << hub->last_error();
  EXPECT_TRUE(bool_of(*unlocked, "ok"));
  ASSERT_TRUE(hub->next_session(*tech, "CommandPolicy")) << hub->last_error();

  hub->send(std::string(R"({"type":"SessionEnded","sessionId":")") + kSessionText +
            R"(","reason":"TechEnded"})");
  ASSERT_TRUE(agent->next_of_type("Ended", nullptr, kWait));

  auto next = start_unattended(kSecondSession);
  ASSERT_TRUE(next);
  // A folder beside the mount: listing the one holding it would look at the mount too.
  vl_test::write_file(home.path() / "plain" / "notes.txt", "notes");
  send_session(*next, msg::FileList{Uuid::random_v4(), (home.path() / "plain").string()});
  auto listed = hub->next_session(*next, "FileListResult");
  ASSERT_TRUE(listed) << hub->last_error();
  EXPECT_TRUE(listed->find("error")->is_null()) << vl_protocol::json::to_string(*listed);
  send_session(*next, msg::UnlockCommands{kUnattended});
  auto again = hub->next_session(*next, "UnlockResult");
  ASSERT_TRUE(again) << hub->last_error();
  EXPECT_TRUE(bool_of(*again, "ok"));

  mount.release();
  expect_clean_exit();
}

// An upload streamed behind one that hangs on a dead mount fills the file queue, which holds
// the hub's frames, but only until the hanging work is given up: everything waiting is
// answered, and the hub's end of the session takes effect.
TEST_F(AgentOverChannel, AnUploadStreamedBehindAHangingOneIsAnsweredAndTheSessionEnds) {
  HungMount mount(home.path() / "mnt");
  if (!mount.why().empty()) GTEST_SKIP() << mount.why();
  auto tech = start_paired();
  ASSERT_TRUE(tech);

  send_session(*tech, msg::FileUpload{Uuid::random_v4(), (mount.dir() / "stuck.bin").string(), 0,
                                      vl_test::bytes_of("data"), false});
  const auto id = Uuid::random_v4();
  const auto target = home.path() / "streamed.bin";
  constexpr std::size_t kPart = std::size_t{3} << 20;
  constexpr int kParts = 4;
  for (int i = 0; i < kParts; ++i)
    send_session(*tech,
                 msg::FileUpload{id, target.string(), i * kPart,
                                 vl_test::Bytes(kPart, static_cast<std::uint8_t>('a' + i)), i == kParts - 1});
  hub->send(std::string(R"({"type":"SessionEnded","sessionId":")") + kSessionText +
            R"(","reason":"TechEnded"})");

  // The hanging upload and the chunks queued behind it are given up after the agent's bound
  // of twenty seconds. The last chunk is read after them, with the session's end right
  // behind it, which drops an answer the hub has not taken yet.
  const std::string timed_out = ": " + std::string(std::strerror(ETIMEDOUT));
  constexpr auto kBound = std::chrono::seconds(60);
  for (int i = 0; i < kParts; ++i) {
    auto result = hub->next_session(*tech, "FileUploadResult", kBound);
    ASSERT_TRUE(result) << i << ": " << hub->last_error() << agent->error_output();
    EXPECT_FALSE(bool_of(*result, "ok"));
    const std::string error = text_of(*result, "error");
    EXPECT_TRUE(error.ends_with(timed_out)) << error;
  }
  ASSERT_TRUE(agent->next_of_type("Ended", nullptr, kWait));

  mount.release();
  expect_clean_exit();
  EXPECT_FALSE(std::filesystem::exists(target.string() + ".partial"));
  EXPECT_FALSE(std::filesystem::exists(target));
}

// What the agent answers once file work has been given up after its bound of twenty seconds.
const std::string kTimedOut = ": " + std::string(std::strerror(ETIMEDOUT));
// How long a test waits for an answer that comes after that bound.
constexpr auto kPastTheBound = std::chrono::seconds(60);
const std::string kAlreadyRunning = ": another upload to this file is already running";

// Whether `error` refuses a second upload to a file whose first is still held: by its claim
// on the file, or at once because the mount under it still hangs.
bool refused_as_held(const std::string& error, const std::string& path) {
  return error == path + kAlreadyRunning || error == path + kTimedOut;
}

// The download threads of process `pid` that wait in the kernel, not on one of the agent's
// own locks: in a read of a share that does not answer.
std::size_t waiting_downloads(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string name, wchan;
    std::getline(std::ifstream(it->path() / "comm"), name);
    std::getline(std::ifstream(it->path() / "wchan"), wchan);
    if (name == "download" && !wchan.empty() && wchan != "0" && wchan.find("futex") == std::string::npos) ++n;
  }
  return n;
}

// The threads of process `pid`, read from /proc.
std::size_t thread_count(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// The last chunk's close on a live share takes longer than the bound (it writes back what is
// still dirty): the upload is answered failed, and once the close has returned nothing of it
// is left; or, had it been answered ok, the file would be whole.
TEST_F(AgentOverChannel, TheDiskAgreesWithTheAnswerWhenALastChunksCloseOutlastsTheBound) {
  const auto share = home.path() / "share";
  std::filesystem::create_directories(share);
  HungMount mount(home.path() / "mnt", {"--backing", share.string(), "--delay", "flush=25000"});
  if (!mount.why().empty()) GTEST_SKIP() << mount.why();
  auto tech = start_paired();
  ASSERT_TRUE(tech);

  std::string content;
  for (int i = 0; i < 300'000; ++i) content.push_back(static_cast<char>(i * 7 % 251));
  const std::string path = (mount.dir() / "report.bin").string();
  send_session(*tech, msg::FileUpload{Uuid::random_v4(), path, 0, vl_test::bytes_of(content), true});
  auto result = hub->next_session(*tech, "FileUploadResult", kPastTheBound);
  ASSERT_TRUE(result) << hub->last_error() << agent->error_output();
  // The close returns five seconds after the bound: renamed or removed, the partial goes.
  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(share / "report.bin.partial"); },
                         std::chrono::seconds(30)));
  if (bool_of(*result, "ok")) {
    EXPECT_EQ(vl_test::read_file(share / "report.bin"), content);
  } else {
    EXPECT_EQ(text_of(*result, "error"), path + kTimedOut);
    EXPECT_FALSE(std::filesystem::exists(share / "report.bin")) << "a failed upload landed";
  }

  mount.release();
  expect_clean_exit();
}

// A share reports at the close that it could not write the file back (an I/O error, a
// quota): the upload is answered failed and leaves nothing.
TEST_F(AgentOverChannel, AnUploadWhoseCloseReportsAnErrorFailsAndLeavesNothing) {
  const auto share = home.path() / "share";
  std::filesystem::create_directories(share);
  HungMount mount(home.path() / "mnt", {"--backing", share.string(), "--fail", "flush=EIO"});
  if (!mount.why().empty()) GTEST_SKIP() << mount.why();
  auto tech = start_paired();
  ASSERT_TRUE(tech);

  EXPECT_EQ(upload_error(*hub, *tech, (mount.dir() / "notes.txt").string(), "notes"), std::strerror(EIO));
  EXPECT_FALSE(std::filesystem::exists(share / "notes.txt"));
  EXPECT_FALSE(std::filesystem::exists(share / "notes.txt.partial"));

  mount.release();
  expect_clean_exit();
}

// The create of an upload's partial file takes longer than the bound; the technician, told
// it failed, tries again at once and again later. The retry while the first one's thread
// still runs is refused and makes nothing; the later one lands exactly its own bytes; the
// user hears of each upload that started, once.
TEST_F(AgentOverChannel, ARetryBehindASlowCreateLandsExactlyItsBytesAndIsAnnouncedOnce) {
  const auto share = home.path() / "share";
  std::filesystem::create_directories(share);
  HungMount mount(home.path() / "mnt", {"--backing", share.string(), "--delay", "open=25000x1"});
  if (!mount.why().empty()) GTEST_SKIP() << mount.why();
  auto tech = start_paired();
  ASSERT_TRUE(tech);

  const std::string path = (mount.dir() / "notes.txt").string();
  send_session(*tech, msg::FileUpload{Uuid::random_v4(), path, 0, vl_test::bytes_of("first try, "), false});
  auto first = hub->next_session(*tech, "FileUploadResult", kPastTheBound);
  ASSERT_TRUE(first) << hub->last_error() << agent->error_output();
  EXPECT_FALSE(bool_of(*first, "ok"));
  EXPECT_EQ(text_of(*first, "error"), path + kTimedOut);

  // The first one's create has five more seconds to go.
  const std::string during = upload_error(*hub, *tech, path, "second try");
  EXPECT_TRUE(refused_as_held(during, path)) << during;
  EXPECT_FALSE(std::filesystem::exists(share / "notes.txt"));

  // Refused until the first one's thread has cleaned up, then taken.
  std::string later;
  const bool taken = eventually(
      [&] {
        later = upload_error(*hub, *tech, path, "third try");
        if (later.empty()) return true;
        EXPECT_TRUE(refused_as_held(later, path)) << later;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return false;
      },
      std::chrono::seconds(20));
  ASSERT_TRUE(taken) << later;
  EXPECT_EQ(vl_test::read_file(share / "notes.txt"), "third try");
  EXPECT_FALSE(std::filesystem::exists(share / "notes.txt.partial"));

  // Everything the user was told until now comes before the answer to this.
  ASSERT_TRUE(agent->send_line(R"({"type":"Status"})"));
  std::vector<Value> told;
  ASSERT_TRUE(agent->next_of_type("Hello", &told, kWait));
  std::vector<std::string> uploading;
  for (const auto& event : told) {
    const std::string text = text_of(event, "text");
    if (text_of(event, "type") == "Activity" && text.rfind("Technician is uploading", 0) == 0)
      uploading.push_back(text);
  }
  EXPECT_EQ(uploading.size(), 1u) << "one line for the one upload that started";

  mount.release();
  expect_clean_exit();
}

// Uploads to an ordinary folder that go with work stuck on a dead mount, given up with it or
// dropped at the session's end, leave no partial file behind for longer than a few seconds,
// while the mount still hangs.
TEST_F(AgentOverChannel, APartialOnAHealthyFolderIsGoneWithinSecondsWhileADeadMountHangs) {
  HungMount given_up(home.path() / "mnt");
  if (!given_up.why().empty()) GTEST_SKIP() << given_up.why();
  HungMount at_the_end(home.path() / "mnt2");
  if (!at_the_end.why().empty()) GTEST_SKIP() << at_the_end.why();
  auto tech = start_paired();
  ASSERT_TRUE(tech);
  const auto plain = home.path() / "plain";
  std::filesystem::create_directories(plain);
  constexpr auto kFewSeconds = std::chrono::seconds(5);

  // Its next chunk waits behind a listing of the dead mount and is given up with it.
  const auto one = Uuid::random_v4();
  const std::string first_half = "first half, ";
  send_session(*tech,
               msg::FileUpload{one, (plain / "one.bin").string(), 0, vl_test::bytes_of(first_half), false});
  auto started = hub->next_session(*tech, "FileUploadResult");
  ASSERT_TRUE(started) << hub->last_error();
  ASSERT_TRUE(bool_of(*started, "ok")) << vl_protocol::json::to_string(*started);
  ASSERT_TRUE(std::filesystem::exists(plain / "one.bin.partial"));
  send_session(*tech, msg::FileList{Uuid::random_v4(), given_up.dir().string()});
  send_session(*tech, msg::FileUpload{one, (plain / "one.bin").string(), first_half.size(),
                                      vl_test::bytes_of("second half"), true});
  auto listed = hub->next_session(*tech, "FileListResult", kPastTheBound);
  ASSERT_TRUE(listed) << hub->last_error();
  EXPECT_EQ(text_of(*listed, "error"), given_up.dir().string() + kTimedOut);
  auto rest = hub->next_session(*tech, "FileUploadResult", kWait);
  ASSERT_TRUE(rest) << hub->last_error();
  EXPECT_FALSE(bool_of(*rest, "ok"));
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(plain / "one.bin.partial"); }, kFewSeconds))
      << "the partial file waits for the dead mount";
  EXPECT_FALSE(std::filesystem::exists(plain / "one.bin"));

  // Another is open as the session ends while the file work hangs on a second dead mount.
  send_session(*tech, msg::FileUpload{Uuid::random_v4(), (plain / "two.bin").string(), 0,
                                      vl_test::bytes_of("half"), false});
  auto opened = hub->next_session(*tech, "FileUploadResult");
  ASSERT_TRUE(opened) << hub->last_error();
  ASSERT_TRUE(bool_of(*opened, "ok")) << vl_protocol::json::to_string(*opened);
  send_session(*tech, msg::FileDownload{Uuid::random_v4(), (at_the_end.dir() / "report.pdf").string()});
  send_session(*tech, msg::Ping{5});
  ASSERT_TRUE(hub->next_session(*tech, "Pong")) << hub->last_error();
  hub->send(std::string(R"({"type":"SessionEnded","sessionId":")") + kSessionText +
            R"(","reason":"TechEnded"})");
  ASSERT_TRUE(agent->next_of_type("Ended", nullptr, kWait));
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(plain / "two.bin.partial"); }, kFewSeconds))
      << "the partial file waits for the dead mount";

  given_up.release();
  at_the_end.release();
  expect_clean_exit();
}

// Downloads from a share that stopped answering after their files were opened, each
// cancelled at once: the threads stuck in their reads still count, so the session runs four
// and refuses the rest, and the agent does not grow a thread per download.
TEST_F(AgentOverChannel, TwentyCancelledDownloadsOnAStalledShareLeaveTheThreadCountBounded) {
  constexpr int kDownloads = 20;
  constexpr int kRunning = 4;
  // A file each: opening a file whose read hangs would wait for that read's page.
  const auto share = home.path() / "share";
  const auto name = [](int i) { return "part-" + std::to_string(i) + ".bin"; };
  for (int i = 0; i < kDownloads; ++i) vl_test::write_file(share / name(i), std::string(65'536, 'b'));
  // Enough server threads for every read the agent may leave waiting.
  HungMount mount(home.path() / "mnt",
                  {"--backing", share.string(), "--stall", "read", "-o", "max_threads=64"});
  if (!mount.why().empty()) GTEST_SKIP() << mount.why();
  auto tech = start_paired();
  ASSERT_TRUE(tech);
  // A listing first, so that the threads counted before include the session's file thread.
  vl_test::write_file(home.path() / "plain" / "notes.txt", "notes");
  send_session(*tech, msg::FileList{Uuid::random_v4(), (home.path() / "plain").string()});
  ASSERT_TRUE(hub->next_session(*tech, "FileListResult")) << hub->last_error();
  const std::size_t before = thread_count(agent->pid());

  // Each is cancelled once it is refused, or once its thread waits in its read.
  int refused = 0;
  std::size_t reading = 0;
  for (int i = 0; i < kDownloads; ++i) {
    const auto id = Uuid::random_v4();
    send_session(*tech, msg::FileDownload{id, (mount.dir() / name(i)).string()});
    const bool settled = eventually(
        [&] {
          if (const auto now = waiting_downloads(agent->pid()); now > reading) {
            reading = now;
            return true;
          }
          auto m = hub->next_session_msg(*tech, std::chrono::milliseconds(50));
          const auto* chunk = m ? m->get_if<msg::FileChunk>() : nullptr;
          if (!chunk || chunk->request_id != id) return false;
          EXPECT_EQ(chunk->error.value_or("a download read a share that does not answer"),
                    "Too many downloads at once (max 4).");
          ++refused;
          return true;
        },
        kWait);
    ASSERT_TRUE(settled) << "download " << i << " neither refused nor reading";
    send_session(*tech, msg::FileCancel{id});
  }
  EXPECT_EQ(refused, kDownloads - kRunning);
  EXPECT_EQ(reading, std::size_t{kRunning});
  const std::size_t after = thread_count(agent->pid());
  // The four running downloads, and room for the few threads that clean up after them;
  // not one per download.
  std::string names;
  for (const auto& n : other_thread_names(agent->pid())) names += n + " ";
  EXPECT_LE(after, before + kRunning + 3) << "before: " << before << "; threads: " << names;

  mount.release();
  expect_clean_exit();
}

// Nine downloads on a dead mount, one after another, each given up: a later session still
// lists an ordinary folder.
TEST_F(AgentOverChannel, ALaterSessionListsAHealthyFolderAfterNineGiveUpsOnADeadMount) {
  HungMount mount(home.path() / "mnt");
  if (!mount.why().empty()) GTEST_SKIP() << mount.why();
  auto tech = start_paired();
  ASSERT_TRUE(tech);

  for (int i = 0; i < 9; ++i) {
    const std::string path = (mount.dir() / ("report-" + std::to_string(i) + ".pdf")).string();
    const auto got = download_of(*hub, *tech, path, kPastTheBound);
    EXPECT_EQ(got.error, path + kTimedOut) << i;
  }
  hub->send(std::string(R"({"type":"SessionEnded","sessionId":")") + kSessionText +
            R"(","reason":"TechEnded"})");
  ASSERT_TRUE(agent->next_of_type("Ended", nullptr, kWait));

  auto next = start_unattended(kSecondSession);
  ASSERT_TRUE(next);
  expect_lists_plain_folder(*next);

  mount.release();
  expect_clean_exit();
}

TEST_F(AgentOverChannel, ATerminationSignalKillsWhatCommandsLeftThenEndsTheAgentAsItWould) {
  auto tech = start_paired();
  ASSERT_TRUE(tech);
  const long group = start_leftover(*tech);
  ASSERT_GT(group, 0);
  ASSERT_FALSE(live_members(group).empty());

  ASSERT_EQ(::kill(agent->pid(), SIGTERM), 0);
  EXPECT_EQ(agent->wait_exit(kWait), 128 + SIGTERM) << agent->error_output();
  EXPECT_TRUE(gone_in_time(group)) << "the command's group outlived the agent";
}

TEST(AgentProgram, WindowModeWithoutADisplayEndsWithAFailureStatus) {
  vl_test::TempDir home;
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
  std::getline(std::ifstream("/proc/" + std::to_string(agent->pid()) + "/comm"), program);
  ASSERT_FALSE(program.empty());
  std::vector<std::string> names;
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
