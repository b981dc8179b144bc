// Names lower-cased by Unicode rules: how a listing sorts, and how the files guard compares a
// path with the agent's own on a folder that may ignore letter case. Any thread.
#pragma once

#include <string>
#include <string_view>

namespace vl_agent::files {

// Each code point lower-cased where the C library knows it (else ASCII only); invalid UTF-8
// becomes U+FFFD.
std::string lower_case(std::string_view name);

}  // namespace vl_agent::files
