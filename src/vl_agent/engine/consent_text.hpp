// Cleaning of the technician's texts before the user sees them in the consent prompt, so
// that a name or reason cannot reshape the prompt. The audit log keeps the texts as sent.
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vl_agent::net {

// Longest technician name shown, in characters, as for invitation texts.
inline constexpr std::size_t kMaxShownNameChars = 128;

// Control characters (U+0000 to U+001F, U+007F to U+009F) and the bidirectional embedding,
// override and isolate characters (U+202A to U+202E, U+2066 to U+2069) cannot be shown.
bool hidden_from_display(char32_t cp);

// `text` without the characters above, invalid bytes as U+FFFD, cut to `max_chars` characters.
std::string clean_for_display(std::string_view text, std::size_t max_chars);

}  // namespace vl_agent::net
