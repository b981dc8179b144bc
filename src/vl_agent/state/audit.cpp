#include "vl_agent/state/audit.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace vl_agent::audit {

namespace json = vl_protocol::json;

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

AuditLog::AuditLog(std::filesystem::path dir, Clock clock) : dir_(std::move(dir)), clock_(std::move(clock)) {}

std::filesystem::path AuditLog::path_for_today() const {
  return dir_ / ("audit-" + vl_protocol::time::utc_date_compact(clock_()) + ".jsonl");
}

void AuditLog::log(std::string_view event, const json::Value& data) const {
  std::string line = format_line(event, data, clock_());
  line += '\n';
  const auto path = path_for_today();
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) return;
  // One write per line: with O_APPEND, lines of concurrent writers never interleave.
  ssize_t n;
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  ::close(fd);
}

}  // namespace vl_agent::audit
