/*
 * Turns untrusted text into what the user is shown, one code point at a time. Both public text
 * functions run the same loop and differ only in what a line break becomes; the branding function
 * applies them field by field, each with its own limit.
 */
#include "vl_agent/engine/display_text.hpp"

#include "vl_protocol/utf8.hpp"

namespace vl_agent::net {

namespace {

namespace utf8 = vl_protocol::utf8;

// Line feed and tab are control characters too, so the caller must test for breaks and tabs before
// this, or they would be dropped.
bool hides_text(char32_t cp) {
  return utf8::is_control(cp) || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x206F) ||
         (cp >= 0xFFF9 && cp <= 0xFFFB);
}

bool line_break(char32_t cp) {
  return (cp >= U'\n' && cp <= U'\r') || cp == 0x2028 || cp == 0x2029;
}

std::string clean(std::string_view text, std::size_t max_chars, char32_t shown_break) {
  std::string out;
  // Only a first guess in bytes: the smaller value keeps an unlimited max_chars from requesting an
  // impossible allocation, and multi-byte characters may still grow the string.
  out.reserve(text.size() < max_chars ? text.size() : max_chars);
  std::size_t kept = 0;
  while (!text.empty() && kept < max_chars) {
    char32_t cp = utf8::kReplacement;
    std::size_t length = 0;
    if (const auto d = utf8::decode(text)) {
      cp = d->code_point;
      length = d->length;
    } else {
      length = utf8::invalid_prefix_length(text);
    }
    // A CR LF pair is one break.
    if (cp == U'\r' && text.size() > 1 && text[1] == '\n') ++length;
    // With a blank as the break, "a\r\nb" consumes both break bytes here and comes out as "a b",
    // three characters.
    text.remove_prefix(length);
    if (line_break(cp)) {
      cp = shown_break;
    } else if (cp == U'\t') {
      cp = U' ';
    } else if (hides_text(cp)) {
      // Skips the count, so dropped characters use up none of max_chars.
      continue;
    }
    utf8::append(out, cp);
    ++kept;
  }
  return out;
}

}  // namespace

std::string display_line(std::string_view text, std::size_t max_chars) {
  return clean(text, max_chars, U' ');
}

std::string display_lines(std::string_view text, std::size_t max_chars) {
  return clean(text, max_chars, U'\n');
}

vl_protocol::messages::Branding display_branding(vl_protocol::messages::Branding b) {
  b.product_name = display_line(b.product_name, kMaxBrandNameChars);
  b.company_name = display_line(b.company_name, kMaxBrandNameChars);
  b.primary_color = display_line(b.primary_color, kMaxColourChars);
  b.accent_color = display_line(b.accent_color, kMaxColourChars);
  if (b.support_text) b.support_text = display_lines(*b.support_text, kMaxSupportTextChars);
  if (b.support_url) b.support_url = display_line(*b.support_url, kMaxSupportUrlChars);
  return b;
}

}  // namespace vl_agent::net
