/*
 * Walks a text code point by code point and copies into a new string those that the display filter
 * lets through, up to a character limit.
 */
#include "vl_agent/engine/consent_text.hpp"

#include "vl_protocol/utf8.hpp"

namespace vl_agent::net {

namespace utf8 = vl_protocol::utf8;

bool hidden_from_display(char32_t cp) {
  return utf8::is_control(cp) || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

std::string clean_for_display(std::string_view text, std::size_t max_chars) {
  std::string out;
  out.reserve(text.size());
  std::size_t kept = 0;
  while (!text.empty() && kept < max_chars) {
    char32_t cp = utf8::kReplacement;
    std::size_t length = 0;
    if (auto d = utf8::decode(text)) {
      cp = d->code_point;
      length = d->length;
    } else {
      length = utf8::invalid_prefix_length(text);
    }
    text.remove_prefix(length);
    // A dropped character does not count towards the limit: with max_chars 2, the characters a,
    // U+202E, b, c give "ab".
    if (hidden_from_display(cp)) continue;
    utf8::append(out, cp);
    ++kept;
  }
  return out;
}

}  // namespace vl_agent::net
