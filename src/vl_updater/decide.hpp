// Whether this machine takes the version a verified manifest offers: product,
// channel, platform, allow-list, version order and rollout bucket; and the version
// file beside the executable. Pure functions (installed_version reads one file); any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vl_protocol/result.hpp"
#include "vl_updater/error.hpp"
#include "vl_updater/manifest.hpp"

namespace vl_updater {

inline constexpr std::string_view kProduct = "agent";
inline constexpr std::string_view kPlatform = "linux-x64";
// The version an install without a readable version file reports.
inline constexpr std::string_view kBuiltInVersion = "0.1.0";
inline constexpr std::string_view kVersionFile = "version.txt";

struct Decision {
  enum class Kind { Update, UpToDate, NotInRollout, NotAllowed };
  Kind kind = Kind::UpToDate;
  std::optional<vl_protocol::manifest::UpdateManifest> manifest;  // with Update only
};

vl_protocol::Result<Decision, UpdateError> decide(const vl_protocol::manifest::UpdateManifest& manifest,
                                                  std::string_view product, std::string_view channel,
                                                  std::string_view current_version,
                                                  std::string_view machine_id, std::string_view host_name);

// SHA-256 of the machine id's bytes then the version's, first four bytes big-endian, mod 100.
unsigned rollout_bucket(std::string_view machine_id, std::string_view version);

// An empty list allows all; otherwise the trimmed, non-empty host name must equal a
// trimmed entry, ignoring ASCII case.
bool machine_allowed(const vl_protocol::manifest::UpdateManifest& manifest, std::string_view host_name);

// The trimmed text of dir/version.txt when it is a strict semantic version.
std::optional<std::string> installed_version(const std::filesystem::path& dir);

// The version this install reports: its version file when newer than the built-in one.
std::string current_version(const std::optional<std::filesystem::path>& install_dir);

}  // namespace vl_updater
