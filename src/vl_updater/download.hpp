// Bringing a decided manifest's package to disk: resumable through a partial file,
// accepted only when its SHA-256 matches. Runs on the update check's thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vl_protocol/result.hpp"
#include "vl_updater/error.hpp"
#include "vl_updater/http.hpp"
#include "vl_updater/manifest.hpp"

namespace vl_updater {

// The download itself has no limit for the whole request: a package may be large.
inline http::Limits download_limits() {
  http::Limits limits;
  limits.total = std::chrono::milliseconds(0);
  return limits;
}

// Name of the folder in the data directory that holds downloaded packages (mode 0700).
inline constexpr std::string_view kPackageDirName = "updates";

std::filesystem::path package_dir(const std::filesystem::path& data_dir);

// The text after the last "/" of the URL; none when that is empty, "." or "..", which
// would name the folder itself or its parent.
std::optional<std::string> package_file_name(std::string_view package_url);

// The manifest states no size, so a package is cut off here: far above any agent build,
// low enough that a hostile server cannot fill the disk.
inline constexpr std::uint64_t kMaxPackageBytes = 256ull * 1024 * 1024;

struct DownloadLimits {
  http::Limits probe;                         // the HEAD that sizes a partial file
  http::Limits transfer = download_limits();  // the GET
  std::uint64_t max_bytes = kMaxPackageBytes;
};

// Resumes `destination`.part when the server can continue it; a 416 to a range
// drops the partial file and starts once from zero. On success the verified package
// is at `destination`; a failed digest removes it. A package that grows past max_bytes
// fails with Network and leaves an empty partial file.
vl_protocol::Result<void, UpdateError> download_verified_resumable(
    const vl_protocol::manifest::UpdateManifest& manifest, const std::filesystem::path& destination,
    const DownloadLimits& limits = {});

// HashMismatch unless the file's digest equals the trimmed hexadecimal text, either case.
vl_protocol::Result<void, UpdateError> verify_file_sha256(const std::filesystem::path& path,
                                                          std::string_view expected_hex);

}  // namespace vl_updater
