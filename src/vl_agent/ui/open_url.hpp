// Opens the support link of the branding in the user's browser. The link comes from the hub,
// so only http and https links are opened, through xdg-open started without a shell; anything
// else stays text. Any thread.
#pragma once

#include <string>
#include <string_view>

namespace vl_agent::ui {

inline constexpr const char* kUrlOpener = "xdg-open";

// True for "http://..." and "https://..." (scheme in any letter case) without control
// characters or blanks.
bool is_openable_url(std::string_view url);

// Starts `opener` with the URL as its only argument, in a process group of its own and
// detached (nobody waits for the browser), with the agent's standard streams and no other
// descriptor. False when the URL is not openable or the start
// failed.
bool open_url(std::string_view url, const std::string& opener = kUrlOpener);

}  // namespace vl_agent::ui
