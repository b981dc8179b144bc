// The recent-session history of the local channel's greeting, read from the audit files:
// the newest session starts, session ends and denied consents, newest first.
// Reads files only; any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <vector>

#include "vl_agent/ipc/messages.hpp"

namespace vl_agent::ipc {

// Entries the greeting lists at most.
inline constexpr std::size_t kHistoryItems = 10;
// Audit files (days) looked at at most, newest first; older files are never opened.
inline constexpr std::size_t kHistoryFiles = 14;

// History of the audit files in `data_dir`, today's file named by the audit log's clock.
std::vector<HistoryItem> history(const std::filesystem::path& data_dir);

// The same with today's file given: it alone is read, oldest line first, when the
// directory cannot be listed.
std::vector<HistoryItem> history(const std::filesystem::path& data_dir,
                                 const std::filesystem::path& today_file);

}  // namespace vl_agent::ipc
