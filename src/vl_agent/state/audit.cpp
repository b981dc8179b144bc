#include "vl_agent/state/audit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>

#include "vl_protocol/utf8.hpp"

namespace vl_agent::audit {

namespace json = vl_protocol::json;

namespace {

// Lines of this process go out one at a time, so that a torn one can be cut off
// before another writer appends behind it.
std::mutex& write_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

namespace {

// Characters kept of any text a line records: names, paths, reasons and the like come from
// the hub or the technician and would otherwise let them fill the disk.
constexpr std::size_t kTextChars = 400;
// Characters kept of a command's text, which is what the trail is most read for.
constexpr std::size_t kCommandChars = 4000;

json::Value clipped_as(const json::Value& v, std::size_t chars) {
  if (v.is_string())
    return json::Value::from_string(v.text.size() > chars ? vl_protocol::utf8::first_chars(v.text, chars)
                                                          : v.text);
  if (v.is_array()) {
    std::vector<json::Value> items;
    items.reserve(v.items.size());
    for (const auto& item : v.items) items.push_back(clipped_as(item, chars));
    return json::Value::array(std::move(items));
  }
  if (v.is_object()) {
    std::vector<json::Member> members;
    members.reserve(v.members.size());
    for (const auto& m : v.members)
      members.push_back({m.key, clipped_as(m.value, m.key == "command" ? kCommandChars : kTextChars)});
    return json::Value::object(std::move(members));
  }
  return v;
}

// A copy of `data` whose texts, at every level, keep at most kTextChars characters (those of
// a "command" member kCommandChars), cut on a character boundary.
json::Value clipped(const json::Value& data) {
  return clipped_as(data, kTextChars);
}

}  // namespace

vl_protocol::time::Timestamp system_now() {
  return vl_protocol::time::from_system_clock(std::chrono::system_clock::now());
}

std::string format_line(std::string_view event, const json::Value& data, vl_protocol::time::Timestamp ts) {
  json::Value line = json::Value::object();
  line.add("data", json::sorted(data));
  line.add("event", json::Value::from_string(std::string(event)));
  line.add("ts", json::Value::from_string(vl_protocol::time::format_rfc3339(ts)));
  return json::to_string(line);
}

json::Value session_record(const vl_protocol::Uuid& session_id) {
  json::Value data = json::Value::object();
  data.add("session", json::Value::from_string(session_id.to_string()));
  return data;
}

json::Value session_record(const vl_protocol::Uuid& session_id, std::string_view tech_name) {
  json::Value data = session_record(session_id);
  data.add("tech", json::Value::from_string(std::string(tech_name)));
  return data;
}

AuditLog::AuditLog(std::filesystem::path dir, Clock clock, std::shared_ptr<const paths::HeldDir> held)
    : dir_(std::move(dir)), clock_(std::move(clock)), held_(std::move(held)) {}

std::filesystem::path AuditLog::path_for_today() const {
  return dir_ / ("audit-" + vl_protocol::time::utc_date_compact(clock_()) + ".jsonl");
}

void AuditLog::log(std::string_view event, const json::Value& data) const {
  std::string line = format_line(event, clipped(data), clock_());
  line += '\n';
  const auto path = path_for_today();
  // Like the stores' secret files: never through a link, never blocking on a
  // FIFO, regular files only, readable by the user alone (lines hold command texts).
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK;
  int fd = held_ ? ::openat(held_->fd(), path.filename().c_str(), kFlags, 0600)
                 : ::open(path.c_str(), kFlags, 0600);
  // Nothing can be made in a directory that was removed; one made again by its path since
  // (a clean-up, the stores) is held anew, checked as at start.
  if (fd < 0 && errno == ENOENT && held_) {
    if (auto again = held_->hold_again())
      fd = ::openat(again.value()->fd(), path.filename().c_str(), kFlags, 0600);
  }
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return;
  }
  if ((st.st_mode & 07777) != 0600) (void)::fchmod(fd, 0600);
  {
    // One write per line, and a line that could not be written whole is cut
    // off again, so that the next one does not start inside it.
    const std::lock_guard lock(write_mutex());
    const off_t end = ::lseek(fd, 0, SEEK_END);
    ssize_t n;
    do {
      n = ::write(fd, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(line.size()) && end >= 0) (void)::ftruncate(fd, end);
  }
  ::close(fd);
}

}  // namespace vl_agent::audit
