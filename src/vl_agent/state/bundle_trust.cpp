/*
 * Filters the files shipped with the program by who could have changed them. trusted_bundle_files
 * asks bundle_file_refusal about each candidate, logs the reason for a refusal and drops that
 * file. An empty answer means no objection was found, not that the file exists: paths that cannot
 * be examined pass too.
 */
#include "vl_agent/state/bundle_trust.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "vl_agent/state/log.hpp"

namespace vl_agent::paths {

namespace fs = std::filesystem;

namespace {

bool trusted_owner(uid_t owner) {
  return owner == ::geteuid() || owner == 0;
}

// Another user could put a file of theirs in place of ours in a folder they may write to.
std::optional<std::string> folder_refusal(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
  if ((st.st_mode & S_IWOTH) != 0 && st.st_uid != ::geteuid())
    return fmt::format("its folder {} is writable by other users (mode {:o})", dir.string(),
                       st.st_mode & 07777);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> bundle_file_refusal(const fs::path& file) {
  // lstat describes a link itself, so its maker can be checked apart from the owner of what it
  // points to.
  struct stat link {};
  if (::lstat(file.c_str(), &link) != 0) return std::nullopt;
  if (auto refused = folder_refusal(file.parent_path())) return refused;
  if (S_ISLNK(link.st_mode) && !trusted_owner(link.st_uid))
    return fmt::format("it is a link made by another user (uid {})", link.st_uid);
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  if (!trusted_owner(st.st_uid)) return fmt::format("it belongs to another user (uid {})", st.st_uid);
  // Mode 0664 is refused for its group write bit, 0644 passes.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return fmt::format("other users may write to it (mode {:o})", st.st_mode & 07777);
  if (S_ISLNK(link.st_mode)) {
    std::error_code ec;
    // The folder holding the link was checked above; the resolved file may lie in another one.
    const fs::path target = fs::canonical(file, ec);
    if (ec) return std::nullopt;
    if (auto refused = folder_refusal(target.parent_path())) return refused;
  }
  return std::nullopt;
}

std::vector<fs::path> trusted_bundle_files(std::string_view name, const Environment& env) {
  auto out = bundle_files(name, env);
  // Erasing keeps the order of the remaining files, on which load_cache's precedence rests.
  std::erase_if(out, [](const fs::path& file) {
    auto refused = bundle_file_refusal(file);
    if (refused) log::get("paths")->warn("skipping {}: {}", file.string(), *refused);
    return refused.has_value();
  });
  return out;
}

}  // namespace vl_agent::paths
