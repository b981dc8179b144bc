// Session frames from the technician: intake (open, read), the routing table of the 44
// session messages, and the handlers of screen control, input, the command-password
// unlock and chat. The other areas live in dispatch_commands.cpp and dispatch_transfer.cpp.
#include "vl_agent/engine/dispatch.hpp"

#include <boost/asio/post.hpp>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "vl_agent/engine/display_text.hpp"
#include "vl_agent/engine/overloaded.hpp"
#include "vl_agent/session/capture_ctl.hpp"
#include "vl_agent/session/input.hpp"
#include "vl_agent/state/log.hpp"
#include "vl_agent/state/wipe.hpp"
#include "vl_protocol/envelope.hpp"
#include "vl_protocol/utf8.hpp"

namespace vl_agent::net {

namespace json = vl_protocol::json;
namespace msg = vl_protocol::messages;
namespace utf8 = vl_protocol::utf8;

namespace {

// Characters of typed text carried out per request: a paste, not a document.
constexpr std::size_t kMaxTypedChars = 4000;
// Wrong command passwords that lock the gate for the rest of the session.
constexpr std::uint32_t kGateFailureLimit = 5;

constexpr std::string_view kSecureInputActivity = "Technician is answering a Windows security prompt (UAC)";

// Typed text as it may be injected: control characters dropped (tab and line feed kept on
// the normal path), at most kMaxTypedChars characters.
std::string filter_typed(std::string_view text, bool keep_tab_and_newline) {
  // The limit counts kept code points, not bytes: 4000 four-byte characters pass as 16000 bytes.
  // Dropped characters use up none of it.
  std::string out;
  std::size_t kept = 0;
  while (!text.empty() && kept < kMaxTypedChars) {
    const auto d = utf8::decode(text);
    // Bytes that do not decode are skipped by the length of the invalid prefix and add nothing to
    // the output. Valid and invalid input both shorten the text at the end of the loop, which is
    // what makes it terminate.
    const std::size_t len = d ? d->length : utf8::invalid_prefix_length(text);
    if (d) {
      const char32_t cp = d->code_point;
      // With the flag on, "a\tb" stays three characters; with it off it becomes "ab". A carriage
      // return is dropped either way, so "\r\n" turns into "\n" at most.
      const bool allowed = !utf8::is_control(cp) || (keep_tab_and_newline && (cp == U'\t' || cp == U'\n'));
      if (allowed) {
        out.append(text.substr(0, len));
        ++kept;
      }
    }
    text.remove_prefix(len);
  }
  return out;
}

// Typed text may hold passwords, so the record gets only the number of characters, not the text
// itself.
json::Value chars_record(const Active& a, std::size_t chars) {
  json::Value data = audit::session_record(a.session_id);
  data.add("chars", json::Value::from_unsigned(chars));
  return data;
}

// Input meant for a secure desktop is not injected on this platform: the job only takes
// the fallback lock, so it stays ordered with the fallback capture, and drops the input.
void discard_secure_input(const Engine& engine, const Active& a) {
  // The job keeps its own handle to the capture, because it may run after this call has returned
  // and the session has moved on.
  off_engine(engine, [capture = a.capture] {
    if (!capture) return;
    auto lock = capture->lock_fallback();
    (void)lock.active();
  });
}

void input_event(Engine& engine, Active& a, const msg::InputEvent& m) {
  // View-only is asked before anything else, so input refused for that reason leaves no record and
  // no activity line.
  if (a.view_only->load()) return;
  if (a.capture && a.capture->secure_active.load()) {
    // Pointer movement arrives as a stream of events; the flag keeps that stream from writing one
    // audit record and one activity line per event.
    if (!a.secure_input_noted) {
      a.secure_input_noted = true;
      engine.audit.log("secure_desktop.input", handlers::details(a));
      engine.ui(UiEvent::Activity{std::string(kSecureInputActivity)});
    }
    discard_secure_input(engine, a);
    // The key-ups of what the technician held are among what is discarded.
    if (engine.input) engine.input->release_held();
    return;
  }
  // The capture is needed as well as the input sink: the conversion of the event takes the
  // session's capture as an argument.
  if (!engine.input || !a.capture) return;
  engine.input->send(input::desktop_event(m, *a.capture));
}

void type_text(Engine& engine, Active& a, const msg::TypeText& m) {
  if (a.view_only->load()) return;
  // Read once and kept, so that the filter, the audit record and the branch below agree even if
  // the secure desktop appears or goes away in between.
  const bool secure = a.capture && a.capture->secure_active.load();
  std::string text = filter_typed(m.text, !secure);
  // Counted after filtering, so the record tells what would be injected, and before the text is
  // moved into the input queue.
  const std::size_t chars = utf8::char_count(text);
  if (secure) {
    engine.audit.log("secure_desktop.type_text", chars_record(a, chars));
    discard_secure_input(engine, a);
    return;
  }
  // Recorded before the input sink is looked at, so the request leaves a trace even when there is
  // nothing to inject into.
  engine.audit.log("input.type_text", chars_record(a, chars));
  if (engine.input) engine.input->send(input::Text{std::move(text)});
}

// Checks an unlock attempt against the two stores: up to two key derivations, off the
// engine task. None once the session's gate is locked: no further guess is taken.
cmdpass::Gate::Attempt check_unlock(const Stores& stores, const runtime::Clock& clock,
                                    std::string_view password) {
  // The command password comes first and the unattended password second; either one can open the
  // gate.
  const cmdpass::CommandPassword* order[] = {stores.command_password.get(), stores.unattended_password.get()};
  return cmdpass::Gate::check(order, password,
                              [&](const cmdpass::CommandPassword& store, std::string_view candidate) {
                                // The stores are told apart by address. Only the unattended
                                // password goes through the process-wide lock-out, so a guess at
                                // the command password is checked directly and does not count
                                // there.
                                if (&store != stores.unattended_password.get())
                                  return store.verify(candidate);
                                // Wrong and LockedOut both come back as a plain mismatch; the gate
                                // does not learn which it was.
                                return check_unattended(stores, clock, candidate) == UnattendedCheck::Right;
                              });
}

void answer_unlock(Engine& engine, Active& a, cmdpass::Gate::Attempt attempt);

void unlock_commands(Engine& engine, Active& a, msg::UnlockCommands& m) {
  // The work runs on another thread and must not touch the session, so everything it reads is
  // copied or moved into it here, including whether the gate is already locked.
  check_in_order<cmdpass::Gate::Attempt>(
      engine, a,
      [locked = a.gate.failures >= cmdpass::kMaxUnlockFailures, stores = engine.stores,
       clock = engine.services->clock, password = secret::Wiped(std::move(m.password))] {
        // A locked gate skips the key derivations, but its empty attempt still takes the same way
        // to answer_unlock, so the answer keeps its place among the others.
        return locked ? cmdpass::Gate::Attempt{} : check_unlock(stores, *clock, password);
      },
      answer_unlock);
}

// Counted against the gate as it is now, so that attempts checked side by side all count.
void answer_unlock(Engine& engine, Active& a, cmdpass::Gate::Attempt attempt) {
  // The counting happens here on the engine task and not in the work, so the gate's state is
  // changed by one thread only.
  const auto outcome = a.gate.count(attempt);
  using Kind = cmdpass::UnlockOutcome::Kind;
  // The three fields are ok, attempts left and locked. For example, a wrong guess with two
  // attempts left is answered as false, 2, false.
  msg::UnlockResult answer;
  std::string_view activity;
  switch (outcome.kind) {
    case Kind::Unlocked:
      activity = "Technician unlocked commands and files with your password";
      answer = {true, 0, false};
      break;
    case Kind::Wrong:
      activity = "Technician entered a wrong command password";
      answer = {false, outcome.attempts_left, false};
      break;
    case Kind::LockedOut:
      activity = "Commands locked for this session (too many wrong passwords)";
      answer = {false, 0, true};
      break;
    case Kind::NotSet:
      activity = "Technician asked to run commands, but you have not set a command or unattended password";
      answer = {false, 0, false};
      break;
  }
  // Only ok and locked are recorded, so a wrong password and a missing one look alike in the audit
  // log; the activity line tells them apart.
  json::Value data = handlers::details(a);
  data.add("ok", json::Value::from_bool(answer.ok));
  data.add("locked", json::Value::from_bool(answer.locked));
  engine.audit.log("command.unlock", data);
  engine.ui(UiEvent::Activity{std::string(activity)});
  a.sealer.send(answer);
  const bool password_set =
      engine.stores.command_password->is_set() || engine.stores.unattended_password->is_set();
  // Sent after the result and computed after the count, so the policy already reflects this
  // attempt.
  a.sealer.send(msg::CommandPolicy{password_set, gate_open(a)});
}

// Shown only where the session grants chat; both texts cleaned, as the user reads them.
void chat(Engine& engine, const Active& a, const msg::Chat& m) {
  if (!a.features.chat) return;
  engine.ui(UiEvent::Chat{false, display_line(a.tech_name, kMaxShownNameChars),
                          display_lines(m.text, kMaxChatChars)});
}

}  // namespace

bool gate_open(const Active& session) {
  // Having been unlocked is not enough: with 4 failures an unlocked gate is open, with 5 it is
  // closed again.
  return session.gate.unlocked && session.gate.failures < kGateFailureLimit;
}

UnattendedCheck check_unattended(const Stores& stores, const runtime::Clock& clock,
                                 std::string_view candidate) {
  auto& shared = *stores.unattended_guard;
  // Taken before the key derivation, so a failure is recorded at the time the check began, not
  // when the slow work ended.
  const auto now = clock.now();
  {
    // The lock covers only the look at the guard. It is released before the derivation, which
    // would otherwise hold up every other thread that needs the guard.
    std::lock_guard lock(shared.mutex);
    if (shared.guard.locked(now)) return UnattendedCheck::LockedOut;
  }
  if (stores.unattended_password->verify(candidate)) return UnattendedCheck::Right;
  std::lock_guard lock(shared.mutex);
  // The guess that trips the lock-out is itself reported as LockedOut, not Wrong. A right password
  // returns earlier and leaves the guard as it was.
  return shared.guard.record_failure(now) ? UnattendedCheck::LockedOut : UnattendedCheck::Wrong;
}

void check_done(Engine& engine, Active& session) {
  // The count must drop before intake_full is asked, or this finished check would still hold the
  // intake. A file queue over its bound can keep it closed even then.
  --session.checking;
  if (engine.intake_resumed && !engine.intake_full()) engine.intake_resumed();
}

bool hands_work_off(const Engine& engine) {
  // Both are needed: threads to run the work, and the executor through which results come back to
  // the engine task.
  return engine.services->blocking && engine.executor;
}

std::shared_ptr<runtime::Lane> check_lane(Active& session) {
  // A failed start leaves the pointer empty, so the next call tries again.
  if (!session.check_lane)
    session.check_lane = runtime::Lane::start(
        "checks", [](std::function<void()> body) { return std::thread(std::move(body)); });
  return session.check_lane;
}

std::shared_ptr<runtime::Mailbox> session_mailbox(const Engine& engine, Active& session) {
  // Opened once and then shared by the session's threads. It is tied to the session's stop token,
  // which is what cuts off late results.
  if (!session.mailbox) session.mailbox = runtime::Mailbox::open(engine.executor, session.stop.token());
  return session.mailbox;
}

void off_engine(const Engine& engine, std::function<void()> job) {
  // The blocking pool is preferred and takes the job without a refusal to handle; the worker can
  // refuse, which is why its branch needs a fallback.
  if (engine.services->blocking) {
    boost::asio::post(*engine.services->blocking, std::move(job));
    return;
  }
  if (engine.services->worker) {
    // try_post only takes the job when it accepts it, so a refusal leaves it here to run.
    auto shared = std::make_shared<std::function<void()>>(std::move(job));
    // The worker gets a small wrapper that shares the job, so after a refusal the job is still
    // whole and runs on the calling thread.
    if (engine.services->worker->try_post([shared] { (*shared)(); })) return;
    (*shared)();
    return;
  }
  job();
}

namespace handlers {

json::Value details(const Active& a) {
  return audit::session_record(a.session_id, a.tech_name);
}

}  // namespace handlers

void Engine::on_binary(std::span<const std::uint8_t> frame) {
  if (!active) return;
  const auto envelope = vl_protocol::envelope::Envelope::from_bytes(frame);
  if (!envelope) return;
  // The lambda limits the cipher's lock to opening the envelope; the handlers then run without it.
  auto opened = [&] {
    std::lock_guard lock(active->cipher->mutex);
    return active->cipher->cipher.open(*envelope);
  }();
  // A frame that fails to open is logged and dropped, and the session goes on. One that does not
  // even parse as an envelope is dropped silently above.
  if (!opened) {
    log::net()->warn("dropped envelope: {}", vl_protocol::crypto::display(opened.error()));
    return;
  }
  dispatch(std::move(opened.value()));
}

// The message is taken by value, which lets the routes with passwords move them out and wipe what
// is left. Handlers that finish later must copy what they need, since it is gone when this
// returns.
void Engine::dispatch(msg::SessionMsg message) {
  if (!active) return;
  Active& a = *active;
  using namespace handlers;
  // There is no catch-all route, so a message type added to the variant fails to compile until it
  // is handled or listed as ignored.
  std::visit(Overloaded{
                 [&](const msg::Ping& m) { a.sealer.send(msg::Pong{m.n}); },
                 [&](const msg::FrameAck& m) {
                   // A session may have no capture; screen control messages are then ignored
                   // without an answer.
                   if (a.capture) a.capture->frame_acked(m.frame_no);
                 },
                 [&](const msg::SelectMonitor& m) {
                   if (a.capture) a.capture->select_monitor(m.index);
                 },
                 [&](const msg::SetQuality& m) {
                   if (a.capture) a.capture->set_quality(m.jpeg_quality, m.fps);
                 },
                 [&](const msg::CursorShape&) {
                   // Only sets a flag, so the engine task does not wait for the capture.
                   if (a.capture) a.capture->cursor_resend.store(true);
                 },
                 [&](const msg::InputEvent& m) { input_event(*this, a, m); },
                 [&](const msg::TypeText& m) { type_text(*this, a, m); },
                 [&](const msg::RunCommand& m) { run_command(*this, a, m); },
                 [&](const msg::CancelCommand& m) { cancel_command(a, m); },
                 [&](msg::UnlockCommands& m) {
                   unlock_commands(*this, a, m);
                   // Moving a string can leave its characters in the old buffer, so the message's
                   // own copy is wiped once the handler has taken the password.
                   secret::wipe(m.password);
                 },
                 [&](const msg::Chat& m) { chat(*this, a, m); },
                 [&](const msg::WindowsUpdateAction& m) { windows_update(*this, a, m); },
                 [&](msg::Software& m) {
                   software(*this, a, m);
                   // Also covers requests refused before the password was moved out, where the
                   // whole password is still in the message.
                   if (m.password) secret::wipe(*m.password);
                 },
                 [&](const msg::QuickAction& m) { quick_action(*this, a, m); },
                 [&](const msg::ElevatedChallengeRequest& m) { elevated_challenge(*this, a, m); },
                 [&](const msg::RunElevated& m) { run_elevated(*this, a, m); },
                 [&](const msg::ClipboardGet&) { clipboard_get(*this, a); },
                 [&](const msg::ClipboardSet& m) { clipboard_set(*this, a, m); },
                 [&](const msg::FileList& m) { file_list(*this, a, m); },
                 [&](const msg::FileDownload& m) { file_download(*this, a, m); },
                 [&](const msg::FileUpload& m) { file_upload(*this, a, m); },
                 [&](const msg::FileAck& m) { file_ack(a, m); },
                 [&](const msg::FileCancel& m) { file_cancel(*this, a, m); },
                 [&](const msg::TunnelOpen& m) { tunnel_open(*this, a, m); },
                 [&](const msg::TunnelData& m) { tunnel_data(a, m); },
                 [&](const msg::TunnelClose& m) { tunnel_close(a, m); },
                 // What only the agent sends: a technician that sends it is ignored.
                 Ignored<msg::Pong, msg::ScreenInfo, msg::ScreenFrame, msg::CommandOutput, msg::CommandExit,
                         msg::ControlMode, msg::CommandPolicy, msg::UnlockResult, msg::SecureDesktopStatus,
                         msg::TunnelOpened, msg::SessionFeatures, msg::FileListResult, msg::FileChunk,
                         msg::FileUploadResult, msg::ClipboardText, msg::ElevatedAvailable,
                         msg::ElevatedChallenge, msg::ElevatedResult>{},
             },
             message.msg);
}

}  // namespace vl_agent::net
