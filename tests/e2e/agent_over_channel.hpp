// The real vl-agent in its local-message-channel mode against a loopback hub and the test
// technician: the fixture that starts and pairs it, and the helpers its tests share.
#pragma once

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

namespace msg = vl_protocol::messages;
using vl_protocol::Uuid;
using vl_protocol::json::Value;

constexpr auto kWait = std::chrono::seconds(20);
// Cost of the agent's password records: the technician derives the same hash.
constexpr unsigned kIterations = 210'000;

inline const char* const kSessionText = "6d0c1f4e-7b1a-4c52-9a8e-3b2f1d0c9e8a";
inline const char* const kUnattended = "unattended-secret";

inline std::string b64(const vl_test::Bytes& bytes) {
  return vl_protocol::b64::encode(bytes);
}

// The hash an unattended-password record keeps for `password` with this salt.
inline std::array<std::uint8_t, 32> record_hash(const std::string& password, const vl_test::Bytes& salt) {
  std::array<std::uint8_t, 32> hash{};
  EXPECT_EQ(
      PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                        static_cast<int>(salt.size()), kIterations, EVP_sha256(), hash.size(), hash.data()),
      1);
  return hash;
}

// The process ids of `group` that are alive (not zombies), read from /proc.
inline std::vector<long> live_members(long group) {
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
inline bool gone_in_time(long group) {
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
inline std::vector<std::string> other_thread_names(pid_t pid) {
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

inline std::string audit_line(const std::string& ts, const std::string& event, const std::string& tech) {
  return R"({"data":{"session":"x","tech":")" + tech + R"("},"event":")" + event + R"(","ts":")" + ts +
         "\"}\n";
}

// What the technician's download of `path` gave: the bytes, or the error.
struct Downloaded {
  std::string bytes;
  std::string error;
};

inline Downloaded download_of(vl_test::HubLink& hub, vl_test::TechPeer& tech, const std::string& path,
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

inline const std::string kOwn = ": the support agent's own files cannot be reached from a session";

// The answer to an upload of `content` to `path`: the error, empty when it went through.
inline std::string upload_error(vl_test::HubLink& hub, vl_test::TechPeer& tech, const std::string& path,
                                const std::string& content) {
  hub.send_session(tech, msg::FileUpload{Uuid::random_v4(), path, 0, vl_test::bytes_of(content), true});
  auto result = hub.next_session(tech, "FileUploadResult");
  EXPECT_TRUE(result);
  if (!result) return "no answer";
  return bool_of(*result, "ok") ? std::string() : text_of(*result, "error");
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

inline const std::string kSecondSession = "7e1d2f5a-8c2b-4d63-8b9f-4c3a2e1d0f9b";

// What the agent answers once file work has been given up after its bound of twenty seconds.
inline const std::string kTimedOut = ": " + std::string(std::strerror(ETIMEDOUT));
// How long a test waits for an answer that comes after that bound.
constexpr auto kPastTheBound = std::chrono::seconds(60);
inline const std::string kAlreadyRunning = ": another upload to this file is already running";

// Whether `error` refuses a second upload to a file whose first is still held: by its claim
// on the file, or at once because the mount under it still hangs.
inline bool refused_as_held(const std::string& error, const std::string& path) {
  return error == path + kAlreadyRunning || error == path + kTimedOut;
}

// The download threads of process `pid` that wait in the kernel, not on one of the agent's
// own locks: in a read of a share that does not answer.
inline std::size_t waiting_downloads(pid_t pid) {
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
inline std::size_t thread_count(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

}  // namespace vl_e2e
