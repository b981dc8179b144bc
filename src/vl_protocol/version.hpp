// Release version comparison (Semantic Versioning 2.0.0) and platform-name
// aliases for the update checker and decision. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace vl_protocol::version {

// True when `a` is a strictly newer version than `b`. Both texts may carry white
// space around them and leading "v" characters; an unreadable text gives false.
bool is_newer(std::string_view a, std::string_view b);

// Maps the macOS alias spellings to their canonical names; other texts unchanged.
std::string normalize_platform(std::string_view text);

}  // namespace vl_protocol::version
