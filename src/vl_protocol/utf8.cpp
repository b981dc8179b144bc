/*
 * Decodes, checks, repairs and trims UTF-8 text held as bytes. decode is the core: it reads one
 * character from the front or reports none. Functions that walk the text either stop at a bad
 * sequence or step over it with invalid_prefix_length, which is at least one for non-empty text,
 * so their loops always advance. The trim functions return views into the caller's bytes, usable
 * only while those bytes live.
 */
#include "vl_protocol/utf8.hpp"

namespace vl_protocol::utf8 {

namespace {

// Plain char may be signed, and bytes above 0x7F would then compare as negative numbers.
unsigned char byte_at(std::string_view s, std::size_t i) {
  return static_cast<unsigned char>(s[i]);
}

bool is_continuation(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

// Valid range of the second byte for a given lead byte (Unicode Table 3-7).
bool second_byte_ok(unsigned char lead, unsigned char b) {
  // The narrower ranges shut out overlong forms (E0, F0), surrogates (ED) and values above
  // U+10FFFF (F4).
  switch (lead) {
    case 0xE0:
      return b >= 0xA0 && b <= 0xBF;
    case 0xED:
      return b >= 0x80 && b <= 0x9F;
    case 0xF0:
      return b >= 0x90 && b <= 0xBF;
    case 0xF4:
      return b >= 0x80 && b <= 0x8F;
    default:
      return is_continuation(b);
  }
}

std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  // No character starts with this byte: it is a continuation byte, C0 or C1, which could only
  // begin overlong forms, or F5 and above.
  return 0;
}

}  // namespace

std::optional<Decoded> decode(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const unsigned char lead = byte_at(text, 0);
  const std::size_t len = sequence_length(lead);
  if (len == 0 || text.size() < len) return std::nullopt;
  if (len == 1) return Decoded{lead, 1};
  if (!second_byte_ok(lead, byte_at(text, 1))) return std::nullopt;
  for (std::size_t i = 2; i < len; ++i)
    if (!is_continuation(byte_at(text, i))) return std::nullopt;
  // The shift leaves just the lead's payload bits, 0x0F for three bytes. E2 82 AC starts with 2,
  // grows to 0x82 and ends as U+20AC.
  char32_t cp = lead & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (byte_at(text, i) & 0x3F);
  return Decoded{cp, len};
}

// For text that decode has refused: measures the part that could still have begun a character. E2
// 82 followed by "A" gives 2, so the "A" survives; E0 80 gives 1, as 80 cannot follow E0.
std::size_t invalid_prefix_length(std::string_view text) {
  if (text.empty()) return 0;
  const unsigned char lead = byte_at(text, 0);
  const std::size_t len = sequence_length(lead);
  if (len <= 1) return 1;
  std::size_t i = 1;
  if (i < text.size() && second_byte_ok(lead, byte_at(text, i))) {
    ++i;
    while (i < len && i < text.size() && is_continuation(byte_at(text, i))) ++i;
  }
  return i;
}

bool is_valid(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (byte_at(text, i) < 0x80) {
      ++i;
      continue;
    }
    auto d = decode(text.substr(i));
    if (!d) return false;
    i += d->length;
  }
  return true;
}

// cp is not checked and must be a Unicode scalar value; a surrogate would be written as bytes that
// decode refuses.
void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string sanitize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (byte_at(text, i) < 0x80) {
      out.push_back(text[i++]);
      continue;
    }
    if (auto d = decode(text.substr(i))) {
      out.append(text.substr(i, d->length));
      i += d->length;
    } else {
      // One replacement stands for the whole bad run measured below, not for each byte of it.
      append(out, kReplacement);
      i += invalid_prefix_length(text.substr(i));
    }
  }
  return out;
}

bool is_white_space(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // U+200B, the zero-width space, lies just past this range and does not count as white space.
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim_start(std::string_view text) {
  while (!text.empty()) {
    auto d = decode(text);
    if (!d || !is_white_space(d->code_point)) break;
    text.remove_prefix(d->length);
  }
  return text;
}

std::string_view trim_end(std::string_view text) {
  while (!text.empty()) {
    // Step back over at most three continuation bytes to the start of the last character.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && is_continuation(byte_at(text, start))) --start;
    auto d = decode(text.substr(start));
    // The character must end exactly where the text ends. For a blank followed by a stray 0x80,
    // decode yields the blank with length 1 of 2 bytes, so trimming stops and keeps both.
    if (!d || start + d->length != text.size() || !is_white_space(d->code_point)) break;
    text.remove_suffix(d->length);
  }
  return text;
}

std::string_view trim(std::string_view text) {
  return trim_end(trim_start(text));
}

// Steps as sanitize does, so a bad run counts as one character.
std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (auto d = decode(text.substr(i)))
      i += d->length;
    else
      i += invalid_prefix_length(text.substr(i));
    ++count;
  }
  return count;
}

// Cuts only between steps, so a valid character is never split. Bad runs count as one each and are
// copied unrepaired.
std::string first_chars(std::string_view text, std::size_t max_chars) {
  std::size_t end = 0;
  for (std::size_t taken = 0; end < text.size() && taken < max_chars; ++taken) {
    const auto d = decode(text.substr(end));
    end += d ? d->length : invalid_prefix_length(text.substr(end));
  }
  return std::string(text.substr(0, end));
}

}  // namespace vl_protocol::utf8
