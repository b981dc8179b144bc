// Text forms of certificate fingerprints and key pins (SHA-256 values) and
// their conversion to and from 32 bytes; every place that shows, stores or
// compares a fingerprint uses these forms. Pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vl_protocol::fingerprint {

using Digest = std::array<std::uint8_t, 32>;

// Each byte as two upper-case hex digits, joined by ":" (95 characters for 32 bytes).
std::string format_fingerprint(std::span<const std::uint8_t> bytes);

// SHA-256 of the bytes as given, in the canonical text form.
std::string cert_fingerprint(std::span<const std::uint8_t> der);

// SHA-256 of the bytes as given.
Digest sha256(std::span<const std::uint8_t> bytes);

// A certificate fingerprint: optional label ("sha256:", "SHA256 Fingerprint=", ...),
// then 64 hex digits with any blanks, tabs, "-" or ":" between, or base64 of 32 bytes.
std::optional<Digest> parse_fingerprint(std::string_view text);

// A key pin: "spki:", "spki-sha256:" or "pin-sha256=" before any fingerprint form,
// which may stand in double quotes.
std::optional<Digest> parse_spki_pin(std::string_view text);

}  // namespace vl_protocol::fingerprint
