// Unpacking a verified zip package into a directory, swapped into place whole: the
// target either keeps its old content or gets the complete new one.
// Blocking; called on the installing thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "vl_protocol/result.hpp"
#include "vl_updater/error.hpp"

namespace vl_updater {

// The names beside a target that a swap goes through: the new content, and the old one on
// its way out.
inline constexpr std::string_view kFreshSuffix = ".new";
inline constexpr std::string_view kOldSuffix = ".old";

struct UnpackLimits {
  // Far above any agent package; a zip bomb stops here.
  std::uint64_t max_total_bytes = std::uint64_t{1} << 30;
};

// What the unpacking wrote under one top-level name, so that a caller can check the file
// against it before using it: another writer may replace files once they are in place.
struct WrittenFile {
  std::string name;
  bool found = false;  // a file (not a directory) of that name was written
  std::string sha256;  // of the bytes written, lower-case hexadecimal
};

// Unpacks into "{target}{kFreshSuffix}", writes version.txt holding `version`, then swaps it
// in for `target` through "{target}{kOldSuffix}". Unsafe entry names are Malformed; anything the
// archive reader or the file system refuses is Io.
vl_protocol::Result<void, UpdateError> apply_zip_to_dir(const std::filesystem::path& zip_path,
                                                        const std::filesystem::path& target,
                                                        std::string_view version,
                                                        const UnpackLimits& limits = {});

// "{target}.new" is made afresh (mode 0700) and refused when another writer made it first;
// every file in it is created anew (mode 0600), never opened through a link or an existing
// file, and given 0666 less the umask once written whole. Other users cannot read or change
// what is unpacked.
//
// The same from an open package (read from its start; the descriptor stays the caller's),
// so that the bytes unpacked are the bytes the caller verified. With `watch`, records what
// was written under its name.
vl_protocol::Result<void, UpdateError> apply_zip_fd_to_dir(int zip_fd, const std::filesystem::path& target,
                                                           std::string_view version,
                                                           const UnpackLimits& limits = {},
                                                           WrittenFile* watch = nullptr);

// False for a name holding NUL, an absolute name, or one whose ".." parts climb out.
bool safe_entry_name(std::string_view name);

}  // namespace vl_updater
