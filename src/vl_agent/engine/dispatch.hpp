// The session-message dispatcher's handlers, split by area (commands and administrator
// requests, files, tunnels and clipboard); Engine::dispatch routes each opened message to
// one of them after its gates. Engine task only: every handler returns without waiting and
// hands slow work to the worker, the blocking pool or a thread of its own.
#pragma once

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
// guards pairing: no check while it holds, and every wrong one counts toward it.
enum class UnattendedCheck : std::uint8_t { Right, Wrong, LockedOut };
UnattendedCheck check_unattended(const Engine& engine, std::string_view candidate);

// Runs `job` off the engine task: on the blocking pool, else the worker, else here when
// neither can take it (only for jobs that do not block).
void off_engine(const Engine& engine, std::function<void()> job);

namespace handlers {

namespace msg = vl_protocol::messages;

// "session" and "tech" of an audit record.
vl_protocol::json::Value details(const Active& session);

void run_command(Engine& engine, Active& session, const msg::RunCommand& m);
void cancel_command(Active& session, const msg::CancelCommand& m);
void quick_action(Engine& engine, Active& session, const msg::QuickAction& m);
void software(Engine& engine, Active& session, const msg::Software& m);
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
