// The technician's command-like requests: shell commands and their cancel, quick actions,
// software management, Windows Update and administrator commands. Only shell commands run
// here; the others end in this platform's fixed refusals after their checks and records.
#include <memory>
#include <string>
#include <utility>

#include "vl_agent/engine/dispatch.hpp"
#include "vl_agent/engine/display_text.hpp"
#include "vl_agent/session/commands.hpp"
#include "vl_agent/session/elevated.hpp"
#include "vl_agent/session/quick_actions.hpp"
#include "vl_agent/state/wipe.hpp"
#include "vl_protocol/elevated.hpp"
#include "vl_protocol/hex.hpp"
#include "vl_protocol/utf8.hpp"

namespace vl_agent::net {

namespace json = vl_protocol::json;
namespace msg = vl_protocol::messages;
namespace utf8 = vl_protocol::utf8;

namespace {

// Characters of a command shown to the user in the activity line.
constexpr std::size_t kShownCommandChars = 80;
// Characters of an administrator command kept in its audit record and shown to the user.
constexpr std::size_t kAuditedBodyChars = 200;
constexpr std::size_t kShownBodyChars = 60;
// Wrong unattended passwords that lock uninstalling for the rest of the session.
constexpr std::uint32_t kUninstallFailureLimit = 3;
// Administrator commands that may run at once.
constexpr std::uint32_t kMaxElevatedRunning = 2;

constexpr std::string_view kCommandsOff = "Commands are turned off for this session.";
constexpr std::string_view kSoftwareOff = "Software management is turned off for this session.";
constexpr std::string_view kUninstallLocked =
    "Uninstall is locked for this session (too many wrong passwords).";
constexpr std::string_view kNoPassword =
    "Remote commands are disabled: the user has not set a command or unattended password on this PC.";
constexpr std::string_view kLocked =
    "Commands are locked. Unlock them with the user's command password first.";
constexpr std::string_view kNoRuntime = "failed to start: the agent is shutting down";
constexpr std::string_view kBothOff = "Commands and software management are turned off for this session.";

// The gate refusal shared by commands and Windows Update: records it and tells why.
void reject_locked(Engine& engine, const Active& a, const vl_protocol::Uuid& command_id) {
  // The two reasons call for different steps: with a password set the technician has to enter it,
  // without one the user has to set one first. Either store counts, as either password opens the
  // gate.
  const bool password_set =
      engine.stores.command_password->is_set() || engine.stores.unattended_password->is_set();
  engine.audit.log("command.rejected_locked", handlers::details(a));
  reject_command(a, command_id, password_set ? kLocked : kNoPassword);
}

// ElevatedResult with the reason, then the reason as command output and exit -1.
void refuse_elevated(const Active& a, const vl_protocol::Uuid& command_id, std::string_view reason) {
  // The administrator request has a result message of its own, but its id is also a command id, so
  // the output and exit follow to end it on that side as well.
  a.sealer.send(msg::ElevatedResult{command_id, false, std::string(reason)});
  reject_command(a, command_id, reason);
}

}  // namespace

void reject_command(const Active& session, const vl_protocol::Uuid& command_id, std::string_view reason) {
  // The output goes first so that the reason is sent before the exit that closes the command.
  session.sealer.send(msg::CommandOutput{command_id, true, std::string(reason) + "\n"});
  session.sealer.send(msg::CommandExit{command_id, -1, false});
}

namespace handlers {

void run_command(Engine& engine, Active& a, const msg::RunCommand& m) {
  // The feature is checked before the gate: a session without commands is told so, and is not
  // asked for a password that would not help.
  if (!a.features.commands) return reject_command(a, m.command_id, kCommandsOff);
  if (!gate_open(a)) return reject_locked(engine, a, m.command_id);
  // Whatever is not PowerShell runs as Sh, and the record below names the shell chosen here, not
  // the one asked for.
  const msg::Shell shell = m.shell == msg::Shell::PowerShell ? msg::Shell::PowerShell : msg::Shell::Sh;
  json::Value data = details(a);
  data.add("commandId", json::Value::from_string(m.command_id.to_string()));
  data.add("shell", msg::records::to_value(shell));
  // The record keeps the whole command text, while the user's activity line is cleaned and cut to
  // 80 characters.
  data.add("command", json::Value::from_string(m.command_text));
  engine.audit.log("command.run", data);
  engine.ui(UiEvent::Activity{"Technician ran: " + display_line(m.command_text, kShownCommandChars)});
  // Checked after the record and the activity line, so a command that cannot start is still on
  // record.
  if (!engine.executor) return reject_command(a, m.command_id, kNoRuntime);
  // A repeated id replaces the command running under it: dropping its sender cancels it.
  a.commands.erase(m.command_id);
  // The returned handle must stay in the table for as long as the command should run, and the id
  // is the key by which a cancel finds it.
  a.commands.emplace(m.command_id,
                     commands::run(engine.executor, m.command_id, shell, m.command_text, m.timeout_seconds,
                                   a.sealer.send_fn(), engine.services->commands));
}

void cancel_command(Active& a, const msg::CancelCommand& m) {
  auto it = a.commands.find(m.command_id);
  // An unknown id, such as one cancelled twice, is ignored without an answer.
  if (it == a.commands.end()) return;
  // Called before the erase so that it counts as a cancel by request; erasing alone would be a
  // plain drop, which the administrator commands' flag tells apart.
  it->second.cancel();
  a.commands.erase(it);
}

void quick_action(Engine& engine, Active& a, const msg::QuickAction& m) {
  // View-only refuses the action silently, before any record is made.
  if (a.view_only->load()) return;
  json::Value data = details(a);
  data.add("action", msg::records::to_value(m.action));
  engine.audit.log("quick_action", data);
  engine.ui(UiEvent::Activity{"Technician: " + quick_label(m.action)});
  if (auto keys = quick_keys(m.action)) {
    if (!engine.input) return;
    // The keys go down in the listed order and come up in reverse, so modifiers enclose the key
    // they apply to: for A then B the events are A down, B down, B up, A up.
    for (const auto key : *keys)
      engine.input->send(input::Event{msg::InputKind::Key, 0, 0, 0, 0, key, false});
    for (auto it = keys->rbegin(); it != keys->rend(); ++it)
      engine.input->send(input::Event{msg::InputKind::Key, 0, 0, 0, 0, *it, true});
  } else if (auto target = quick_launch(m.action)) {
    engine.ui(UiEvent::Activity{"Technician opened " + std::string(*target)});
  }
}

namespace {

// The end of a software request once its password, if any, has been judged.
void software_checked(Active& a, const msg::Software& m) {
  // The script is built only to see whether the package id is acceptable. That test comes first,
  // so a bad id is reported as such and not as a platform limit.
  if (!software_script(m.op, m.package_id)) return reject_command(a, m.command_id, "Invalid package id.");
  reject_command(a, m.command_id, "Software management (WinGet) is only available on Windows agents.");
}

void uninstall_checked(Engine& engine, Active& a, const msg::Software& m, UnattendedCheck checked) {
  if (checked != UnattendedCheck::Right) {
    // Counted before the answer is written: the first failure gives 3 - 1 = 2 attempts left and
    // the third gives 0. A lock-out counts as well, though its answer names no number.
    ++a.uninstall_failures;
    engine.audit.log("software.password_rejected", details(a));
    // Locked out of unattended access: no guess is taken here either.
    if (checked == UnattendedCheck::LockedOut) return reject_command(a, m.command_id, kUninstallLocked);
    return reject_command(a, m.command_id,
                          "Wrong unattended password (" +
                              std::to_string(kUninstallFailureLimit - a.uninstall_failures) +
                              " attempt(s) left).");
  }
  software_checked(a, m);
}

}  // namespace

void software(Engine& engine, Active& a, msg::Software& m) {
  // Software requests have their own feature switch and do not ask the command gate; of the
  // operations, only uninstalling needs a password.
  if (!a.features.software) return reject_command(a, m.command_id, kSoftwareOff);
  if (m.op != msg::SoftwareOp::Uninstall) return software_checked(a, m);
  // Asked before the failure count and the check, so a PC without an unattended password costs the
  // technician no attempt.
  if (!engine.stores.unattended_password->is_set())
    return reject_command(
        a, m.command_id, "Uninstall needs the unattended password, but the user has not set one on this PC.");
  if (a.uninstall_failures >= kUninstallFailureLimit)
    return reject_command(a, m.command_id, kUninstallLocked);
  // A request without a password uses up one of the three attempts, just as a wrong one does, but
  // needs no key derivation and is answered here.
  if (!m.password) return uninstall_checked(engine, a, m, UnattendedCheck::Wrong);
  // The key derivation runs off the engine task; the request keeps its place.
  // What the move leaves behind is wiped by the route.
  auto password = secret::Wiped(std::move(*m.password));
  // The check also counts toward the process-wide lock-out, so wrong guesses here weigh on other
  // uses of the unattended password. The answer copies the request, because the routed message is
  // gone by the time a check on another thread finishes.
  check_in_order<UnattendedCheck>(
      engine, a,
      [stores = engine.stores, clock = engine.services->clock, password = std::move(password)] {
        return check_unattended(stores, *clock, password);
      },
      [m](Engine& e, Active& s, UnattendedCheck checked) { uninstall_checked(e, s, m, checked); });
}

void windows_update(Engine& engine, Active& a, const msg::WindowsUpdateAction& m) {
  if (!a.features.windows_update)
    return reject_command(a, m.command_id, "Windows Update is turned off for this session.");
  // The same gate as shell commands: the feature alone is not enough, the session must be unlocked
  // too.
  if (!gate_open(a)) return reject_locked(engine, a, m.command_id);
  const json::Value mode = msg::records::to_value(m.mode);
  json::Value data = details(a);
  data.add("commandId", json::Value::from_string(m.command_id.to_string()));
  data.add("mode", mode);
  // The request is recorded and shown to the user even though the refusal below is certain.
  engine.audit.log("wu.action", data);
  engine.ui(UiEvent::Activity{"Technician started Windows Update: " + mode.text});
  reject_command(a, m.command_id, "Windows Update is only available on Windows agents.");
}

void elevated_challenge(Engine& engine, Active& a, const msg::ElevatedChallengeRequest& m) {
  // Either feature is enough, because administrator requests cover both shell commands and
  // software operations; run_elevated later checks the one that fits.
  if (!a.features.commands && !a.features.software) {
    a.sealer.send(msg::ElevatedChallenge{m.request_id, {}, {}, 0, std::string(kBothOff)});
    return;
  }
  // The job holds its own sealer and request id and refers to neither the engine nor the session,
  // so it may run after this handler has returned.
  off_engine(engine, [sealer = a.sealer, id = m.request_id] {
    sealer.send(msg::ElevatedChallenge{id, {}, {}, 0, std::string(elevated::kUnavailable)});
  });
}

void run_elevated(Engine& engine, Active& a, const msg::RunElevated& m) {
  using Kind = vl_protocol::elevated::ElevatedKind;
  // Ps and Cmd carry free command text and need the commands feature; the remaining kinds fall
  // under software management.
  const bool shell =
      std::holds_alternative<Kind::Ps>(m.kind.value) || std::holds_alternative<Kind::Cmd>(m.kind.value);
  if (shell && !a.features.commands) return refuse_elevated(a, m.command_id, kCommandsOff);
  if (!shell && !a.features.software) return refuse_elevated(a, m.command_id, kSoftwareOff);
  // With two running, a third is refused. An id already in the table is refused too, unlike in
  // run_command, where a repeated id replaces the running command.
  if (a.elevated_running->load() >= kMaxElevatedRunning || a.commands.count(m.command_id) > 0)
    return refuse_elevated(a, m.command_id, "Too many administrator commands at once.");

  const std::string label = vl_protocol::elevated::label(m.kind);
  json::Value data = details(a);
  data.add("commandId", json::Value::from_string(m.command_id.to_string()));
  data.add("kind", json::Value::from_string(label));
  // The hash covers the whole body while the text below is cut to 200 characters, so two long
  // bodies with the same beginning can still be told apart in the log.
  data.add("sha256",
           json::Value::from_string(vl_protocol::hex::lower(vl_protocol::elevated::body_hash(m.body))));
  data.add("command", json::Value::from_string(utf8::first_chars(m.body, kAuditedBodyChars)));
  engine.audit.log("elevated.request", data);
  // Free command text is cleaned and cut to 60 characters for the user; the other kinds show their
  // label alone.
  engine.ui(UiEvent::Activity{"Technician started an administrator command: " +
                              (shell ? label + " " + display_line(m.body, kShownBodyChars) : label)});

  // The flag records a cancel by the technician or the session's end, not a plain drop.
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  a.commands.emplace(m.command_id, commands::CancelSender([cancelled](bool by_request) {
                       if (by_request) cancelled->store(true);
                     }));
  // Must come before the job is handed over: the job may run at once, here or on another thread,
  // and subtracts one at its end. The same order keeps the user interface from hearing the end
  // before the start.
  a.elevated_running->fetch_add(1);
  engine.ui(UiEvent::Elevated{true});

  // Everything is held by copy or shared pointer, because the session may end before the job runs.
  // The base record is built now, on the engine task, since it reads the session.
  off_engine(engine, [sealer = a.sealer, ui = engine.ui_events, audit = engine.audit, record = details(a),
                      id = m.command_id, cancelled, running = a.elevated_running] {
    const std::string reason(elevated::kUnavailable);
    sealer.send(msg::ElevatedResult{id, false, reason});
    sealer.send(msg::CommandOutput{id, true, reason + "\n"});
    sealer.send(msg::CommandExit{id, -1, false});
    json::Value result = record;
    result.add("commandId", json::Value::from_string(id.to_string()));
    result.add("outcome", json::Value::from_string("error"));
    // Read only when the result is recorded. A cancel does not hold back the answer; it is noted
    // beside the outcome.
    result.add("cancelled", json::Value::from_bool(cancelled->load()));
    audit.log("elevated.result", result);
    // The place is given back after the answer and the record, so a following request is admitted
    // only once this one is fully accounted for.
    running->fetch_sub(1);
    ui.send(UiEvent::Elevated{false});
  });
}

}  // namespace handlers

}  // namespace vl_agent::net
