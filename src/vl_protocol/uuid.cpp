/*
 * Reads 128-bit identifiers from text, draws random ones and writes them out. Parsing picks the
 * layout by length alone, strips braces or prefix, and leaves the digits to one shared loop.
 * Writing yields the hyphenated form, which parsing accepts again.
 */
#include "vl_protocol/uuid.hpp"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

#include "vl_protocol/ascii.hpp"
#include "vl_protocol/hex.hpp"

namespace vl_protocol {

namespace {

// Callers pass exactly 32 characters, or 36 when hyphenated; the length is not checked here, and
// more digits would index past the 16 bytes.
std::optional<Uuid> parse_digits(std::string_view text, bool hyphenated) {
  Uuid u;
  std::size_t digit = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int v = hex::digit_value(text[i]);
    if (v < 0) return std::nullopt;
    // The even digit is the high half: "a5" gives 0xA0, then 0xA5.
    u.bytes[digit / 2] = static_cast<std::uint8_t>(u.bytes[digit / 2] | (digit % 2 == 0 ? v << 4 : v));
    ++digit;
  }
  return u;
}

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
  switch (text.size()) {
    case 32:
      return parse_digits(text, false);
    case 36:
      return parse_digits(text, true);
    case 38:
      if (text.front() != '{' || text.back() != '}') return std::nullopt;
      return parse_digits(text.substr(1, 36), true);
    case 45:
      if (!ascii::equals_ignore_case(text.substr(0, 9), "urn:uuid:")) return std::nullopt;
      return parse_digits(text.substr(9), true);
    default:
      return std::nullopt;
  }
}

Uuid Uuid::random_v4() {
  Uuid u;
  if (RAND_bytes(u.bytes.data(), static_cast<int>(u.bytes.size())) != 1) {
    // Without a random source no identifier or key can be trusted.
    std::fputs("vl_protocol: system random source failed\n", stderr);
    std::abort();
  }
  // Version 4 and the binary 10 variant: 0xFF becomes 0x4F here and 0xBF below; the other 122 bits
  // stay random.
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40);
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);
  return u;
}

void Uuid::append_to(std::string& out) const {
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0xF]);
  }
}

std::string Uuid::to_string() const {
  std::string out;
  out.reserve(36);
  append_to(out);
  return out;
}

}  // namespace vl_protocol
