// Strict semantic versions for the update decision: the protocol library's parser and order.
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string_view>

#include "vl_protocol/version.hpp"

namespace vl_updater::semver {

using Version = vl_protocol::version::SemVer;

inline std::optional<Version> parse(std::string_view text) {
  return vl_protocol::version::parse_semver(text);
}

using vl_protocol::version::compare;

}  // namespace vl_updater::semver
