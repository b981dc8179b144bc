// UTF-8 helpers shared by the JSON layer, configuration and stores: decoding,
// repair of invalid text, Unicode White_Space trimming and character counts.
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vl_protocol::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
  char32_t code_point;
  std::size_t length;  // bytes consumed
};

// Decodes one scalar value at the start of `text`; none for an invalid or
// truncated sequence (overlongs, surrogates and values past U+10FFFF included).
std::optional<Decoded> decode(std::string_view text);

// Length of the maximal invalid prefix to replace by one U+FFFD (at least 1),
// following the "maximal subpart" practice of the Unicode standard.
std::size_t invalid_prefix_length(std::string_view text);

bool is_valid(std::string_view text);

// Appends `cp` as UTF-8; `cp` must be a scalar value.
void append(std::string& out, char32_t cp);

// Copies `text`, replacing each invalid sequence with U+FFFD.
std::string sanitize(std::string_view text);

// The Unicode White_Space property.
bool is_white_space(char32_t cp);

// Removes White_Space characters at both ends; invalid bytes are kept.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// Number of characters (an invalid sequence counts as one each time it is replaced).
std::size_t char_count(std::string_view text);

// The first `max_chars` characters of `text`, counted as char_count counts them.
std::string first_chars(std::string_view text, std::size_t max_chars);

// The C0 and C1 control characters: U+0000 to U+001F and U+007F to U+009F.
constexpr bool is_control(char32_t cp) {
  return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
}

}  // namespace vl_protocol::utf8
