// The technician's clipboard requests: reading the user's clipboard text (answered with
// ClipboardText) and replacing it (never answered). The engine task calls on_get/on_set after
// its gate; each request then runs on a short-lived thread of its own that opens the
// desktop's clipboard for that one request.
#pragma once

#include <cstddef>
#include <functional>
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

// What a read thread takes along.
struct ReadJob {
  session::SendFn send;
  ActivityFn activity;
  audit::AuditLog audit;
  vl_protocol::Uuid session;
  platform::ClipboardOpener open = platform::open_clipboard;
};

// The read routine: sends exactly one ClipboardText, and on success records
// "clipboard.copied_to_technician" and shows the activity line.
void read_clipboard(const ReadJob& job);

// The write routine: sets the cut text; every failure is dropped.
void write_clipboard(std::string text, const platform::ClipboardOpener& open = platform::open_clipboard);

// ClipboardGet on the engine task. Not allowed (no control, or view-only): answers the
// refusal at once. Otherwise starts the read thread and returns without waiting; fails only
// when no thread can be started ("failed to spawn thread").
vl_protocol::Result<void> on_get(bool allowed, ReadJob job);

// ClipboardSet on the engine task. Not allowed: dropped without a trace. Otherwise records
// "clipboard.set_by_technician" with the characters received and starts the write thread.
vl_protocol::Result<void> on_set(bool allowed, std::string text, const audit::AuditLog& audit,
                                 const vl_protocol::Uuid& session,
                                 platform::ClipboardOpener open = platform::open_clipboard);

}  // namespace vl_agent::clipboard
