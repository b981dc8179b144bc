// Hub address normalisation: turns the server address a person typed into the
// hub's WebSocket URL, and derives the HTTP(S) base of the update service.
// Serves the configuration loader and the update checker. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vl_protocol::url {

// Path of the hub's control endpoint, used when the address names none.
inline constexpr std::string_view kDefaultHubPath = "/hub/session";

// "ws://" or "wss://", the authority as written, and the path (the default one
// when none was given); none when the text cannot be an address.
std::optional<std::string> hub_url(std::string_view text);

// "http://" or "https://" followed by the authority of hub_url(text), no path.
std::optional<std::string> http_base(std::string_view text);

}  // namespace vl_protocol::url
