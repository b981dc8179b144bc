// 128-bit identifiers (session and request ids): read from any of the four
// common text forms, always written as 36 lower-case characters. Any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vl_protocol {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // 32 hex digits; the hyphenated 36-character form; that form in braces;
  // that form after "urn:uuid:" (prefix in either case). Digits in either case.
  static std::optional<Uuid> parse(std::string_view text);
  // A random version-4 identifier from the system's random source.
  static Uuid random_v4();

  void append_to(std::string& out) const;
  std::string to_string() const;
  auto operator<=>(const Uuid&) const = default;
};

}  // namespace vl_protocol
