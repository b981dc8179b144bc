// Texts and small rules of the user's window that do not need the toolkit: number and time
// formats, end texts, button enabling. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vl_protocol/messages/branding.hpp"
#include "vl_protocol/messages/end_reason.hpp"

namespace vl_agent::ui {

// Shortest enrollment code (after trimming) that "Join" accepts: three groups of four.
inline constexpr std::size_t kMinEnrollCodeBytes = 12;

// "12345" reads "12 345": the first two characters, a blank, the rest. Shorter codes are
// shown as they are.
std::string split_code(std::string_view code);

// Whole seconds as minutes and seconds, two digits each; minutes keep counting past 99.
std::string mm_ss(std::int64_t seconds);

// What the idle screen says after a session or request ended.
std::string end_text(vl_protocol::messages::EndReason reason);

// The consent prompt's body: the reason, an empty line and the allowed features.
std::string consent_text(std::string_view reason, const std::vector<std::string>& features);

// The banner title of a running session.
std::string session_title(std::string_view tech_name, bool unattended);

// "Hide chat", "Chat (12)" or "Chat".
std::string chat_toggle_label(bool open, std::size_t lines);

// True when the text holds anything but blanks (space, tab, line ends).
bool has_content(std::string_view text);
std::string_view trim(std::string_view text);

// The shown ID without any blank, as "Copy" puts it on the clipboard.
std::string without_blanks(std::string_view text);

bool join_enabled(bool connected, std::string_view code);

struct Colour {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Colour&) const = default;
};

// The branding's primary and accent colours, each falling back to the built-in one when its
// text is not "#" and six hexadecimal digits.
Colour primary_colour(const vl_protocol::messages::Branding& branding);
Colour accent_colour(const vl_protocol::messages::Branding& branding);

}  // namespace vl_agent::ui
