// The technician's clipboard requests: reading the user's clipboard text (answered with
// ClipboardText) and replacing it (never answered). The engine task checks its gate, then a
// read runs as a job on the bounded worker (read_clipboard), and writes go one at a time
// through the session's Writer. Each opens the desktop's clipboard for that one request.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "vl_agent/platform/clipboard.hpp"
#include "vl_agent/session/send.hpp"
#include "vl_agent/state/audit.hpp"
#include "vl_protocol/result.hpp"
#include "vl_protocol/uuid.hpp"

namespace vl_agent::clipboard {

// Largest clipboard text sent or set: bounds one session message and one paste.
inline constexpr std::size_t kMaxTextBytes = 1024 * 1024;

inline constexpr std::string_view kNeedsControl = "Clipboard needs control of the PC.";
inline constexpr std::string_view kNoText = "the remote clipboard has no text";
inline constexpr std::string_view kCopiedActivity = "Technician copied your clipboard";

// Longest prefix of UTF-8 `text` of at most kMaxTextBytes that splits no character.
std::string_view cut_for_sending(std::string_view text);
// A text past kMaxTextBytes keeps every character that begins before that byte, so it may
// end up to three bytes past it.
std::string_view cut_for_setting(std::string_view text);

// One line for the front end's activity list.
using ActivityFn = std::function<void(std::string)>;

// Asked when queued work runs: the session may have ended or the user may have withdrawn
// control since the request came. None: nothing changes.
using StillFn = std::function<bool()>;

// What a read job takes along.
struct ReadJob {
  session::SendFn send;
  ActivityFn activity;
  audit::AuditLog audit;
  vl_protocol::Uuid session;
  platform::ClipboardOpener open = platform::open_clipboard;
  StillFn ended;      // true: the session is over, nothing is read or sent
  StillFn withdrawn;  // true: view-only now, the refusal is sent instead
};

// The read routine: sends exactly one ClipboardText (none once the session ended), and on
// success records "clipboard.copied_to_technician" and shows the activity line. The
// session is checked before the read and again before the text goes out.
void read_clipboard(const ReadJob& job);

// Serves clipboard writes one at a time on jobs that `post` runs (the bounded worker): a
// write that comes while one is under way replaces the one that waits, so a burst costs
// one job, never a thread and a display connection per write. Any thread.
class Writer {
 public:
  // False when the job was not taken.
  using Post = std::function<bool(std::function<void()>)>;
  explicit Writer(Post post, platform::ClipboardOpener open = platform::open_clipboard);

  // Called on the job with the text as received, once its turn has come and it is about to
  // be written; never for a text that is replaced, withdrawn or not taken.
  using Writing = std::function<void(std::string_view text)>;

  // Queues `text`, written when its turn comes unless `withdrawn` says otherwise then.
  // False when no job could be started: the text is lost like any failed write.
  bool write(std::string text, StillFn withdrawn = {}, Writing writing = {});

 private:
  struct State;
  std::shared_ptr<State> state_;
  Post post_;
};

// The write routine: sets the cut text; every failure is dropped.
void write_clipboard(std::string text, const platform::ClipboardOpener& open = platform::open_clipboard);

// ClipboardSet on the engine task. Not allowed: dropped without a trace. Otherwise hands the
// text to `writer`, and "clipboard.set_by_technician" with the characters received is
// recorded when the write happens: a text replaced by a newer one, withdrawn before its
// turn or not taken leaves no record. Fails only when the writer could not start ("no
// worker took the write").
vl_protocol::Result<void> on_set(bool allowed, std::string text, const audit::AuditLog& audit,
                                 const vl_protocol::Uuid& session, Writer& writer, StillFn withdrawn = {});

}  // namespace vl_agent::clipboard
