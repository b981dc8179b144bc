#include "vl_agent/session/clipboard.hpp"

#include <system_error>
#include <thread>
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
  json::Value data = json::Value::object();
  data.add("chars", json::Value::from_unsigned(vl_protocol::utf8::char_count(text)));
  data.add("session", json::Value::from_string(session.to_string()));
  return data;
}

template <class F>
vl_protocol::Result<void> start_thread(F&& body) {
  try {
    std::thread(std::forward<F>(body)).detach();
  } catch (const std::system_error&) {
    return vl_protocol::err("failed to spawn thread");
  }
  return {};
}

}  // namespace

std::string_view cut_for_sending(std::string_view text) {
  if (text.size() <= kMaxTextBytes) return text;
  std::size_t end = kMaxTextBytes;
  while (end > 0 && is_continuation(text[end])) --end;
  return text.substr(0, end);
}

std::string_view cut_for_setting(std::string_view text) {
  if (text.size() <= kMaxTextBytes) return text;
  std::size_t end = kMaxTextBytes;
  while (end < text.size() && is_continuation(text[end])) ++end;
  return text.substr(0, end);
}

void read_clipboard(const ReadJob& job) {
  auto fail = [&](std::string error) { job.send(ClipboardText{std::string(), std::move(error)}); };
  auto board = job.open ? job.open() : platform::open_clipboard();
  if (!board) return fail(board.error().text);
  auto text = board.value()->get_text();
  board.value().reset();
  if (!text) {
    const auto& e = text.error();
    return fail(e.kind == platform::ClipboardError::Kind::NoText ? std::string(kNoText) : e.text);
  }
  std::string sent(cut_for_sending(text.value()));
  job.audit.log("clipboard.copied_to_technician", record(job.session, sent));
  if (job.activity) job.activity(std::string(kCopiedActivity));
  job.send(ClipboardText{std::move(sent), std::nullopt});
}

void write_clipboard(std::string text, const platform::ClipboardOpener& open) {
  if (text.size() > kMaxTextBytes) text.resize(cut_for_setting(text).size());
  auto board = open ? open() : platform::open_clipboard();
  if (!board) return;
  (void)board.value()->set_text(std::move(text));
}

vl_protocol::Result<void> on_get(bool allowed, ReadJob job) {
  if (!allowed) {
    job.send(ClipboardText{std::string(), std::string(kNeedsControl)});
    return {};
  }
  return start_thread([job = std::move(job)] { read_clipboard(job); });
}

vl_protocol::Result<void> on_set(bool allowed, std::string text, const audit::AuditLog& audit,
                                 const vl_protocol::Uuid& session, platform::ClipboardOpener open) {
  if (!allowed) return {};
  audit.log("clipboard.set_by_technician", record(session, text));
  return start_thread(
      [text = std::move(text), open = std::move(open)]() mutable { write_clipboard(std::move(text), open); });
}

}  // namespace vl_agent::clipboard
