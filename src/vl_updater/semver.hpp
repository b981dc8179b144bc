// Strict semantic versions (Semantic Versioning 2.0.0: three numbers without leading
// zeros, optional pre-release and build parts, no "v", no white space) for the update
// decision. Pure functions; any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vl_updater::semver {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;
  std::vector<std::string> build;
};

std::optional<Version> parse(std::string_view text);

// Numbers, then pre-release (a version with one ranks lower), then build metadata,
// identifier by identifier: equal only when every part is equal.
std::strong_ordering compare(const Version& a, const Version& b);

}  // namespace vl_updater::semver
