/*
 * Turns plain values into the texts and colours the window shows, keeping no state between calls.
 * The blank test is shared by the content check, trimming, blank removal and the enrollment check,
 * so they agree on what counts as empty. Colours are parsed from the branding text, with a
 * built-in one for text that does not parse.
 */
#include "vl_agent/ui/format.hpp"

#include <fmt/format.h>

namespace vl_agent::ui {

namespace msg = vl_protocol::messages;

std::string split_code(std::string_view code) {
  if (code.size() < 2) return std::string(code);
  std::string out(code.substr(0, 2));
  out += ' ';
  out += code.substr(2);
  return out;
}

// Negative input is shown as 00:00, so a passed deadline never prints a minus sign. There is no
// hours field: 3725 seconds gives "62:05".
std::string mm_ss(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  return fmt::format("{:02}:{:02}", seconds / 60, seconds % 60);
}

std::string end_text(msg::EndReason reason) {
  switch (reason) {
    case msg::EndReason::UserEnded:
      return "You ended the session";
    case msg::EndReason::TechEnded:
      return "The technician ended the session";
    case msg::EndReason::AdminForced:
      return "Session ended by administrator";
    case msg::EndReason::Denied:
      return "Request denied";
    case msg::EndReason::Timeout:
      return "Request expired (no answer)";
    case msg::EndReason::CodeExpired:
      return "The code expired";
    case msg::EndReason::LockedOut:
      return "Too many wrong codes - request blocked";
    // These reasons have no sentence of their own and leave the switch for the generic text, which
    // carries the reason's name.
    case msg::EndReason::Error:
    case msg::EndReason::UnattendedUnavailable:
      break;
  }
  return fmt::format("Session ended ({})", msg::end_reason_name(reason));
}

std::string consent_text(std::string_view reason, const std::vector<std::string>& features) {
  return fmt::format("{}\n\nAllows: {}", reason, fmt::join(features, ", "));
}

std::string session_title(std::string_view tech_name, bool unattended) {
  if (unattended) return fmt::format("{} (unattended)", tech_name);
  return std::string(tech_name);
}

std::string chat_toggle_label(bool open, std::size_t lines) {
  if (open) return "Hide chat";
  if (lines > 0) return fmt::format("Chat ({})", lines);
  return "Chat";
}

namespace {
// A fixed ASCII set, unlike isspace: it ignores the locale and accepts the negative char values
// that UTF-8 bytes can have.
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
}  // namespace

bool has_content(std::string_view text) {
  for (char c : text) {
    if (!is_blank(c)) return true;
  }
  return false;
}

// The result points into the caller's text and must not outlive it; all-blank input gives an empty
// view.
std::string_view trim(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

std::string without_blanks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (!is_blank(c)) out += c;
  }
  return out;
}

// Only the ends are trimmed, so separators inside the code count towards the minimum:
// "ABCD-EFGH-IJ" is 12 bytes and passes.
bool join_enabled(bool connected, std::string_view code) {
  return connected && trim(code).size() >= kMinEnrollCodeBytes;
}

namespace {
Colour from_text(std::string_view text, Colour fallback) {
  auto rgb = msg::parse_hex_color(text);
  if (!rgb) return fallback;
  return Colour{rgb->red, rgb->green, rgb->blue};
}
}  // namespace

Colour primary_colour(const msg::Branding& branding) {
  return from_text(branding.primary_color, Colour{30, 58, 138});
}

Colour accent_colour(const msg::Branding& branding) {
  return from_text(branding.accent_color, Colour{14, 165, 164});
}

}  // namespace vl_agent::ui
