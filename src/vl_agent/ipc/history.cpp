/*
 * Builds the session list by collecting raw lines from the audit files, newest first, then parsing
 * them until enough entries are found. The one-argument form only supplies today's path. Today's
 * file is read first as a fallback, and its lines are replaced once the directory could be opened
 * for listing.
 */
#include "vl_agent/ipc/history.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

#include "vl_agent/state/audit.hpp"
#include "vl_protocol/json.hpp"
#include "vl_protocol/utf8.hpp"

namespace vl_agent::ipc {

namespace {

// Audit events with other names are passed over and take up none of the places in the list.
constexpr std::array<std::string_view, 3> kListedEvents = {"session.started", "session.ended",
                                                           "consent.denied"};

// A file that cannot be opened gives no lines, the same as an empty one.
std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  if (!in) return lines;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
  }
  return lines;
}

bool is_audit_file_name(const std::string& name) {
  return vl_protocol::utf8::is_valid(name) && name.starts_with("audit-") && name.ends_with(".jsonl");
}

std::string string_member(const vl_protocol::json::Value* v) {
  return v != nullptr && v->is_string() ? v->text : std::string();
}

}  // namespace

std::vector<HistoryItem> history(const std::filesystem::path& data_dir) {
  return history(data_dir, audit::AuditLog(data_dir).path_for_today());
}

std::vector<HistoryItem> history(const std::filesystem::path& data_dir,
                                 const std::filesystem::path& today_file) {
  std::vector<std::string> candidates = read_lines(today_file);

  std::vector<std::filesystem::path> files;
  std::error_code ec;
  std::filesystem::directory_iterator it(data_dir, ec);
  if (!ec) {
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      // A listing that fails midway keeps the files found so far.
      if (ec) break;
      const std::string name = it->path().filename().string();
      if (is_audit_file_name(name)) files.push_back(it->path());
    }
    // Age is taken from path order alone, so the part of the name after "audit-" must sort by
    // date. With 20 files, the 14 greatest names stay.
    std::sort(files.begin(), files.end());
    std::reverse(files.begin(), files.end());
    if (files.size() > kHistoryFiles) files.resize(kHistoryFiles);
    // Today's file is among the listed ones and is read again in its place.
    candidates.clear();
    for (const auto& file : files) {
      // Lines are appended in file order, so each file is walked backwards: a, b, c becomes c, b,
      // a.
      auto lines = read_lines(file);
      std::move(lines.rbegin(), lines.rend(), std::back_inserter(candidates));
    }
  }

  std::vector<HistoryItem> items;
  for (const auto& line : candidates) {
    if (items.size() == kHistoryItems) break;
    auto value = vl_protocol::json::parse(line);
    // A damaged line, such as one cut off while being written, costs only itself.
    if (!value || !value->is_object()) continue;
    const auto* event = value->find("event");
    if (event == nullptr || !event->is_string()) continue;
    if (std::find(kListedEvents.begin(), kListedEvents.end(), event->text) == kListedEvents.end()) continue;
    const auto* data = value->find("data");
    // A missing time or technician leaves an empty string; the entry is still listed.
    items.push_back(HistoryItem{string_member(value->find("ts")), event->text,
                                string_member(data != nullptr ? data->find("tech") : nullptr)});
  }
  return items;
}

}  // namespace vl_agent::ipc
