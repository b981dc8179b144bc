// The session-message dispatcher's handlers, split by area (commands and administrator
// requests, files, tunnels and clipboard); Engine::dispatch routes each opened message to
// one of them after its gates. Engine task only: every handler returns without waiting and
// hands slow work to the worker, the blocking pool or a thread of its own.
#pragma once

#include <boost/asio/post.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vl_agent/engine/engine.hpp"
#include "vl_agent/engine/records.hpp"
#include "vl_protocol/json.hpp"
#include "vl_protocol/messages/session.hpp"

namespace vl_agent::net {

// Refuses a command-like request: the reason and a line feed as error output, then exit -1.
void reject_command(const Active& session, const vl_protocol::Uuid& command_id, std::string_view reason);

// Forgets the downloads whose thread has finished.
void prune_downloads(Active& session);

// Unlocked, and fewer wrong passwords than lock the session.
bool gate_open(const Active& session);

// Checks a candidate for the unattended password under the process-wide lock-out that also
// guards pairing: no check while it holds, and every wrong one counts toward it. Blocking
// (a key derivation); any thread.
enum class UnattendedCheck : std::uint8_t { Right, Wrong, LockedOut };
UnattendedCheck check_unattended(const Stores& stores, const runtime::Clock& clock,
                                 std::string_view candidate);

// Runs `job` off the engine task: on the blocking pool, else the worker, else here when
// neither can take it (only for jobs that do not block).
void off_engine(const Engine& engine, std::function<void()> job);

// Whether the engine runs on its task with threads to hand work to; an engine driven by
// hand (tests) runs that work here instead.
bool hands_work_off(const Engine& engine);

// Stuck threads (runtime::StuckThreads) of the whole process that still count, beyond which
// file work is refused instead of starting another thread. Those stuck on a file system
// marked hung do not count: the mark already stops them multiplying.
inline constexpr std::size_t kMaxStuckLanes = 8;
// What one session's counted stuck threads may take of that bound, so that later sessions
// keep the rest.
inline constexpr std::size_t kSessionStuckShare = kMaxStuckLanes / 2;
// All stuck threads, counted or not, beyond which file work is refused: many distinct file
// systems that do not answer, each holding a few threads, would otherwise use up the process.
inline constexpr std::size_t kMaxStuckThreads = 64;

// Why file work may not start another thread (a file thread, a download): the stuck threads'
// bounds above; none when it may.
std::optional<std::string_view> file_thread_refusal(const Active& session);

// The session's file thread, started when first needed; none when it cannot start or
// file_thread_refusal says no.
std::shared_ptr<runtime::Lane> file_lane(Engine& engine, Active& session);

// Cancels a download and forgets its table entry; its thread keeps its place among the
// session's downloads, and counts as stuck, until it ends.
void let_go_of_download(Active& session, Download& download);

// Lets go of the session's file and checking threads as it ends: file work that has not
// returned is given up, and what it holds is dropped on its thread when it does.
void let_go_of_lanes(Engine& engine, Active& session);

// The end of an ordered check: frames from the hub are taken again.
void check_done(Engine& engine, Active& session);

// The session's checking thread, started when first needed; none when it cannot start.
std::shared_ptr<runtime::Lane> check_lane(Active& session);

// Where the session's threads hand their results to the engine task: nothing gets through
// once the session has ended, nor after the engine has gone.
std::shared_ptr<runtime::Mailbox> session_mailbox(const Engine& engine, Active& session);

// Runs a password check that later requests must not overtake off the engine task: `work` on
// the session's checking thread, which file work never holds, then `finish` answers on the
// engine task. Meanwhile the engine takes no further frame from the hub, so the answers keep
// the order of the requests, while the user, the timers and the session's own tasks go on.
// Nothing comes back to an ended session. Without a thread to run it, the check (bounded
// work) runs here.
template <class R>
void check_in_order(Engine& engine, Active& a, std::function<R()> work,
                    std::function<void(Engine&, Active&, R)> finish) {
  auto lane = hands_work_off(engine) ? check_lane(a) : nullptr;
  if (!lane) return finish(engine, a, work());
  ++a.checking;
  // A lane takes jobs until the session's end, after which nothing is answered anyway.
  const bool posted = lane->post([work = std::move(work), finish = std::move(finish), owner = &engine,
                                  mailbox = session_mailbox(engine, a)] {
    if (mailbox->closed()) return;
    auto result = std::make_shared<R>(work());
    // Runs only while the session, and so its engine, is still there.
    mailbox->post([result, finish, owner] {
      Active& session = *owner->active;
      finish(*owner, session, std::move(*result));
      check_done(*owner, session);
    });
  });
  if (!posted) --a.checking;
}

namespace handlers {

namespace msg = vl_protocol::messages;

// "session" and "tech" of an audit record.
vl_protocol::json::Value details(const Active& session);

void run_command(Engine& engine, Active& session, const msg::RunCommand& m);
void cancel_command(Active& session, const msg::CancelCommand& m);
void quick_action(Engine& engine, Active& session, const msg::QuickAction& m);
void software(Engine& engine, Active& session, msg::Software& m);
void windows_update(Engine& engine, Active& session, const msg::WindowsUpdateAction& m);
void elevated_challenge(Engine& engine, Active& session, const msg::ElevatedChallengeRequest& m);
void run_elevated(Engine& engine, Active& session, const msg::RunElevated& m);

void file_list(Engine& engine, Active& session, const msg::FileList& m);
void file_download(Engine& engine, Active& session, const msg::FileDownload& m);
void file_ack(Active& session, const msg::FileAck& m);
void file_upload(Engine& engine, Active& session, const msg::FileUpload& m);
void file_cancel(Engine& engine, Active& session, const msg::FileCancel& m);

void tunnel_open(Engine& engine, Active& session, const msg::TunnelOpen& m);
void tunnel_data(Active& session, const msg::TunnelData& m);
void tunnel_close(Active& session, const msg::TunnelClose& m);

void clipboard_get(Engine& engine, Active& session);
void clipboard_set(Engine& engine, Active& session, const msg::ClipboardSet& m);

}  // namespace handlers

}  // namespace vl_agent::net
