// The session-message dispatcher's handlers, split by area (commands and administrator
// requests, files, tunnels and clipboard); Engine::dispatch routes each opened message to
// one of them after its gates. Engine task only: every handler returns without waiting and
// hands slow work to the worker, the blocking pool or a thread of its own.
#pragma once

#include <boost/asio/post.hpp>
#include <functional>
#include <memory>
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

// Drops an upload handle on the blocking pool, where the file work goes: the last one aborts
// the upload, which closes and removes its partial file.
void drop_upload(const Engine& engine, std::shared_ptr<files::Upload> upload);

// Runs `work` on the blocking pool, then `finish` with its result and `done` back on the
// engine task, and `resume` after them. The work is skipped once the session has ended, and
// nothing comes back to an ended session. Without a pool or an engine task to come back to,
// `work`, `finish` and `done` run here and the caller resumes by itself.
template <class R>
void run_off_engine(Engine& engine, Active& a, std::function<R()> work,
                    std::function<void(Engine&, Active&, R)> finish, void (*done)(Engine&, Active&),
                    void (*resume)(Engine&, Active&) = nullptr) {
  if (!engine.services->blocking || !engine.executor) {
    finish(engine, a, work());
    done(engine, a);
    return;
  }
  auto pool = *engine.services->blocking;
  boost::asio::post(pool, [pool, work = std::move(work), finish = std::move(finish), done, resume,
                           owner = &engine, executor = engine.executor, stop = a.stop.token()]() mutable {
    if (stop.stopped()) return;
    auto result = std::make_shared<R>(work());
    boost::asio::post(executor,
                      [pool, result, finish = std::move(finish), done, resume, owner, stop]() mutable {
                        // The session's stop signal fires when its record is dropped, on this task: while it
                        // has not, the record and its engine are still there.
                        if (stop.stopped() || !owner->active) {
                          // What the result holds (an upload's partial file) is let go where it may block.
                          boost::asio::post(pool, [result = std::move(result)] {});
                          return;
                        }
                        Active& session = *owner->active;
                        finish(*owner, session, std::move(*result));
                        done(*owner, session);
                        if (resume) resume(*owner, session);
                      });
  });
}

// The end of an ordered check: frames from the hub are taken again.
void check_done(Engine& engine, Active& session);

// Runs a check that later requests must not overtake off the engine task: `work` on the
// pool, then `finish` answers on the engine task. Meanwhile the engine takes no further
// frame from the hub, so the answers keep the order of the requests, while the user, the
// timers and the session's own tasks go on.
template <class R>
void check_in_order(Engine& engine, Active& a, std::function<R()> work,
                    std::function<void(Engine&, Active&, R)> finish) {
  ++a.checking;
  run_off_engine<R>(engine, a, std::move(work), std::move(finish), check_done);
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
