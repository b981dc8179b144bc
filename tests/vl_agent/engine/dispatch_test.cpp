// The technician's session messages through a running engine: sealed by the test
// technician, opened and carried out by the engine, answers opened back. Real /bin/sh
// commands, files in a temporary directory, a loopback RDP target, fake input and clipboard.
#include "vl_agent/engine/dispatch.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "engine_harness.hpp"
#include "support/fake/clipboard_fake.hpp"
#include "support/fake/input_fake.hpp"
#include "support/tcp_target.hpp"
#include "support/tech_peer.hpp"
#include "vl_agent/session/input.hpp"
#include "vl_agent/session/process_registry.hpp"
#include "vl_agent/session/recorder.hpp"
#include "vl_agent/state/log.hpp"
#include "vl_protocol/messages/session.hpp"

namespace vl_agent::net {
namespace {

using namespace std::chrono_literals;
namespace msg = vl_protocol::messages;
using testing::EngineHarness;
using vl_protocol::Uuid;

const Uuid kSession = *Uuid::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
const Uuid kId = *Uuid::parse("11111111-2222-4333-8444-555555555555");
const Uuid kId2 = *Uuid::parse("11111111-2222-4333-8444-666666666666");
const std::string kWho = R"("session":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","tech":"Ann")";
const std::string kM =
    "Administrator commands are only available on Windows with the Halvenmoor system service.";
constexpr const char* kCommandPassword = "command-pass";
constexpr const char* kUnattendedPassword = "unattended-pass";

std::array<std::uint8_t, 32> test_key() {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(7 * i + 1);
  return key;
}

msg::Features all_but(std::initializer_list<bool msg::Features::*> off) {
  msg::Features f;
  for (auto flag : off) f.*flag = false;
  return f;
}

vl_protocol::Bytes bytes(std::string_view s) {
  return vl_protocol::Bytes(s.begin(), s.end());
}

std::vector<msg::SessionMsg> reject(const Uuid& id, const std::string& reason) {
  return {msg::CommandOutput{id, true, reason + "\n"}, msg::CommandExit{id, -1, false}};
}

// Lower-case hex SHA-256, straight from OpenSSL.
std::string sha256_hex(std::string_view text) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return vl_test::to_hex(digest);
}

// One expected answer.
std::vector<msg::SessionMsg> just(msg::SessionMsg m) {
  return {std::move(m)};
}

enum class Stored { None, Command, Unattended };

struct Options {
  msg::Features features;
  bool unattended = true;
  Stored password = Stored::None;
  std::size_t worker_threads = 1;
  std::uint16_t rdp_port = 0;
  bool view_only = false;                           // the user's switch, after the start
  std::size_t out_backlog = 0;                      // 0: the agent's own limit
  std::optional<std::filesystem::path> executable;  // the running program, as the system names it
  // File work goes to a pool of one thread (`Session::pool`), and the engine runs on the io
  // thread as on its task.
  bool file_pool = false;
  std::function<void(files::Access&)> files;  // changes how file requests reach the system
};

// One running session with the test technician on the other end.
class Session {
 public:
  explicit Session(const Options& o = {}) {
    auto input_sender = input::spawn(platform::fake::input_factory(input_log));
    h = std::make_unique<EngineHarness>(
        o.worker_threads, "wss://hub.test/hub/session",
        [&](EngineServices& s) {
          s.desktop = files_dir.path();
          s.env.executable = o.executable;
          s.clipboard = platform::fake::clipboard_opener(clipboard);
          s.commands.second = 1000ms;
          s.tunnel.port = o.rdp_port;
          s.tunnel.own_address = [] { return boost::asio::ip::make_address("127.0.0.1"); };
          if (o.out_backlog != 0) s.out_backlog = o.out_backlog;
          if (o.file_pool) {
            pool = std::make_unique<boost::asio::thread_pool>(1);
            s.blocking = pool->get_executor();
          }
          if (o.files) o.files(s.files);
        },
        [&](EngineParts& parts) {
          parts.executor = io.executor();
          if (input_sender) parts.input = input_sender.value();
        });
    if (o.password == Stored::Command) {
      EXPECT_TRUE(h->engine->stores.command_password->set(std::nullopt, kCommandPassword));
    }
    if (o.password == Stored::Unattended) {
      EXPECT_TRUE(h->engine->stores.unattended_password->set(std::nullopt, kUnattendedPassword));
    }
    h->engine->start_active(
        kSession, "Ann",
        vl_protocol::crypto::SessionCipher(test_key(), kSession.bytes, vl_protocol::crypto::Role::Agent),
        o.features, o.unattended);
    // The start messages end with the administrator-command notice.
    while (auto m = next()) {
      if (m->get_if<msg::ElevatedAvailable>()) break;
    }
    h->drain_events();
    records_seen = h->audit_records().size();
    if (o.view_only) active().view_only->store(true);
  }

  ~Session() {
    if (pool) on_io([this] { h->engine.reset(); });
    // The engine first: its session tasks end on the io thread.
    h.reset();
  }

  Active& active() { return *h->engine->active; }

  void send(const msg::SessionMsg& m) {
    std::string json;
    m.serialize(json);
    auto frame = tech.seal(bytes(json));
    if (!pool) return h->engine->on_binary(frame);
    on_io([this, frame] { h->engine->on_binary(frame); });
  }

  // Runs `fn` on the io thread, where the engine lives with a file pool, and waits for it.
  void on_io(std::function<void()> fn) {
    auto done = std::make_shared<std::promise<void>>();
    auto ran = done->get_future();
    boost::asio::post(io.executor(), [fn = std::move(fn), done] {
      fn();
      done->set_value();
    });
    if (ran.wait_for(10s) != std::future_status::ready) ADD_FAILURE() << "the engine task is held up";
  }

  std::optional<msg::SessionMsg> next(std::chrono::milliseconds limit = 10s) {
    for (;;) {
      auto frame = h->next_frame(limit);
      if (!frame) return std::nullopt;
      if (frame->kind != WsMessage::Kind::Binary) continue;
      auto plain = tech.open(frame->binary);
      EXPECT_TRUE(plain) << "a frame the technician cannot open";
      if (!plain) return std::nullopt;
      auto m = msg::SessionMsg::deserialize(std::string(plain->begin(), plain->end()));
      EXPECT_TRUE(m);
      if (!m) return std::nullopt;
      return std::move(m.value());
    }
  }

  // The next message of type T; the others before it are dropped.
  template <class T>
  std::optional<T> next_of(std::chrono::milliseconds limit = 10s) {
    while (auto m = next(limit))
      if (auto* t = m->get_if<T>()) return *t;
    return std::nullopt;
  }

  // Everything sent in answer to `request`: at least `at_least` messages (answers from other
  // threads), then whatever comes before the answer to a marker Ping.
  std::vector<msg::SessionMsg> answers(const msg::SessionMsg& request, std::size_t at_least = 0) {
    send(request);
    std::vector<msg::SessionMsg> out;
    while (out.size() < at_least) {
      auto m = next();
      if (!m) return out;
      out.push_back(std::move(*m));
    }
    const std::uint64_t marker = ++marker_;
    send(msg::Ping{marker});
    while (auto m = next()) {
      if (*m == msg::SessionMsg(msg::Pong{marker})) return out;
      out.push_back(std::move(*m));
    }
    ADD_FAILURE() << "no answer to the marker";
    return out;
  }

  // The records written since the last call (or the session start).
  std::vector<std::string> new_records() {
    auto all = h->audit_records();
    std::vector<std::string> out(all.begin() + static_cast<std::ptrdiff_t>(records_seen), all.end());
    records_seen = all.size();
    return out;
  }
  // Activity lines shown since the last call; other events are dropped.
  std::vector<std::string> activity() {
    std::vector<std::string> out;
    for (const auto& e : h->drain_events())
      if (auto* a = e.get_if<UiEvent::Activity>()) out.push_back(a->text);
    return out;
  }

  vl_test::IoThread io;
  std::unique_ptr<boost::asio::thread_pool> pool;  // with Options::file_pool
  std::shared_ptr<platform::fake::InputLog> input_log = std::make_shared<platform::fake::InputLog>();
  std::shared_ptr<platform::fake::ClipboardState> clipboard =
      std::make_shared<platform::fake::ClipboardState>();
  vl_test::TempDir files_dir;
  std::unique_ptr<EngineHarness> h;
  vl_test::TechPeer tech = vl_test::TechPeer::with_session_key(kSession.bytes, test_key());
  std::size_t records_seen = 0;

 private:
  std::uint64_t marker_ = 1000;
};

// Lines the engine's logger writes while it lives.
class LogCapture {
 public:
  LogCapture()
      : logger_(log::get("vl_agent::net")),
        sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)),
        level_(logger_->level()) {
    sink_->set_pattern("%l %v");
    logger_->sinks().push_back(sink_);
    // Another test may have silenced every logger.
    logger_->set_level(spdlog::level::warn);
  }
  ~LogCapture() {
    std::erase(logger_->sinks(), sink_);
    logger_->set_level(level_);
  }
  std::string text() {
    logger_->flush();
    return out_.str();
  }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  spdlog::level::level_enum level_;
};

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
  s.active().capture->monitor_index.store(before);
  s.h->engine->on_binary(frame);
  EXPECT_EQ(s.active().capture->monitor_index.load(), before);
  EXPECT_EQ(log.text(), "warning dropped envelope: replayed or out-of-order sequence number\n");

  // After the session a valid frame is ignored and logs nothing.
  s.h->engine->end_local(msg::EndReason::TechEnded);
  while (s.next(200ms)) {
  }
  msg::SessionMsg(msg::Ping{1}).serialize(json);
  s.h->engine->on_binary(s.tech.seal(bytes(json)));
  EXPECT_FALSE(s.next(200ms));
  EXPECT_EQ(log.text(), "warning dropped envelope: replayed or out-of-order sequence number\n");
}

TEST(DispatchGates, RefusalsAnswerTheirOwnTextAndRecordWhatTheyShould) {
  struct Row {
    const char* name;
    Options options;
    msg::SessionMsg request;
    std::vector<msg::SessionMsg> answer;
    std::vector<std::string> records;
    std::vector<std::string> activity;
  };
  Options code_locked;
  code_locked.unattended = false;
  code_locked.password = Stored::Command;
  Options code_no_password;
  code_no_password.unattended = false;
  Options view_only;  // control granted, view-only switched on by the user
  view_only.view_only = true;
  const auto off = [](std::initializer_list<bool msg::Features::*> flags) {
    Options o;
    o.features = all_but(flags);
    return o;
  };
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
    Session s(row.options);
    EXPECT_EQ(s.answers(row.request, row.answer.size()), row.answer);
    EXPECT_EQ(s.new_records(), row.records);
    std::vector<UiEvent> shown;
    for (const auto& line : row.activity) shown.push_back(UiEvent::Activity{line});
    EXPECT_EQ(s.h->drain_events(), shown);
    EXPECT_TRUE(s.input_log->lines().empty());
    EXPECT_TRUE(s.clipboard->sets.empty());
  }
}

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
    EXPECT_EQ(s.answers(msg::UnlockCommands{step.password}),
              (std::vector<msg::SessionMsg>{step.result, msg::CommandPolicy{true, step.unlocked}}));
    EXPECT_EQ(s.activity(), std::vector<std::string>{step.activity});
    EXPECT_EQ(s.new_records(), std::vector<std::string>{"command.unlock {\"locked\":" +
                                                        std::string(step.result.locked ? "true" : "false") +
                                                        ",\"ok\":false," + kWho + "}"});
  }
  EXPECT_EQ(s.answers(msg::RunCommand{kId, msg::Shell::Sh, "true", 0}),
            reject(kId, "Commands are locked. Unlock them with the user's command password first."));
}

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
  for (const auto& row :
       {Row{0, 0, 30, 500}, Row{255, 255, 95, 50}, Row{50, 3, 50, 333}, Row{95, 20, 95, 50}}) {
    ctl.force_full.store(false);
    EXPECT_TRUE(s.answers(msg::SetQuality{row.quality, row.fps}).empty());
    EXPECT_EQ(ctl.quality.load(), row.want_quality) << int(row.quality);
    EXPECT_EQ(ctl.interval_ms.load(), row.want_interval) << int(row.fps);
    EXPECT_TRUE(ctl.force_full.load());
  }
  ctl.sent_frame.store(12);
  s.send(msg::FrameAck{10});
  s.send(msg::FrameAck{5});
  EXPECT_EQ(ctl.acked_frame.load(), 10u) << "a late acknowledgement never lowers it";
  s.send(msg::FrameAck{std::uint64_t{1} << 62});
  EXPECT_EQ(ctl.acked_frame.load(), 12u) << "frames not sent yet cannot be acknowledged";
  ctl.force_full.store(false);
  s.send(msg::SelectMonitor{4294967295u});
  EXPECT_EQ(ctl.monitor_index.load(), -1);
  EXPECT_TRUE(ctl.force_full.load());
  EXPECT_TRUE(s.answers(msg::CursorShape{}).empty());
  EXPECT_TRUE(ctl.cursor_resend.load());
}

TEST(DispatchInput, NormalPathInjectsSecurePathOnlyRecords) {
  Session s;
  auto& ctl = *s.active().capture;
  ctl.set_desktop_rect({100, 50, 800, 600});
  s.send(msg::InputEvent{msg::InputKind::MouseMove, 10, 20, 0, 0, 0, false});
  s.send(msg::TypeText{std::string("a\r\n\tb\x7f") + "\xc2\x85" + "é"});
  ASSERT_TRUE(s.input_log->wait_for(2));
  EXPECT_EQ(s.input_log->lines(), (std::vector<std::string>{"move 110 70", "type a\n\tbé"}));
  EXPECT_EQ(s.new_records(), std::vector<std::string>{R"(input.type_text {"chars":5,"session":")" +
                                                      kSession.to_string() + "\"}"});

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
  s.send(msg::TypeText{"z"});
  ASSERT_TRUE(s.input_log->wait_for(3));
  EXPECT_EQ(s.input_log->lines().back(), "type z") << "nothing of the secure path was injected";
  EXPECT_EQ(s.input_log->lines().size(), 3u);
}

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
  s.h->engine->input->send(input::Event{msg::InputKind::MouseMove, 9, 9, 0, 0, 0, false});
  ASSERT_TRUE(s.input_log->wait_for(4));
  EXPECT_EQ(s.input_log->lines(),
            (std::vector<std::string>{"move 1 1", "move 2 2",
                                      "type " + std::string(input::kTypeStepChars, 'r'), "move 9 9"}));
}

TEST(DispatchInput, WhatTheTechnicianHoldsIsLetGoWhenControlEnds) {
  using Lines = std::vector<std::string>;
  const auto key = [](std::uint16_t vk, bool up) {
    return msg::InputEvent{msg::InputKind::Key, 0, 0, 0, 0, vk, up};
  };
  const msg::InputEvent left_down{msg::InputKind::MouseDown, 5, 5, 0, 0, 0, false};
  const struct {
    const char* name;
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

TEST(DispatchQuickAction, ACombinationCutOffHalfwayIsLetGo) {
  using Lines = std::vector<std::string>;
  const msg::QuickAction action{msg::records::QuickAction::RestartGraphicsDriver};
  Session s;
  s.active().capture->set_desktop_rect({0, 0, 800, 600});

  // The user switches to view-only while the first key is pressed: the rest is dropped.
  s.input_log->hold();
  s.send(action);
  ASSERT_TRUE(s.input_log->wait_for(1));
  s.h->engine->on_ui(UiCmd::SetViewOnly{true});
  s.input_log->let_go();
  ASSERT_TRUE(s.input_log->wait_for(2));
  s.h->engine->on_ui(UiCmd::SetViewOnly{false});

  // The input queue has room for only the first keys of the combination: the rest is refused.
  const Lines downs = {"key down Meta", "key down Control", "key down Shift", "key down b"};
  const Lines ups = {"key up Meta", "key up Control", "key up Shift", "key up b"};
  for (std::size_t cut = 1; cut < downs.size(); ++cut) {
    const std::size_t before = s.input_log->lines().size();
    s.input_log->hold();
    s.send(msg::InputEvent{msg::InputKind::MouseMove, 1, 1, 0, 0, 0, false});
    ASSERT_TRUE(s.input_log->wait_for(before + 1));
    for (std::size_t i = 0; i < input::kMaxQueuedMessages - cut; ++i)
      s.send(msg::InputEvent{msg::InputKind::MouseMove, 2, 2, 0, 0, 0, false});
    s.send(action);
    s.input_log->let_go();
    const std::size_t played = 1 + (input::kMaxQueuedMessages - cut) + 2 * cut;
    ASSERT_TRUE(s.input_log->wait_for(before + played)) << "cut after " << cut;
    const Lines lines = s.input_log->lines();
    Lines want(downs.begin(), downs.begin() + static_cast<std::ptrdiff_t>(cut));
    want.insert(want.end(), ups.rend() - static_cast<std::ptrdiff_t>(cut), ups.rend());
    EXPECT_EQ(Lines(lines.end() - static_cast<std::ptrdiff_t>(2 * cut), lines.end()), want)
        << "cut after " << cut;
  }
  const Lines lines = s.input_log->lines();
  EXPECT_EQ(Lines(lines.begin(), lines.begin() + 2), (Lines{"key down Meta", "key up Meta"}));
}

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

  s.send(msg::RunCommand{kId, msg::Shell::Sh, "true #" + hidden + "x", 0});
  ASSERT_TRUE(s.next_of<msg::CommandExit>());
  EXPECT_EQ(s.activity(), std::vector<std::string>{"Technician ran: true #x"});
  const auto records = s.new_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find("\u202E"), std::string::npos) << "the audit log keeps the text as sent";

  EngineHarness h;
  h.engine->start_active(
      kSession, "Ann" + hidden,
      vl_protocol::crypto::SessionCipher(test_key(), kSession.bytes, vl_protocol::crypto::Role::Agent), {},
      true);
  std::vector<UiEvent::Started> started;
  for (const auto& e : h.drain_events())
    if (const auto* st = e.get_if<UiEvent::Started>()) started.push_back(*st);
  EXPECT_EQ(started, (std::vector<UiEvent::Started>{{"Ann", true, true}}));
}

TEST(DispatchDisplay, ChatKeepsItsLinesAndAnActivityLineShowsEveryLineOfACommand) {
  Session s;
  EXPECT_TRUE(s.answers(msg::Chat{"Mallory", "Line one\r\nLine two\nthree"}).empty());
  EXPECT_EQ(s.h->drain_events(),
            (std::vector<UiEvent>{UiEvent::Chat{false, "Ann", "Line one\nLine two\nthree"}}));

  s.send(msg::RunCommand{kId, msg::Shell::Sh, "true one\ntrue\ttwo", 0});
  ASSERT_TRUE(s.next_of<msg::CommandExit>());
  EXPECT_EQ(s.activity(), std::vector<std::string>{"Technician ran: true one true two"});
}

TEST(DispatchQuickAction, KeysGoToTheInputThreadProgramsAreOnlyReported) {
  Session s;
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
  EXPECT_EQ(s.input_log->lines().size(), 6u);
}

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
  EXPECT_EQ(uninstall(kUnattendedPassword),
            reject(kId, "Uninstall is locked for this session (too many wrong passwords)."));
  EXPECT_EQ(s.new_records(), std::vector<std::string>(3, "software.password_rejected {" + kWho + "}"));

  Session none;
  EXPECT_EQ(none.answers(msg::Software{kId, msg::SoftwareOp::Uninstall, "Vendor.App", std::string("x")}),
            reject(kId, "Uninstall needs the unattended password, but the user has not set one on this PC."));
}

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
  const auto locked_out = [&] {
    auto& shared = *s.h->engine->stores.unattended_guard;
    std::lock_guard lock(shared.mutex);
    return shared.guard.locked(s.h->services->clock->now());
  };
  for (const char* left : {"2", "1"})
    EXPECT_EQ(uninstall("wrong"),
              reject(kId, std::string("Wrong unattended password (") + left + " attempt(s) left)."));
  EXPECT_EQ(unlock("wrong"), (msg::UnlockResult{false, 4, false}));
  EXPECT_EQ(unlock("wrong"), (msg::UnlockResult{false, 3, false}));
  EXPECT_FALSE(locked_out());
  EXPECT_EQ(unlock("wrong"), (msg::UnlockResult{false, 2, false}));
  EXPECT_TRUE(locked_out()) << "five wrong guesses lock unattended access";
  // Locked out: even the right password is not checked.
  EXPECT_EQ(unlock(kUnattendedPassword), (msg::UnlockResult{false, 1, false}));
  EXPECT_EQ(uninstall(kUnattendedPassword),
            reject(kId, "Uninstall is locked for this session (too many wrong passwords)."));
}

TEST(DispatchElevated, RefusedWithItsRecordsAndOneAtATimePerId) {
  Session s;
  const msg::RunElevated request{kId, vl_protocol::elevated::ElevatedKind::Cmd{}, "dir c:\\", {}, {}, 0};
  const std::vector<msg::SessionMsg> refused = {msg::ElevatedResult{kId, false, kM},
                                                msg::CommandOutput{kId, true, kM + "\n"},
                                                msg::CommandExit{kId, -1, false}};
  EXPECT_EQ(s.answers(request, 3), refused);
  // The job's last step tells the user the command is no longer running.
  std::vector<std::string> shown;
  std::vector<UiEvent> running;
  while (auto e = s.h->events->pop_for(10s)) {
    if (auto* a = e->get_if<UiEvent::Activity>()) shown.push_back(a->text);
    if (auto* r = e->get_if<UiEvent::Elevated>()) running.push_back(*r);
    if (running.size() == 2) break;
  }
  EXPECT_EQ(running, (std::vector<UiEvent>{UiEvent::Elevated{true}, UiEvent::Elevated{false}}));
  EXPECT_EQ(shown, std::vector<std::string>{"Technician started an administrator command: cmd dir c:\\"});
  const auto records = s.new_records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], "elevated.request {\"command\":\"dir c:\\\\\",\"commandId\":\"" + kId.to_string() +
                            "\",\"kind\":\"cmd\",\"session\":\"" + kSession.to_string() + "\",\"sha256\":\"" +
                            sha256_hex("dir c:\\") + "\",\"tech\":\"Ann\"}");
  EXPECT_EQ(records[1], "elevated.result {\"cancelled\":false,\"commandId\":\"" + kId.to_string() +
                            "\",\"outcome\":\"error\"," + kWho + "}");

  const std::vector<msg::SessionMsg> busy = {
      msg::ElevatedResult{kId, false, "Too many administrator commands at once."},
      msg::CommandOutput{kId, true, "Too many administrator commands at once.\n"},
      msg::CommandExit{kId, -1, false}};
  EXPECT_EQ(s.answers(request), busy);
  EXPECT_TRUE(s.answers(msg::CancelCommand{kId}).empty());
  EXPECT_EQ(s.answers(request, 3), refused);
}

// The process id a command printed as its first output.
long printed_pid(Session& s) {
  auto out = s.next_of<msg::CommandOutput>();
  if (!out) return -1;
  return std::stol(out->chunk);
}

TEST(DispatchCommands, RunUnderShWithOutputExitRecordAndActivity) {
  Session s;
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

  const std::string long_text = "true " + std::string(100, 'x');
  s.send(msg::RunCommand{kId2, msg::Shell::Sh, long_text, 0});
  ASSERT_TRUE(s.next_of<msg::CommandExit>());
  EXPECT_EQ(s.activity(), std::vector<std::string>{"Technician ran: " + long_text.substr(0, 80)});
}

TEST(DispatchCommands, CancelKillsTheCommandsGroup) {
  Session s;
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
  s.send(msg::RunCommand{kId, msg::Shell::Sh, "echo second", 0});
  std::string out;
  std::vector<msg::CommandExit> exits;
  while (exits.size() < 2) {
    auto m = s.next();
    ASSERT_TRUE(m) << "both commands end";
    if (auto* o = m->get_if<msg::CommandOutput>()) out += o->chunk;
    if (auto* e = m->get_if<msg::CommandExit>()) exits.push_back(*e);
  }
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
    if (row.leader_exits) {
      EXPECT_EQ(s.next_of<msg::CommandExit>(), (msg::CommandExit{kId, 0, false}));
    }
    EXPECT_TRUE(vl_test::process_alive(child));
    s.h->engine->end_local(msg::EndReason::TechEnded);
    EXPECT_TRUE(vl_test::wait_gone(child));
    EXPECT_TRUE(commands::ProcessRegistry::instance().groups().empty());
  }
}

TEST(DispatchFiles, UploadThenDownloadGivesTheSameBytes) {
  Session s;
  std::string content;
  for (int i = 0; i < 300'000; ++i) content.push_back(static_cast<char>(i * 7 % 251));
  const std::string first = content.substr(0, 100'000), rest = content.substr(100'000);
  EXPECT_EQ(s.answers(msg::FileUpload{kId, "desktop:copy.bin", 0, bytes(first), false}),
            just(msg::FileUploadResult{kId, 100'000, true, std::nullopt}));
  EXPECT_EQ(s.answers(msg::FileUpload{kId, "desktop:copy.bin", 100'000, bytes(rest), true}),
            just(msg::FileUploadResult{kId, 300'000, true, std::nullopt}));
  const auto path = s.files_dir.path() / "copy.bin";
  EXPECT_EQ(vl_test::read_file(path), content);
  EXPECT_EQ(s.answers(msg::FileUpload{kId, "desktop:copy.bin", 300'000, bytes("x"), true}),
            just(msg::FileUploadResult{kId, 300'000, false, "unknown upload"}))
      << "a finished upload is forgotten";
  EXPECT_EQ(s.new_records(),
            std::vector<std::string>{"files.upload {\"path\":\"desktop:copy.bin\"," + kWho + "}"});
  EXPECT_EQ(s.activity(), std::vector<std::string>{"Technician is uploading desktop:copy.bin"});

  s.send(msg::FileDownload{kId2, path.string()});
  std::string got;
  for (;;) {
    auto chunk = s.next_of<msg::FileChunk>();
    ASSERT_TRUE(chunk);
    ASSERT_FALSE(chunk->error) << *chunk->error;
    EXPECT_EQ(chunk->offset, got.size());
    got.append(chunk->data.begin(), chunk->data.end());
    if (chunk->eof) break;
  }
  EXPECT_EQ(got, content);
  EXPECT_EQ(s.new_records(),
            std::vector<std::string>{"files.download {\"path\":\"" + path.string() + "\"," + kWho + "}"});
  EXPECT_EQ(s.activity(), std::vector<std::string>{"Technician is downloading " + path.string()});

  const auto listing = s.answers(msg::FileList{kId, "desktop:"});
  ASSERT_EQ(listing.size(), 1u);
  const auto& result = *listing[0].get_if<msg::FileListResult>();
  EXPECT_FALSE(result.error);
  ASSERT_EQ(result.entries.size(), 1u);
  EXPECT_EQ(result.entries[0].name, "copy.bin");
  EXPECT_EQ(s.new_records(),
            std::vector<std::string>{"files.list {\"path\":\"" + result.path + "\"," + kWho + "}"});
}

TEST(DispatchFiles, UploadRefusalsAndFailures) {
  Session s;
  const auto dir = s.files_dir.path();
  std::vector<Uuid> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(Uuid::random_v4());
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(s.answers(msg::FileUpload{ids[i], "desktop:f" + std::to_string(i), 0, bytes("ab"), false}),
              just(msg::FileUploadResult{ids[i], 2, true, std::nullopt}));
  EXPECT_EQ(s.answers(msg::FileUpload{ids[4], "desktop:f4", 0, bytes("ab"), false}),
            just(msg::FileUploadResult{ids[4], 0, false, "Too many uploads at once (max 4)."}));
  EXPECT_FALSE(std::filesystem::exists(dir / "f4.partial"));

  // A wrong offset fails the upload: its partial file goes and the answer keeps the offset.
  const auto failed = s.answers(msg::FileUpload{ids[0], "desktop:f0", 7, bytes("cd"), false});
  ASSERT_EQ(failed.size(), 1u);
  const auto& fail = *failed[0].get_if<msg::FileUploadResult>();
  EXPECT_EQ(fail.offset, 7u);
  EXPECT_FALSE(fail.ok);
  EXPECT_EQ(fail.error, "unexpected offset 7 (expected 2)");
  EXPECT_FALSE(std::filesystem::exists(dir / "f0.partial"));

  // A second upload to a file another upload of the session writes is refused.
  const auto twice = s.answers(msg::FileUpload{ids[4], (dir / "f1").string(), 0, bytes("zz"), false});
  ASSERT_EQ(twice.size(), 1u);
  EXPECT_FALSE(twice[0].get_if<msg::FileUploadResult>()->ok);
  EXPECT_EQ(twice[0].get_if<msg::FileUploadResult>()->error,
            (dir / "f1").string() + ": another upload to this file is already running");

  EXPECT_TRUE(s.answers(msg::FileCancel{ids[1]}).empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "f1.partial"));
  EXPECT_TRUE(s.answers(msg::FileCancel{Uuid::random_v4()}).empty());

  // The session's end leaves no partial file behind.
  s.h->engine->end_local(msg::EndReason::TechEnded);
  for (int i = 0; i < 5; ++i)
    EXPECT_FALSE(std::filesystem::exists(dir / ("f" + std::to_string(i) + ".partial")));
}

TEST(DispatchFiles, DownloadsAreLimitedAndWhatIsNoRegularFileIsRefusedAtOnce) {
  Session s;
  const auto dir = s.files_dir.path();
  // Larger than the unacknowledged window, so each download waits for the technician.
  vl_test::write_file(dir / "big.bin", std::string(3 * 1024 * 1024, 'b'));
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);

  const auto fifo = s.answers(msg::FileDownload{kId, (dir / "pipe").string()}, 1);
  ASSERT_EQ(fifo.size(), 1u);
  EXPECT_EQ(fifo[0], msg::SessionMsg(msg::FileChunk{
                         kId, 0, 0, {}, true, (dir / "pipe").string() + ": not a regular file"}));
  // Its thread ends just after its answer; once it has, it no longer counts.
  const auto fifo_done = s.active().downloads.at(kId).finished;
  for (int i = 0; i < 10'000 && !fifo_done->load(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(fifo_done->load());

  const auto big = (dir / "big.bin").string();
  const auto refusal = [&] {
    for (;;) {
      auto chunk = s.next_of<msg::FileChunk>();
      if (!chunk || chunk->eof) return chunk;
    }
  };
  const auto too_many = [](const Uuid& id) {
    return msg::FileChunk{id, 0, 0, {}, true, "Too many downloads at once (max 4)."};
  };
  std::vector<Uuid> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(Uuid::random_v4());
    s.send(msg::FileDownload{ids.back(), big});
  }
  s.send(msg::FileDownload{ids[0], big});
  EXPECT_EQ(refusal(), too_many(ids[0])) << "a running request id is not admitted twice";
  ids.push_back(Uuid::random_v4());
  s.send(msg::FileDownload{ids.back(), big});
  EXPECT_EQ(s.active().downloads.size(), 4u);
  s.send(msg::FileDownload{kId, big});
  EXPECT_EQ(refusal(), too_many(kId));

  // Acknowledging the whole file as it comes lets the first download finish; then another is
  // admitted. The hub reads meanwhile, so the outgoing queue does not hold the downloads.
  std::shared_ptr<std::atomic<bool>> finished = s.active().downloads.at(ids[0]).finished;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!finished->load() && std::chrono::steady_clock::now() < deadline) {
    while (s.h->next_frame(0ms)) {
    }
    s.send(msg::FileAck{ids[0], 3 * 1024 * 1024});
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(finished->load());
  s.send(msg::FileDownload{kId2, big});
  EXPECT_EQ(s.active().downloads.count(kId2), 1u);
  EXPECT_EQ(s.active().downloads.count(ids[0]), 0u);

  // The session's end cancels every running download.
  std::vector<std::shared_ptr<std::atomic<bool>>> cancels;
  for (auto& [id, d] : s.active().downloads) cancels.push_back(d.cancel);
  s.h->engine->end_local(msg::EndReason::TechEnded);
  for (const auto& c : cancels) EXPECT_TRUE(c->load());
}

// Holds whoever calls wait() until released (or a test's worth of time has passed).
struct Hold {
  std::promise<void> go;
  std::shared_future<void> gone = go.get_future().share();
  std::atomic<int> entered{0};
  std::once_flag released;

  ~Hold() { release(); }
  void release() {
    std::call_once(released, [this] { go.set_value(); });
  }
  void wait() {
    ++entered;
    gone.wait_for(20s);
  }
  bool entered_within(std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (entered.load() == 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  // A listing that waits here first, as on a mount that hangs.
  static void hold_listings(const std::shared_ptr<Hold>& hold, files::Access& access) {
    access.list = [hold, list = access.list](std::string_view text, const std::filesystem::path& desktop,
                                             const files::IsOwn& is_own) {
      hold->wait();
      return list(text, desktop, is_own);
    };
  }
};

const Uuid kId3 = *Uuid::parse("11111111-2222-4333-8444-777777777777");

TEST(DispatchFiles, ASlowListingLeavesTheEngineAnsweringAndArrivesWhenItEnds) {
  auto hold = std::make_shared<Hold>();
  Options o;
  o.file_pool = true;
  o.files = [hold](files::Access& access) { Hold::hold_listings(hold, access); };
  Session s(o);
  const auto file = s.files_dir.path() / "a.txt";
  vl_test::write_file(file, "hello");

  s.send(msg::FileList{kId, "desktop:"});
  ASSERT_TRUE(hold->entered_within(10s));
  // Keep-alive and the other requests go on while the listing hangs.
  EXPECT_EQ(s.answers(msg::Ping{7}), just(msg::Pong{7}));
  s.send(msg::FileDownload{kId2, file.string()});
  const auto chunk = s.next_of<msg::FileChunk>();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(*chunk, (msg::FileChunk{kId2, 0, 5, bytes("hello"), true, std::nullopt}));
  // A second listing waits for its turn behind the first.
  s.send(msg::FileList{kId3, "desktop:"});
  EXPECT_EQ(s.answers(msg::Ping{8}), just(msg::Pong{8}));

  hold->release();
  for (const auto& id : {kId, kId3}) {
    const auto listed = s.next();
    ASSERT_TRUE(listed);
    const auto* result = listed->get_if<msg::FileListResult>();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->request_id, id);
    EXPECT_FALSE(result->error);
    ASSERT_EQ(result->entries.size(), 1u);
    EXPECT_EQ(result->entries[0].name, "a.txt");
  }
  const std::string listed = "files.list {\"path\":\"" + s.files_dir.path().string() + "\"," + kWho + "}";
  EXPECT_EQ(s.new_records(),
            (std::vector<std::string>{"files.download {\"path\":\"" + file.string() + "\"," + kWho + "}",
                                      listed, listed}));
}

// What changes while a listing hangs decides its answer: the right is checked again when
// the answer is sent, and an ended session gets none.
TEST(DispatchFiles, AListingIsCheckedAgainWhenItsAnswerIsSent) {
  const std::string locked = "Files are locked. Unlock with the user's command or unattended password first.";
  for (const bool end_session : {false, true}) {
    SCOPED_TRACE(end_session ? "session ended" : "gate locked");
    auto hold = std::make_shared<Hold>();
    Options o;
    o.file_pool = true;
    o.password = Stored::Command;
    o.files = [hold](files::Access& access) { Hold::hold_listings(hold, access); };
    Session s(o);
    s.send(msg::FileList{kId, "desktop:"});
    ASSERT_TRUE(hold->entered_within(10s));
    if (end_session) {
      s.on_io([&] { s.h->engine->end_local(msg::EndReason::TechEnded); });
    } else {
      // Wrong command passwords lock the gate that the unattended session opened.
      for (int i = 0; i < 5; ++i) s.send(msg::UnlockCommands{"wrong"});
      const auto policy = [&] {
        std::optional<msg::CommandPolicy> last;
        for (int i = 0; i < 5; ++i) last = s.next_of<msg::CommandPolicy>();
        return last;
      }();
      ASSERT_TRUE(policy);
      EXPECT_FALSE(policy->unlocked);
    }
    s.new_records();
    hold->release();
    if (end_session) {
      // Once the pool and then the engine task have nothing left, no answer can be on its way.
      auto drained = std::make_shared<std::promise<void>>();
      boost::asio::post(*s.pool, [drained] { drained->set_value(); });
      drained->get_future().wait();
      s.on_io([] {});
      EXPECT_FALSE(s.next(100ms));
    } else {
      EXPECT_EQ(s.next(), msg::SessionMsg(msg::FileListResult{kId, "desktop:", {}, locked}));
    }
    EXPECT_EQ(s.new_records(), std::vector<std::string>{});
  }
}

TEST(DispatchFiles, StreamedUploadChunksAreWrittenAndAnsweredInOrderOffTheEngineTask) {
  auto hold = std::make_shared<Hold>();
  Options o;
  o.file_pool = true;
  Session s(o);
  // The pool's one thread is busy, so every request waits in the session's file queue.
  boost::asio::post(*s.pool, [hold] { hold->wait(); });
  ASSERT_TRUE(hold->entered_within(10s));
  std::string content;
  for (int i = 0; i < 500'000; ++i) content.push_back(static_cast<char>(i * 13 % 251));
  constexpr std::size_t kPart = 100'000;
  for (std::size_t at = 0; at < content.size(); at += kPart) {
    s.send(msg::FileUpload{kId, "desktop:up.bin", at, bytes(std::string_view(content).substr(at, kPart)),
                           at + kPart >= content.size()});
    if (at == kPart) s.send(msg::FileList{kId2, "desktop:"});
  }
  EXPECT_EQ(s.answers(msg::Ping{9}), just(msg::Pong{9}));

  hold->release();
  std::vector<std::string> seen;
  for (int i = 0; i < 6; ++i) {
    const auto m = s.next();
    ASSERT_TRUE(m);
    if (const auto* r = m->get_if<msg::FileUploadResult>()) {
      EXPECT_TRUE(r->ok) << r->error.value_or("");
      seen.push_back("upload " + std::to_string(r->offset));
    } else if (m->get_if<msg::FileListResult>()) {
      seen.push_back("list");
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"upload 100000", "upload 200000", "list", "upload 300000",
                                            "upload 400000", "upload 500000"}));
  EXPECT_EQ(vl_test::read_file(s.files_dir.path() / "up.bin"), content);
  EXPECT_FALSE(std::filesystem::exists(s.files_dir.path() / "up.bin.partial"));
}

TEST(DispatchFiles, AFullFileQueueHoldsTheHubInsteadOfRefusing) {
  auto hold = std::make_shared<Hold>();
  Options o;
  o.file_pool = true;
  Session s(o);
  int resumed = 0;
  s.on_io([&] { s.h->engine->intake_resumed = [&resumed] { ++resumed; }; });
  boost::asio::post(*s.pool, [hold] { hold->wait(); });
  ASSERT_TRUE(hold->entered_within(10s));
  constexpr std::uint64_t kPart = 3u << 20;
  const vl_protocol::Bytes part(kPart, 0x5A);
  const auto full = [&] {
    bool out = false;
    s.on_io([&] { out = s.h->engine->intake_full(); });
    return out;
  };
  s.send(msg::FileUpload{kId, "desktop:big.bin", 0, part, false});
  s.send(msg::FileUpload{kId, "desktop:big.bin", kPart, part, false});
  EXPECT_FALSE(full());
  // Past the bound the engine asks for no further frame, but takes what it is given.
  s.send(msg::FileUpload{kId, "desktop:big.bin", 2 * kPart, part, false});
  EXPECT_TRUE(full());
  s.send(msg::FileList{kId2, "desktop:"});
  s.send(msg::FileUpload{kId, "desktop:big.bin", 3 * kPart, part, true});
  EXPECT_EQ(resumed, 0);

  hold->release();
  for (std::uint64_t n = 1; n <= 3; ++n)
    EXPECT_EQ(s.next(), msg::SessionMsg(msg::FileUploadResult{kId, n * kPart, true, std::nullopt}));
  const auto listed = s.next();
  ASSERT_TRUE(listed && listed->get_if<msg::FileListResult>());
  EXPECT_FALSE(listed->get_if<msg::FileListResult>()->error);
  EXPECT_EQ(s.next(), msg::SessionMsg(msg::FileUploadResult{kId, 4 * kPart, true, std::nullopt}));
  EXPECT_EQ(std::filesystem::file_size(s.files_dir.path() / "big.bin"), 4 * kPart);
  EXPECT_FALSE(full());
  EXPECT_EQ(resumed, 1) << "the engine says once when it takes frames again";
}

// Waits until the file pool and then the engine task have run everything given to them
// so far, twice over: work, its answer, and what the answer leaves to the pool.
void settle(Session& s) {
  for (int i = 0; i < 2; ++i) {
    auto drained = std::make_shared<std::promise<void>>();
    boost::asio::post(*s.pool, [drained] { drained->set_value(); });
    EXPECT_EQ(drained->get_future().wait_for(10s), std::future_status::ready);
    s.on_io([] {});
  }
}

// The upload answers (offset, ok or the error) and listings ("list") sent from now until
// `count` of them have come.
std::vector<std::string> file_answers(Session& s, std::size_t count) {
  std::vector<std::string> seen;
  while (seen.size() < count) {
    const auto m = s.next();
    if (!m) break;
    if (const auto* r = m->get_if<msg::FileUploadResult>())
      seen.push_back(std::to_string(r->offset) + " " + (r->ok ? "ok" : r->error.value_or("?")));
    else if (m->get_if<msg::FileListResult>())
      seen.push_back("list");
  }
  return seen;
}

TEST(DispatchFileOrder, ACancelAppliesAfterTheChunksThatCameBeforeIt) {
  for (const bool behind_listing : {true, false}) {
    SCOPED_TRACE(behind_listing ? "behind a listing" : "while its first chunk is written");
    auto hold = std::make_shared<Hold>();
    Options o;
    o.file_pool = true;
    if (behind_listing) o.files = [hold](files::Access& access) { Hold::hold_listings(hold, access); };
    Session s(o);
    if (behind_listing)
      s.send(msg::FileList{kId2, "desktop:"});
    else
      boost::asio::post(*s.pool, [hold] { hold->wait(); });
    ASSERT_TRUE(hold->entered_within(10s));
    s.send(msg::FileUpload{kId, "desktop:up.bin", 0, bytes("abc"), false});
    s.send(msg::FileUpload{kId, "desktop:up.bin", 3, bytes("def"), false});
    s.send(msg::FileCancel{kId});
    s.send(msg::FileUpload{kId, "desktop:up.bin", 6, bytes("ghi"), true});

    hold->release();
    std::vector<std::string> expected{"3 ok", "6 ok", "6 unknown upload"};
    if (behind_listing) expected.insert(expected.begin(), "list");
    EXPECT_EQ(file_answers(s, expected.size()), expected);
    settle(s);
    EXPECT_FALSE(std::filesystem::exists(s.files_dir.path() / "up.bin.partial"));
    EXPECT_FALSE(std::filesystem::exists(s.files_dir.path() / "up.bin"));
    s.on_io([&] { EXPECT_TRUE(s.active().uploads.empty()); });
  }
}

TEST(DispatchFileOrder, ADownloadOfAFileStillBeingWrittenWaitsForTheWriting) {
  auto hold = std::make_shared<Hold>();
  Options o;
  o.file_pool = true;
  Session s(o);
  const auto dir = s.files_dir.path();
  vl_test::write_file(dir / "d.txt", "old");
  vl_test::write_file(dir / "other.txt", "other");
  boost::asio::post(*s.pool, [hold] { hold->wait(); });
  ASSERT_TRUE(hold->entered_within(10s));
  s.send(msg::FileUpload{kId, "desktop:d.txt", 0, bytes("new content"), true});
  // Named as the technician may: by its full path, which is the same file.
  s.send(msg::FileDownload{kId2, (dir / "." / "d.txt").string()});
  // Another file goes at once.
  s.send(msg::FileDownload{kId3, (dir / "other.txt").string()});
  EXPECT_EQ(s.next(), msg::SessionMsg(msg::FileChunk{kId3, 0, 5, bytes("other"), true, std::nullopt}));

  hold->release();
  EXPECT_EQ(s.next(), msg::SessionMsg(msg::FileUploadResult{kId, 11, true, std::nullopt}));
  EXPECT_EQ(s.next(), msg::SessionMsg(msg::FileChunk{kId2, 0, 11, bytes("new content"), true, std::nullopt}));
}

// A file that lands has its record, whenever the session ends; once the session has ended
// before the pool takes the chunk, nothing lands.
TEST(DispatchFileOrder, AnUploadThatLandsAsTheSessionEndsHasItsRecord) {
  for (const bool ended_before_work : {false, true}) {
    SCOPED_TRACE(ended_before_work ? "ended before the chunk was written" : "ended before its answer");
    auto hold = std::make_shared<Hold>();
    Options o;
    o.file_pool = true;
    Session s(o);
    boost::asio::post(*s.pool, [hold] { hold->wait(); });
    ASSERT_TRUE(hold->entered_within(10s));
    s.send(msg::FileUpload{kId, "desktop:late.bin", 0, bytes("landed"), true});
    if (ended_before_work) {
      s.on_io([&] { s.h->engine->end_local(msg::EndReason::TechEnded); });
      hold->release();
    } else {
      // The engine task ends the session once the pool has written the chunk and before it
      // takes the answer, which waits behind it.
      auto written = std::make_shared<std::promise<void>>();
      auto ended = std::make_shared<std::promise<void>>();
      auto end_done = ended->get_future();
      boost::asio::post(s.io.executor(), [&s, on_pool = written->get_future().share(), ended] {
        on_pool.wait_for(20s);
        s.h->engine->end_local(msg::EndReason::TechEnded);
        ended->set_value();
      });
      boost::asio::post(*s.pool, [written] { written->set_value(); });
      hold->release();
      ASSERT_EQ(end_done.wait_for(20s), std::future_status::ready);
    }
    settle(s);
    const auto file = s.files_dir.path() / "late.bin";
    EXPECT_FALSE(std::filesystem::exists(s.files_dir.path() / "late.bin.partial"));
    std::vector<std::string> records;
    for (const auto& r : s.new_records()) records.push_back(r.substr(0, r.find(' ')));
    if (ended_before_work) {
      EXPECT_FALSE(std::filesystem::exists(file));
      EXPECT_EQ(records, std::vector<std::string>{"session.ended"});
    } else {
      EXPECT_EQ(vl_test::read_file(file), "landed");
      EXPECT_EQ(records, (std::vector<std::string>{"files.upload", "session.ended"}));
      EXPECT_EQ(s.activity(), std::vector<std::string>{"Technician is uploading desktop:late.bin"});
    }
  }
}

// The answer tells what became of the file when the gate closed while its chunk was written.
TEST(DispatchFileOrder, AChunkWrittenAsTheGateClosesIsAnsweredAsItWent) {
  const std::string refused = "Files are locked or turned off for this session.";
  for (const bool eof : {true, false}) {
    SCOPED_TRACE(eof ? "the last chunk" : "a first chunk");
    auto hold = std::make_shared<Hold>();
    Options o;
    o.file_pool = true;
    o.password = Stored::Command;
    Session s(o);
    boost::asio::post(*s.pool, [hold] { hold->wait(); });
    ASSERT_TRUE(hold->entered_within(10s));
    s.send(msg::FileUpload{kId, "desktop:gate.txt", 0, bytes("done"), eof});
    for (int i = 0; i < 5; ++i) s.send(msg::UnlockCommands{"wrong"});
    hold->release();
    const auto answer = s.next_of<msg::FileUploadResult>();
    const auto file = s.files_dir.path() / "gate.txt";
    settle(s);
    if (eof) {
      EXPECT_EQ(answer, (msg::FileUploadResult{kId, 4, true, std::nullopt}));
      EXPECT_EQ(vl_test::read_file(file), "done");
    } else {
      EXPECT_EQ(answer, (msg::FileUploadResult{kId, 0, false, refused}));
      EXPECT_FALSE(std::filesystem::exists(file));
    }
    EXPECT_FALSE(std::filesystem::exists(s.files_dir.path() / "gate.txt.partial"));
    EXPECT_EQ(s.answers(msg::FileUpload{kId2, "desktop:after.txt", 0, bytes("x"), true}, 1),
              just(msg::FileUploadResult{kId2, 0, false, refused}));
  }
}

TEST(DispatchSessionEnd, FramesTheHubHasNotTakenAreNotSentAfterTheEnd) {
  Session s;
  const auto file = s.files_dir.path() / "big.bin";
  vl_test::write_file(file, std::string(1 << 20, 'b'));
  // Nothing reads the outgoing queue meanwhile.
  for (std::uint64_t n = 1; n <= 3; ++n) s.send(msg::Ping{n});
  s.send(msg::FileDownload{kId, file.string()});
  s.send(msg::FileList{kId2, "desktop:"});
  ASSERT_GT(s.active().sealer.out().gauge().bytes(), 0u);

  s.h->engine->end_local(msg::EndReason::TechEnded);
  std::vector<WsMessage::Kind> left;
  while (auto frame = s.h->next_frame(200ms)) left.push_back(frame->kind);
  EXPECT_EQ(std::count(left.begin(), left.end(), WsMessage::Kind::Binary), 0) << left.size() << " frames";
}

TEST(DispatchFiles, ADownloadWhoseThreadCannotStartAnswersTheErrorAndRecordsNothing) {
  Options o;
  o.files = [](files::Access& access) {
    access.start_thread = [](std::function<void()>) -> std::thread {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
  };
  Session s(o);
  const auto file = s.files_dir.path() / "a.txt";
  vl_test::write_file(file, "hello");
  EXPECT_EQ(s.answers(msg::FileDownload{kId, file.string()}),
            just(msg::FileChunk{kId, 0, 0, {}, true, "failed to spawn thread"}));
  EXPECT_EQ(s.new_records(), std::vector<std::string>{});
  EXPECT_EQ(s.activity(), std::vector<std::string>{});
  EXPECT_TRUE(s.active().downloads.empty());
}

TEST(DispatchFiles, TheAgentsOwnStateAndProgramAreOutOfReach) {
  vl_test::TempDir install;
  Options o;
  o.executable = install / "bin" / "vl-agent";
  Session s(o);
  const auto files = s.files_dir.path();
  const auto data = s.h->data_dir();
  std::filesystem::create_directories(install / "bin");
  vl_test::write_file(*o.executable, "program");
  vl_test::write_file(data / "unattended-password.json", "record");
  std::filesystem::create_directory_symlink(data, files / "state");
  std::filesystem::create_symlink(data / "unattended-password.json", files / "trap.partial");
  s.new_records();
  const std::string own = ": the support agent's own files cannot be reached from a session";

  struct Case {
    const char* name;
    std::string text;
    std::string named;  // the local path the refusal names
  };
  const Case uploads[] = {
      {"a password record planted", (data / "unattended-password.json").string(),
       (data / "unattended-password.json").string()},
      {"through a link to the data directory", "desktop:state/policy.json",
       (files / "state/policy.json").string()},
      {"back into it from a folder that does not exist", (data / "none/../policy.json").string(),
       (data / "none/../policy.json").string()},
      {"a partial file that links into it", "desktop:trap", (files / "trap.partial").string()},
      {"the running program", o.executable->string(), o.executable->string()},
      {"its update staging folder", (install / "bin/.update-stage/vl-agent").string(),
       (install / "bin/.update-stage/vl-agent").string()},
      {"a configuration above it", (install / "config.json").string(), (install / "config.json").string()},
  };
  for (const auto& c : uploads) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(s.answers(msg::FileUpload{kId, c.text, 0, bytes("planted"), true}),
              just(msg::FileUploadResult{kId, 0, false, c.named + own}));
    EXPECT_EQ(s.new_records(), std::vector<std::string>{"files.refused {\"action\":\"upload\",\"path\":\"" +
                                                        c.text + "\"," + kWho + "}"});
  }
  EXPECT_EQ(vl_test::read_file(data / "unattended-password.json"), "record");
  EXPECT_EQ(vl_test::read_file(*o.executable), "program");
  for (const char* name : {"policy.json", "policy.json.partial", "unattended-password.json.partial"})
    EXPECT_FALSE(std::filesystem::exists(data / name)) << name;
  EXPECT_FALSE(std::filesystem::exists(install / "config.json"));
  EXPECT_FALSE(std::filesystem::exists(install / "bin/.update-stage"));

  EXPECT_EQ(
      s.answers(msg::FileDownload{kId, "desktop:state/unattended-password.json"}, 1),
      just(msg::FileChunk{kId, 0, 0, {}, true, (files / "state/unattended-password.json").string() + own}));
  EXPECT_EQ(s.answers(msg::FileDownload{kId2, o.executable->string()}, 1),
            just(msg::FileChunk{kId2, 0, 0, {}, true, o.executable->string() + own}));
  EXPECT_EQ(s.answers(msg::FileList{kId, data.string()}),
            just(msg::FileListResult{kId, data.string(), {}, data.string() + own}));
  EXPECT_EQ(s.new_records().size(), 3u);

  // Around them everything stays as it was: the folder above lists, a file beside the
  // program is written.
  const auto above = s.answers(msg::FileList{kId, data.parent_path().string()});
  ASSERT_EQ(above.size(), 1u);
  EXPECT_FALSE(above[0].get_if<msg::FileListResult>()->error);
  EXPECT_EQ(s.answers(msg::FileUpload{kId, (install / "bin/notes.txt").string(), 0, bytes("ok"), true}),
            just(msg::FileUploadResult{kId, 2, true, std::nullopt}));
}

TEST(DispatchFiles, ALinkAtThePartialNameOrANulInThePathIsRefused) {
  Session s;
  const auto files = s.files_dir.path();
  vl_test::write_file(files / "elsewhere.txt", "kept");
  std::filesystem::create_symlink(files / "elsewhere.txt", files / "x.partial");
  const auto linked = s.answers(msg::FileUpload{kId, "desktop:x", 0, bytes("planted"), true});
  ASSERT_EQ(linked.size(), 1u);
  const auto& refused = *linked[0].get_if<msg::FileUploadResult>();
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, (files / "x.partial").string() + ": " + std::strerror(ELOOP));
  EXPECT_EQ(vl_test::read_file(files / "elsewhere.txt"), "kept");
  EXPECT_FALSE(std::filesystem::exists(files / "x"));

  const std::string cut = "desktop:cut" + std::string(1, '\0') + "/x";
  EXPECT_EQ(s.answers(msg::FileUpload{kId2, cut, 0, bytes("planted"), true}),
            just(msg::FileUploadResult{kId2, 0, false, "a path cannot contain a NUL character"}));
  EXPECT_FALSE(std::filesystem::exists(files / "cut"));
  EXPECT_EQ(s.answers(msg::FileList{kId, cut}),
            just(msg::FileListResult{kId, cut, {}, "a path cannot contain a NUL character"}));
}

TEST(DispatchFiles, AnotherNameForTheAgentsFilesIsRefusedByWhatItIs) {
  vl_test::TempDir install;
  Options o;
  o.executable = install / "bin" / "vl-agent";
  Session s(o);
  const auto files = s.files_dir.path();
  const auto data = s.h->data_dir();
  vl_test::write_file(*o.executable, "program");
  vl_test::write_file(data / "unattended-password.json", "record");
  // Hard links: no path spelling leads into the data directory, the files are the same.
  std::filesystem::create_hard_link(data / "unattended-password.json", files / "copy.json");
  std::filesystem::create_hard_link(data / "unattended-password.json", files / "up.txt.partial");
  std::filesystem::create_hard_link(*o.executable, files / "program");
  s.new_records();
  const std::string own = ": the support agent's own files cannot be reached from a session";

  struct Case {
    const char* name;
    msg::SessionMsg request;
    msg::SessionMsg answer;
    const char* action;
  };
  const Case cases[] = {
      {"a download of another name of a password record", msg::FileDownload{kId, "desktop:copy.json"},
       msg::FileChunk{kId, 0, 0, {}, true, (files / "copy.json").string() + own}, "download"},
      {"a download of another name of the program", msg::FileDownload{kId2, "desktop:program"},
       msg::FileChunk{kId2, 0, 0, {}, true, (files / "program").string() + own}, "download"},
      {"an upload whose partial file is another name of the record",
       msg::FileUpload{kId, "desktop:up.txt", 0, bytes("planted"), true},
       msg::FileUploadResult{kId, 0, false, (files / "up.txt.partial").string() + own}, "upload"},
      {"an upload over another name of the record",
       msg::FileUpload{kId2, "desktop:copy.json", 0, bytes("x"), true},
       msg::FileUploadResult{kId2, 0, false, (files / "copy.json").string() + own}, "upload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(s.answers(c.request, 1), just(c.answer));
    const auto records = s.new_records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].rfind(std::string("files.refused {\"action\":\"") + c.action, 0), 0u) << records[0];
  }
  EXPECT_EQ(vl_test::read_file(data / "unattended-password.json"), "record");
  EXPECT_EQ(vl_test::read_file(*o.executable), "program");
  EXPECT_FALSE(std::filesystem::exists(files / "up.txt"));

  // Beside them an ordinary file goes both ways.
  vl_test::write_file(files / "plain.txt", "plain");
  const auto plain = s.answers(msg::FileDownload{kId3, "desktop:plain.txt"}, 1);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].get_if<msg::FileChunk>()->data, bytes("plain"));
  EXPECT_EQ(s.answers(msg::FileUpload{kId3, "desktop:new.txt", 0, bytes("ok"), true}),
            just(msg::FileUploadResult{kId3, 2, true, std::nullopt}));
}

std::string tunnel_record(const std::string& target) {
  return "rdp.tunnel_opened {\"session\":\"" + kSession.to_string() + "\",\"target\":\"" + target +
         "\",\"tech\":\"Ann\"}";
}

TEST(DispatchTunnels, AnnouncedOnceTargetsPassTheirChecksAndDataFlowsThroughThePump) {
  vl_test::TcpTarget target(vl_test::TcpTarget::Mode::Echo);
  Options o;
  o.rdp_port = target.port();
  Session s(o);
  s.send(msg::TunnelOpen{1, std::string("127.0.0.1")});
  EXPECT_EQ(s.next_of<msg::TunnelOpened>(), (msg::TunnelOpened{1}));
  s.send(msg::TunnelData{1, bytes("hello")});
  EXPECT_EQ(s.next_of<msg::TunnelData>(), (msg::TunnelData{1, bytes("hello")}));
  EXPECT_EQ(s.new_records(), std::vector<std::string>{tunnel_record("127.0.0.1")});
  EXPECT_EQ(s.activity(),
            std::vector<std::string>{
                "Technician is using Remote Desktop to 127.0.0.1 (through this secure session)"});

  // A refused target is neither recorded nor shown.
  s.send(msg::TunnelOpen{2, std::string("8.8.8.8")});
  EXPECT_EQ(
      s.next_of<msg::TunnelClose>(),
      (msg::TunnelClose{
          2, "8.8.8.8 is not on a private network: only PCs on the same local network can be reached"}));
  EXPECT_TRUE(s.new_records().empty());
  EXPECT_TRUE(s.activity().empty());

  // The same target again is not announced again; this PC is announced at once.
  s.send(msg::TunnelOpen{3, std::string("127.0.0.1")});
  s.send(msg::TunnelOpen{4, std::nullopt});
  EXPECT_EQ(s.new_records(), std::vector<std::string>{tunnel_record("this PC")});
  EXPECT_EQ(s.activity(),
            std::vector<std::string>{"Technician is using Remote Desktop (through this secure session)"});
  s.send(msg::TunnelOpen{5, std::nullopt});
  EXPECT_TRUE(s.new_records().empty());
  std::set<std::uint32_t> opened;
  for (int i = 0; i < 3; ++i)
    if (auto next = s.next_of<msg::TunnelOpened>()) opened.insert(next->tunnel_id);
  EXPECT_EQ(opened, (std::set<std::uint32_t>{3, 4, 5}));

  EXPECT_TRUE(s.answers(msg::TunnelClose{99, std::nullopt}).empty());
  EXPECT_TRUE(s.answers(msg::TunnelData{99, bytes("x")}).empty());
}

TEST(DispatchTunnels, AtMostFourLiveTunnelsAndNoRepeatedId) {
  // Connections wait in the listen backlog, so the tunnels stay open.
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor acceptor(ioc);
  ASSERT_TRUE(vl_test::listen_on(acceptor, "127.0.0.1"));
  Options o;
  o.rdp_port = acceptor.local_endpoint().port();
  Session s(o);
  for (std::uint32_t id = 1; id <= 4; ++id) s.send(msg::TunnelOpen{id, std::string("127.0.0.1")});
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(s.next_of<msg::TunnelOpened>());
  EXPECT_EQ(s.answers(msg::TunnelOpen{5, std::string("127.0.0.1")}),
            just(msg::TunnelClose{5, "Too many tunnels"}));
  EXPECT_TRUE(s.answers(msg::TunnelClose{2, std::nullopt}).empty());
  EXPECT_EQ(s.answers(msg::TunnelOpen{1, std::string("127.0.0.1")}),
            just(msg::TunnelClose{1, "Too many tunnels"}));
  s.send(msg::TunnelOpen{6, std::string("127.0.0.1")});
  EXPECT_EQ(s.next_of<msg::TunnelOpened>(), (msg::TunnelOpened{6}));
}

TEST(DispatchBackPressure, AHubThatStopsReadingHoldsTunnelsAndDownloadsAtTheBacklogLimit) {
  vl_test::TcpTarget target(vl_test::TcpTarget::Mode::Flood);
  Options o;
  o.rdp_port = target.port();
  o.out_backlog = 256 * 1024;
  Session s(o);
  const auto big = (s.files_dir.path() / "big.bin").string();
  vl_test::write_file(big, std::string(3 * 1024 * 1024, 'b'));
  s.send(msg::TunnelOpen{1, std::string("127.0.0.1")});
  ASSERT_EQ(s.next_of<msg::TunnelOpened>(), (msg::TunnelOpened{1}));
  s.send(msg::FileDownload{kId, big});

  // Nothing reads the outgoing queue now, as with a hub that stopped reading.
  const auto backlog = [&] {
    return s.active().sealer.out().gauge().bytes() + s.active().tunnel_events.gauge().bytes();
  };
  std::size_t most = 0;
  for (int i = 0; i < 50; ++i) {
    most = std::max(most, backlog());
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GT(most, o.out_backlog / 2);
  // The limit, plus a download chunk and tunnel reads under way as it was reached.
  EXPECT_LE(most, o.out_backlog + 2 * vl_agent::files::kChunkSize);

  // Read again, both go on: the download's whole window and more from the target.
  std::size_t chunks = 0;
  std::size_t tunnel_bytes = 0;
  while (chunks < vl_agent::files::kWindow / vl_agent::files::kChunkSize || tunnel_bytes < 4 * most) {
    auto m = s.next();
    ASSERT_TRUE(m) << chunks << " chunks, " << tunnel_bytes << " tunnel bytes";
    if (m->get_if<msg::FileChunk>()) ++chunks;
    if (const auto* d = m->get_if<msg::TunnelData>()) tunnel_bytes += d->data.size();
  }
}

TEST(DispatchClipboard, ReadAndWriteThroughTheDesktopClipboard) {
  Session s;
  {
    std::lock_guard lock(s.clipboard->mutex);
    s.clipboard->text = "from the user é";
  }
  EXPECT_EQ(s.answers(msg::ClipboardGet{}, 1), just(msg::ClipboardText{"from the user é", std::nullopt}));
  EXPECT_EQ(s.activity(), std::vector<std::string>{"Technician copied your clipboard"});
  EXPECT_TRUE(s.answers(msg::ClipboardSet{"from the technician"}).empty());
  ASSERT_TRUE(s.clipboard->wait_for_sets(1));
  EXPECT_EQ(s.clipboard->sets, std::vector<std::string>{"from the technician"});
  EXPECT_EQ(s.new_records(),
            (std::vector<std::string>{
                R"(clipboard.copied_to_technician {"chars":15,"session":")" + kSession.to_string() + "\"}",
                R"(clipboard.set_by_technician {"chars":19,"session":")" + kSession.to_string() + "\"}"}));
}

TEST(DispatchClipboard, AReadThatWaitedForTheWorkerIsCheckedAgainWhenItRuns) {
  Session s;
  {
    std::lock_guard lock(s.clipboard->mutex);
    s.clipboard->text = "secret";
  }
  // The one worker thread is busy until the test lets it go.
  const auto busy_worker = [&] {
    auto go = std::make_shared<std::promise<void>>();
    EXPECT_TRUE(s.h->services->worker->try_post([done = go->get_future().share()] { done.wait(); }));
    return go;
  };
  auto go = busy_worker();
  s.send(msg::ClipboardGet{});
  s.h->engine->on_ui(UiCmd::SetViewOnly{true});
  go->set_value();
  EXPECT_EQ(s.next_of<msg::ClipboardText>(), (msg::ClipboardText{"", "Clipboard needs control of the PC."}));

  s.h->engine->on_ui(UiCmd::SetViewOnly{false});
  go = busy_worker();
  s.send(msg::ClipboardGet{});
  s.h->engine->end_local(msg::EndReason::UserEnded);
  go->set_value();
  // Jobs run in order: once this one ran, the read has run too.
  auto drained = std::make_shared<std::promise<void>>();
  ASSERT_TRUE(s.h->services->worker->try_post([drained] { drained->set_value(); }));
  drained->get_future().wait();
  EXPECT_FALSE(s.next_of<msg::ClipboardText>(100ms));
  for (const auto& record : s.new_records()) EXPECT_FALSE(record.starts_with("clipboard.copied")) << record;
}

TEST(DispatchClipboard, OnlyTheWriteThatHappensIsRecorded) {
  struct Row {
    const char* name;
    std::size_t worker_threads;
    std::vector<std::string> texts;             // sent while the worker is busy
    std::function<void(Session&)> before_turn;  // then this, then the worker is free
    std::vector<std::string> written;
  };
  const std::vector<Row> table = {
      {"one write", 1, {"hello"}, {}, {"hello"}},
      {"a newer text replaces the waiting one", 1, {"one", "two", "the newest"}, {}, {"the newest"}},
      {"view-only before its turn",
       1,
       {"withdrawn"},
       [](Session& s) { s.h->engine->on_ui(UiCmd::SetViewOnly{true}); },
       {}},
      {"the session ended before its turn",
       1,
       {"too late"},
       [](Session& s) { s.h->engine->end_local(msg::EndReason::UserEnded); },
       {}},
      {"no worker takes the write", 0, {"lost"}, {}, {}},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    Options o;
    o.worker_threads = row.worker_threads;
    Session s(o);
    auto go = std::make_shared<std::promise<void>>();
    if (row.worker_threads > 0) {
      ASSERT_TRUE(s.h->services->worker->try_post([done = go->get_future().share()] { done.wait(); }));
    }
    for (const auto& text : row.texts) s.send(msg::ClipboardSet{text});
    if (row.before_turn) row.before_turn(s);
    go->set_value();
    if (row.worker_threads > 0) {
      // Jobs run in order: once this one ran, the write has run too.
      auto drained = std::make_shared<std::promise<void>>();
      ASSERT_TRUE(s.h->services->worker->try_post([drained] { drained->set_value(); }));
      drained->get_future().wait();
    }
    std::vector<std::string> expected;
    for (const auto& text : row.written)
      expected.push_back(R"(clipboard.set_by_technician {"chars":)" + std::to_string(text.size()) +
                         R"(,"session":")" + kSession.to_string() + "\"}");
    std::vector<std::string> records;
    for (auto& record : s.new_records())
      if (record.starts_with("clipboard.")) records.push_back(std::move(record));
    EXPECT_EQ(records, expected);
    std::lock_guard lock(s.clipboard->mutex);
    EXPECT_EQ(s.clipboard->sets, row.written);
  }
}

TEST(DispatchClipboard, NoThreadToReadOnAnswersTheErrorAndTheEngineGoesOn) {
  Options o;
  o.worker_threads = 0;  // a worker that takes no job
  Session s(o);
  EXPECT_EQ(s.answers(msg::ClipboardGet{}), just(msg::ClipboardText{"", "failed to spawn thread"}));
  EXPECT_TRUE(s.h->engine->active);
  EXPECT_EQ(s.answers(msg::Ping{5}), just(msg::Pong{5}));
}

}  // namespace
}  // namespace vl_agent::net
