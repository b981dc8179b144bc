// The one cleaning of hub and technician texts before the user sees them (consent prompt,
// chat, activity lines, invitation, branding), so that such a text cannot hide or reshape what the
// user reads. Audit records do not go through here. Pure functions; any thread.
//
// Characters that can hide text are dropped: the control characters (U+0000 to U+001F,
// U+007F to U+009F) other than the line breaks and tab below; the bidirectional embedding,
// override and isolate characters (U+202A to U+202E, U+2066 to U+2069), which reorder what
// follows them; the deprecated shaping and digit-shape characters (U+206A to U+206F); and the
// interlinear annotation characters (U+FFF9 to U+FFFB), between which a renderer may leave
// text out. The bare direction marks (U+200E, U+200F, U+061C) and the joiners stay: they
// only steer the character beside them and are needed by some scripts.
//
// Line breaks are line feed, carriage return (a CR LF pair is one break), vertical tab, form
// feed, and the line and paragraph separators (U+2028, U+2029). Invalid bytes are shown as
// U+FFFD.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include "vl_protocol/messages/branding.hpp"

namespace vl_agent::net {

// Longest technician name shown, in characters, as for invitation texts.
inline constexpr std::size_t kMaxShownNameChars = 128;

// Longest product and company names shown, in characters.
inline constexpr std::size_t kMaxBrandNameChars = 128;
// Longest support text and support link shown, in characters: a few lines of the idle screen.
inline constexpr std::size_t kMaxSupportTextChars = 1000;
inline constexpr std::size_t kMaxSupportUrlChars = 2048;
// A colour is seven characters; anything longer is no colour the window takes anyway.
inline constexpr std::size_t kMaxColourChars = 32;

inline constexpr std::size_t kAllChars = std::numeric_limits<std::size_t>::max();

// A text shown on one line (names, activity lines, captions): every line break and tab
// becomes one blank, so that words stay apart. At most `max_chars` characters, counted after
// cleaning.
std::string display_line(std::string_view text, std::size_t max_chars = kAllChars);

// A text the window wraps over several lines (chat): every line break becomes a line feed,
// and a tab a blank. At most `max_chars` characters, counted after cleaning.
std::string display_lines(std::string_view text, std::size_t max_chars = kAllChars);

// A branding as the user may see it: names, colours and the support link on one line each,
// the support text over several lines. The logo is no text and stays as it is.
vl_protocol::messages::Branding display_branding(vl_protocol::messages::Branding branding);

}  // namespace vl_agent::net
