// The daily audit trail of security-relevant actions: one compact JSON object per line in
// audit-YYYYMMDD.jsonl (UTC date, mode 0600) in the data directory. Never fails towards its
// callers. Any thread: each line goes out whole in one append-mode write, or not at all.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "vl_agent/state/paths.hpp"
#include "vl_protocol/json.hpp"
#include "vl_protocol/time.hpp"
#include "vl_protocol/uuid.hpp"

namespace vl_agent::audit {

using Clock = std::function<vl_protocol::time::Timestamp()>;

vl_protocol::time::Timestamp system_now();

// {"data":{..},"event":"..","ts":".."} with the keys of `data` sorted at every level, and
// "ts" in RFC 3339 UTC with "Z". No line end.
std::string format_line(std::string_view event, const vl_protocol::json::Value& data,
                        vl_protocol::time::Timestamp ts);

// The fields every record about a session starts with: "session", and "tech" where the
// record names the technician. The caller adds the rest.
vl_protocol::json::Value session_record(const vl_protocol::Uuid& session_id);
vl_protocol::json::Value session_record(const vl_protocol::Uuid& session_id, std::string_view tech_name);

class AuditLog {
 public:
  // `held`, when given, is the directory `dir` named at start: lines go into it whatever the
  // name leads to by then, and once it is removed, into one made again at its path and
  // checked as at start.
  explicit AuditLog(std::filesystem::path dir, Clock clock = system_now,
                    std::shared_ptr<const paths::HeldDir> held = {});

  // Today's file (UTC) in the log's directory.
  std::filesystem::path path_for_today() const;

  // Appends one line; the directory is not created, and every failure is dropped silently.
  // Anything but a regular file of ours in the day's place (a link, a FIFO) gets nothing.
  void log(std::string_view event, const vl_protocol::json::Value& data) const;

  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  Clock clock_;
  std::shared_ptr<const paths::HeldDir> held_;
};

}  // namespace vl_agent::audit
