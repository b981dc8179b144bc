// Fetching the channel's signed manifest from the update service.
// Blocking; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "vl_protocol/result.hpp"
#include "vl_updater/error.hpp"
#include "vl_updater/http.hpp"
#include "vl_updater/manifest.hpp"

namespace vl_updater {

// A manifest is a few hundred bytes; a body this large is not one.
inline constexpr std::size_t kMaxManifestBytes = 1024 * 1024;

// "{base}/updates/{product}/{channel}/linux-x64/manifest.json", trailing "/" of the base removed.
std::string manifest_url(std::string_view http_base, std::string_view product, std::string_view channel);

// One GET carrying `x-vl-version`; a failure or an answer of 400 or above is Network,
// a body that is no signed manifest is Malformed.
vl_protocol::Result<vl_protocol::manifest::SignedManifest, UpdateError> fetch_manifest(
    std::string_view http_base, std::string_view product, std::string_view channel,
    std::string_view current_version, const http::Limits& limits = {});

}  // namespace vl_updater
