// The session every dispatch test runs in: the engine with the test technician on the other
// end, fake input and clipboard, files in a temporary directory, and the helpers the three
// dispatch test files share.
#pragma once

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
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "engine_harness.hpp"
#include "support/fake/clipboard_fake.hpp"
#include "support/fake/input_fake.hpp"
#include "support/tcp_target.hpp"
#include "support/tech_peer.hpp"
#include "vl_agent/engine/dispatch.hpp"
#include "vl_agent/runtime/cleanup_runner.hpp"
#include "vl_agent/runtime/process_registry.hpp"
#include "vl_agent/runtime/stuck_threads.hpp"
#include "vl_agent/runtime/work_watch.hpp"
#include "vl_agent/session/input.hpp"
#include "vl_agent/session/recorder.hpp"
#include "vl_agent/state/log.hpp"
#include "vl_protocol/messages/session.hpp"

namespace vl_agent::net::dispatch_testing {

using namespace std::chrono_literals;
namespace msg = vl_protocol::messages;
using testing::EngineHarness;
using vl_protocol::Uuid;

inline const Uuid kSession = *Uuid::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
inline const Uuid kId = *Uuid::parse("11111111-2222-4333-8444-555555555555");
inline const Uuid kId2 = *Uuid::parse("11111111-2222-4333-8444-666666666666");
inline const std::string kWho = R"("session":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","tech":"Ann")";
inline const std::string kM =
    "Administrator commands are only available on Windows with the Halvenmoor system service.";
constexpr const char* kCommandPassword = "command-pass";
constexpr const char* kUnattendedPassword = "unattended-pass";

inline std::array<std::uint8_t, 32> test_key() {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(7 * i + 1);
  return key;
}

inline msg::Features all_but(std::initializer_list<bool msg::Features::*> off) {
  msg::Features f;
  for (auto flag : off) f.*flag = false;
  return f;
}

inline vl_protocol::Bytes bytes(std::string_view s) {
  return vl_protocol::Bytes(s.begin(), s.end());
}

inline std::vector<msg::SessionMsg> reject(const Uuid& id, const std::string& reason) {
  return {msg::CommandOutput{id, true, reason + "\n"}, msg::CommandExit{id, -1, false}};
}

// Lower-case hex SHA-256, straight from OpenSSL.
inline std::string sha256_hex(std::string_view text) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return vl_test::to_hex(digest);
}

// One expected answer.
inline std::vector<msg::SessionMsg> just(msg::SessionMsg m) {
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
  std::size_t file_pool_threads = 1;              // the agent's own pool has two
  std::function<void(files::Access&)> files;      // changes how file requests reach the system
  std::function<void(EngineServices&)> services;  // changes anything else, last
  std::chrono::milliseconds file_stall{0};        // 0: the agent's own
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
            pool = std::make_unique<boost::asio::thread_pool>(o.file_pool_threads);
            s.blocking = pool->get_executor();
          }
          if (o.files) o.files(s.files);
          if (o.file_stall.count() != 0) s.timings.file_stall = o.file_stall;
          if (o.services) o.services(s);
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

  // Ends the session at the technician's word and starts the next one under the same key;
  // false when its start messages do not come.
  bool restart(const msg::Features& features, bool unattended) {
    on_io([&] { h->engine->end_local(msg::EndReason::TechEnded); });
    on_io([&] {
      h->engine->start_active(
          kSession, "Ann",
          vl_protocol::crypto::SessionCipher(test_key(), kSession.bytes, vl_protocol::crypto::Role::Agent),
          features, unattended);
    });
    tech = vl_test::TechPeer::with_session_key(kSession.bytes, test_key());
    return next_of<msg::ElevatedAvailable>().has_value();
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

  // Whether the engine holds back the hub's frames, looked at on its task.
  bool intake_full() {
    bool out = false;
    on_io([&] { out = h->engine->intake_full(); });
    return out;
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
  // What waits here stands on no file system: given up, it marks none hung.
  void wait() {
    runtime::watched::touching(runtime::FileSystemId{});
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

// A session whose file work goes to a pool of `threads` and whose listings wait on `hold`.
inline Options held_listings(const std::shared_ptr<Hold>& hold, std::size_t threads) {
  Options o;
  o.file_pool = true;
  o.file_pool_threads = threads;
  o.files = [hold](files::Access& access) { Hold::hold_listings(hold, access); };
  return o;
}

// The session's file thread, or its checking thread, started if need be.
inline std::shared_ptr<runtime::Lane> lane_of(Session& s, bool checks = false) {
  std::shared_ptr<runtime::Lane> lane;
  s.on_io([&] { lane = checks ? check_lane(s.active()) : file_lane(*s.h->engine, s.active()); });
  return lane;
}

// Keeps the session's file thread (or its checking thread) busy until `hold` is released;
// the thread, for settle().
inline std::shared_ptr<runtime::Lane> hold_lane(Session& s, const std::shared_ptr<Hold>& hold,
                                                bool checks = false) {
  auto lane = lane_of(s, checks);
  EXPECT_TRUE(lane && lane->post([hold] { hold->wait(); }));
  EXPECT_TRUE(hold->entered_within(10s));
  return lane;
}

// Waits until `lanes` (ended or not), the session's threads, the pool, the engine task and
// the clean-up runner have run everything given to them so far, twice over: work, its
// answer, and what the answer leaves behind.
inline void settle(Session& s, std::vector<std::shared_ptr<runtime::Lane>> lanes = {}) {
  s.on_io([&] {
    if (!s.h->engine->active) return;
    for (const auto& lane : {s.active().file_lane, s.active().check_lane})
      if (lane) lanes.push_back(lane);
  });
  for (int i = 0; i < 2; ++i) {
    for (const auto& lane : lanes) {
      auto ran = std::make_shared<std::promise<void>>();
      if (lane->post([ran] { ran->set_value(); }))
        EXPECT_EQ(ran->get_future().wait_for(10s), std::future_status::ready);
      else
        EXPECT_TRUE(lane->wait_ended(10s));
    }
    auto drained = std::make_shared<std::promise<void>>();
    boost::asio::post(*s.pool, [drained] { drained->set_value(); });
    EXPECT_EQ(drained->get_future().wait_for(10s), std::future_status::ready);
    s.on_io([] {});
    EXPECT_TRUE(runtime::CleanupRunner::instance().wait_idle(10s));
  }
}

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

}  // namespace vl_agent::net::dispatch_testing
