// Release versions (Semantic Versioning 2.0.0) and platform-name aliases for the
// update checker and decision. Pure functions; any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vl_protocol::version {

// A strict semantic version: three numbers without leading zeros, optional pre-release and
// build parts; no "v", no white space.
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;
  std::vector<std::string> build;
};

std::optional<SemVer> parse_semver(std::string_view text);

// Numbers, then pre-release (a version with one ranks lower), then build metadata,
// identifier by identifier: equal only when every part is equal.
std::strong_ordering compare(const SemVer& a, const SemVer& b);

// True when `a` is a strictly newer version than `b`. Both texts may carry white
// space around them and leading "v" characters; an unreadable text gives false.
bool is_newer(std::string_view a, std::string_view b);

// Maps the macOS alias spellings to their canonical names; other texts unchanged.
std::string normalize_platform(std::string_view text);

}  // namespace vl_protocol::version
