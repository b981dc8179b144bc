// The records of one session as it passes through the engine: the accepted request that
// waits for the technician's proof (Pending), the running session (Active) and its file
// downloads (Download). They belong to the engine task and take no lock of their own;
// the shared handles inside them (cipher, view-only flag, counters) are what other
// threads touch.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "vl_agent/engine/external.hpp"
#include "vl_agent/engine/sealer.hpp"
#include "vl_agent/runtime/lane.hpp"
#include "vl_agent/runtime/mailbox.hpp"
#include "vl_agent/runtime/queue.hpp"
#include "vl_agent/runtime/stop_signal.hpp"
#include "vl_agent/runtime/stuck_threads.hpp"
#include "vl_agent/runtime/work_watch.hpp"
#include "vl_agent/session/clipboard.hpp"
#include "vl_agent/session/commands.hpp"
#include "vl_agent/session/files.hpp"
#include "vl_agent/state/cmdpass.hpp"
#include "vl_agent/state/wipe.hpp"
#include "vl_protocol/crypto.hpp"
#include "vl_protocol/messages/features.hpp"
#include "vl_protocol/pake.hpp"
#include "vl_protocol/result.hpp"
#include "vl_protocol/uuid.hpp"

namespace vl_agent::net {

// A session request accepted on this side, waiting for the technician's proof.
struct Pending {
  vl_protocol::Uuid session_id;
  std::string tech_name;
  vl_protocol::pake::Password password;
  // Taken out while a code attempt is checked; a fresh one after a failed attempt.
  std::optional<vl_protocol::pake::AgentExchange> exchange;
  // Set once the technician's confirmation verified.
  std::optional<vl_protocol::crypto::SessionCipher> cipher;
  std::optional<secret::Wiped> code;  // none on the unattended path
  std::uint32_t attempts = 0;
  bool unattended = false;

  struct Created;
  // Starts the first exchange from `password`; the share goes to the hub in ConsentResponse.
  // Fails only when the system's random source does.
  static vl_protocol::Result<Created> create(const vl_protocol::Uuid& session_id, std::string tech_name,
                                             const vl_protocol::pake::Password& password,
                                             std::optional<std::string> code);
};

struct Pending::Created {
  Pending pending;
  vl_protocol::pake::Share share;
};

// One file download thread. Dropping it leaves the thread running to its end.
struct Download {
  std::optional<files::AckQueue::Sender> ack;  // acknowledged offsets; none once dropped
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  // Set by the thread as its last step, so the table can tell a finished download.
  std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
  // Ended by the thread after `finished`; once let go of, it counts as stuck until then.
  std::shared_ptr<runtime::StuckThreads::Thread> life = std::make_shared<runtime::StuckThreads::Thread>();
  // Ticked by its reads and sends: once let go of, it marks the file system it reads when it
  // stands still for `stall`.
  std::shared_ptr<const runtime::WorkWatch> watch;
  std::chrono::steady_clock::duration stall{};
  std::thread thread;

  Download() = default;
  Download(std::optional<files::AckQueue::Sender> a, std::shared_ptr<std::atomic<bool>> c,
           std::shared_ptr<std::atomic<bool>> f, std::thread t)
      : ack(std::move(a)), cancel(std::move(c)), finished(std::move(f)), thread(std::move(t)) {}
  Download(Download&&) noexcept = default;
  Download& operator=(Download&& other) noexcept {
    if (this != &other) {
      if (thread.joinable()) thread.detach();
      ack = std::move(other.ack);
      cancel = std::move(other.cancel);
      finished = std::move(other.finished);
      life = std::move(other.life);
      watch = std::move(other.watch);
      stall = other.stall;
      thread = std::move(other.thread);
    }
    return *this;
  }
  ~Download() {
    if (thread.joinable()) thread.detach();
  }
};

class Engine;
struct Active;

// The technician's file requests of one session that touch the file system or depend on
// one that does, waiting for their turn. One at a time runs on the session's file thread
// (`Active::file_lane`), so the requests take effect in the order they came and a hung mount
// holds that thread only; one whose work has not moved (see runtime::WorkWatch) for
// `EngineTimings::file_stall` is given up with what waits behind it.
struct FileQueue {
  // Bytes of waiting requests beyond which the engine takes no further frame from the hub
  // until some are done: a few chunks of a technician that streams without waiting for
  // answers. Requests are never refused for it.
  static constexpr std::size_t kBound = std::size_t{8} << 20;

  struct Request {
    std::size_t cost = 0;  // counted in `bytes` until the request is answered
    // The request id it answers: a cancel that names it waits behind it.
    std::optional<vl_protocol::Uuid> id;
    // The technician's path text it touches.
    std::optional<std::string> path;
    // Runs on the engine task when the request's turn comes.
    std::function<void(Engine&, Active&)> start;
    // Answers the request with `error` when its work is given up, on the engine task.
    std::function<void(Engine&, Active&, const std::string& error)> fail;
  };
  std::deque<Request> waiting;
  // Bytes (chunk data, paths and a fixed share per request) of the waiting and running ones.
  std::size_t bytes = 0;
  // The request that runs now (its `start` already taken); none: the next may start.
  std::optional<Request> running;
  // Its work on the file thread, and what stops the watch on it; none while it runs here.
  // Whichever comes first, the work's return or its being given up, decides what becomes
  // of its result (WorkWatch).
  std::shared_ptr<runtime::WorkWatch> watch;
  std::function<void()> stop_watch;

  // Ends the running work's turn and the watch on it; work that has not returned is given
  // up. Returned: nothing was given up (or its answer is on its way).
  runtime::WorkWatch::GiveUp end_turn() {
    const auto given_up = watch ? watch->give_up() : runtime::WorkWatch::GiveUp::Returned;
    watch.reset();
    if (stop_watch) std::exchange(stop_watch, nullptr)();
    return given_up;
  }

  bool full() const { return bytes > kBound; }
  // Whether a waiting or running request answers `id`.
  bool touches(const vl_protocol::Uuid& id) const {
    const auto named = [&](const Request& r) { return r.id == id; };
    return (running && named(*running)) || std::any_of(waiting.begin(), waiting.end(), named);
  }
};

// The tunnel targets already announced to the user in one session. A target is announced
// once it has passed its checks, which happens on the tunnel's own strand.
class AnnouncedTargets {
 public:
  // True the first time `target` is claimed in the session.
  bool claim(const std::optional<std::string>& target) {
    std::lock_guard lock(mutex_);
    return targets_.insert(target).second;
  }

 private:
  std::mutex mutex_;
  std::set<std::optional<std::string>> targets_;
};

// The running session.
struct Active {
  Active(vl_protocol::Uuid id, std::string tech, vl_protocol::messages::Features granted, bool unattended_,
         SharedCipher shared_cipher, OutSender out)
      : session_id(id),
        tech_name(std::move(tech)),
        features(granted),
        unattended(unattended_),
        gate{0, unattended_},
        cipher(shared_cipher),
        sealer(std::move(shared_cipher), std::move(out)),
        view_only(std::make_shared<std::atomic<bool>>(!granted.control)) {}

  vl_protocol::Uuid session_id;
  std::string tech_name;
  vl_protocol::messages::Features features;
  bool unattended = false;
  cmdpass::Gate gate;  // starts unlocked in an unattended session
  std::uint32_t uninstall_failures = 0;
  bool secure_input_noted = false;
  SharedCipher cipher;
  Sealer sealer;
  runtime::StopSignal stop;
  std::shared_ptr<capture::CaptureCtl> capture;
  std::shared_ptr<std::atomic<bool>> view_only;
  std::map<std::uint32_t, std::shared_ptr<tunnel::Tunnel>> tunnels;
  std::shared_ptr<AnnouncedTargets> rdp_targets = std::make_shared<AnnouncedTargets>();
  runtime::Sender<tunnel::TunnelEvent> tunnel_events;
  // Cancel senders of running commands and administrator requests, one per id.
  std::map<vl_protocol::Uuid, commands::CancelSender> commands;
  std::map<vl_protocol::Uuid, Download> downloads;
  // Downloads cancelled whose thread may still run: each keeps its place among the
  // session's downloads until it ends.
  std::vector<std::shared_ptr<runtime::StuckThreads::Thread>> let_go_downloads;
  // Uploads are handed to the clean-up runner when the last owner lets go.
  std::map<vl_protocol::Uuid, std::shared_ptr<files::Upload>> uploads;
  FileQueue file_queue;
  // The thread the file queue's work runs on, started when first needed and replaced when
  // its work is given up; let go of at the session's end.
  std::shared_ptr<runtime::Lane> file_lane;
  // The session's threads that outlive their work, its share of the process-wide bound.
  runtime::StuckThreads::Share stuck = runtime::StuckThreads::new_share();
  // The base of "desktop:" paths, looked up once by the session's first file work; none
  // until then, or when that lookup was given up.
  std::optional<std::filesystem::path> desktop;
  bool desktop_asked = false;
  // Where the session's threads hand results to the engine task; opened when first needed.
  std::shared_ptr<runtime::Mailbox> mailbox;
  // Password checks that later requests must not overtake, running on the session's own
  // checking thread: until they have answered, the engine takes no further frame.
  std::size_t checking = 0;
  std::shared_ptr<runtime::Lane> check_lane;
  std::shared_ptr<clipboard::Writer> clipboard_writer;  // made by the first write
  std::shared_ptr<std::atomic<std::uint32_t>> elevated_running =
      std::make_shared<std::atomic<std::uint32_t>>(0);
};

}  // namespace vl_agent::net
