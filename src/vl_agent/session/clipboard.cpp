/*
 * Moves clipboard text between the technician and the desktop, cut at a size limit on a character
 * boundary. A read runs start to finish in read_clipboard, which answers through the job's send
 * callback. A write goes from on_set into the Writer, whose single slot holds the newest text
 * until a posted job takes it and calls write_clipboard. Callers and that job share the slot and
 * the running flag, and touch both only under the state's mutex.
 */
#include "vl_agent/session/clipboard.hpp"

#include <mutex>
#include <optional>
#include <utility>

#include "vl_protocol/json.hpp"
#include "vl_protocol/messages/session.hpp"
#include "vl_protocol/utf8.hpp"

namespace vl_agent::clipboard {

namespace {

namespace json = vl_protocol::json;
using vl_protocol::messages::ClipboardText;

bool is_continuation(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

json::Value record(const vl_protocol::Uuid& session, std::string_view text) {
  json::Value data = audit::session_record(session);
  data.add("chars", json::Value::from_unsigned(vl_protocol::utf8::char_count(text)));
  return data;
}

}  // namespace

std::string_view cut_for_sending(std::string_view text) {
  if (text.size() <= kMaxTextBytes) return text;
  // text[end] is the first byte dropped, so a continuation byte there means the cut splits a
  // character. A three-byte character starting at 1048575 moves end back from 1048576 to 1048575
  // and is left out whole.
  std::size_t end = kMaxTextBytes;
  while (end > 0 && is_continuation(text[end])) --end;
  return text.substr(0, end);
}

std::string_view cut_for_setting(std::string_view text) {
  if (text.size() <= kMaxTextBytes) return text;
  // Goes forward instead: the same character starting at 1048575 moves end to 1048578 and is kept
  // whole.
  std::size_t end = kMaxTextBytes;
  while (end < text.size() && is_continuation(text[end])) ++end;
  return text.substr(0, end);
}

namespace {

// True when the job must stop: the session ended (nothing goes out) or turned view-only
// (the refusal goes out).
bool stop_reading(const ReadJob& job) {
  if (job.ended && job.ended()) return true;
  if (!job.withdrawn || !job.withdrawn()) return false;
  job.send(ClipboardText{std::string(), std::string(kNeedsControl)});
  return true;
}

}  // namespace

void read_clipboard(const ReadJob& job) {
  if (stop_reading(job)) return;
  auto fail = [&](std::string error) {
    if (job.ended && job.ended()) return;
    job.send(ClipboardText{std::string(), std::move(error)});
  };
  auto board = job.open ? job.open() : platform::open_clipboard();
  if (!board) return fail(board.error().text);
  auto text = board.value()->get_text();
  board.value().reset();
  if (!text) {
    const auto& e = text.error();
    return fail(e.kind == platform::ClipboardError::Kind::NoText ? std::string(kNoText) : e.text);
  }
  // The read may have waited on the clipboard's owner for seconds.
  if (stop_reading(job)) return;
  std::string sent(cut_for_sending(text.value()));
  // Must come before the send, which moves `sent` away; the count is of the cut text.
  job.audit.log("clipboard.copied_to_technician", record(job.session, sent));
  if (job.activity) job.activity(std::string(kCopiedActivity));
  job.send(ClipboardText{std::move(sent), std::nullopt});
}

void write_clipboard(std::string text, const platform::ClipboardOpener& open) {
  // The view points into `text` itself, so only its size is used and the string is shortened in
  // place.
  if (text.size() > kMaxTextBytes) text.resize(cut_for_setting(text).size());
  auto board = open ? open() : platform::open_clipboard();
  if (!board) return;
  (void)board.value()->set_text(std::move(text));
}

struct Writer::State {
  std::mutex mutex;
  platform::ClipboardOpener open;
  struct Waiting {
    std::string text;
    StillFn withdrawn;
    Writing writing;
  };
  // The newest text not yet written, and what decides when its turn comes.
  std::optional<Waiting> waiting;
  bool running = false;  // a job is posted or writing
};

Writer::Writer(Post post, platform::ClipboardOpener open)
    : state_(std::make_shared<State>()), post_(std::move(post)) {
  state_->open = std::move(open);
}

bool Writer::write(std::string text, StillFn withdrawn, Writing writing) {
  {
    std::lock_guard lock(state_->mutex);
    state_->waiting.emplace(State::Waiting{std::move(text), std::move(withdrawn), std::move(writing)});
    // The running job looks at the slot again before it clears the flag, under this same mutex, so
    // the text just stored is not stranded.
    if (state_->running) return true;
    state_->running = true;
  }
  // Captures the shared state rather than `this`, so the job can outlive the Writer.
  auto job = [state = state_] {
    for (;;) {
      State::Waiting next;
      {
        std::lock_guard lock(state->mutex);
        if (!state->waiting) {
          state->running = false;
          return;
        }
        next = std::move(*state->waiting);
        state->waiting.reset();
      }
      // Runs without the lock, so a slow clipboard does not block callers of write().
      if (next.withdrawn && next.withdrawn()) continue;
      if (next.writing) next.writing(next.text);
      write_clipboard(std::move(next.text), state->open);
    }
  };
  // Posted with the mutex released, since the job locks it too and a post that ran it inline would
  // deadlock.
  if (post_ && post_(job)) return true;
  std::lock_guard lock(state_->mutex);
  state_->waiting.reset();
  state_->running = false;
  return false;
}

vl_protocol::Result<void> on_set(bool allowed, std::string text, const audit::AuditLog& audit,
                                 const vl_protocol::Uuid& session, Writer& writer, StillFn withdrawn) {
  if (!allowed) return {};
  // Copies the log and session id, because the callback runs later on the job, when on_set's
  // references may be gone.
  auto writing = [audit, session](std::string_view received) {
    audit.log("clipboard.set_by_technician", record(session, received));
  };
  if (!writer.write(std::move(text), std::move(withdrawn), std::move(writing)))
    return vl_protocol::err("no worker took the write");
  return {};
}

}  // namespace vl_agent::clipboard
