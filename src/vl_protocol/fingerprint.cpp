/*
 * Turns fingerprint text into 32-byte digests and digests back into text. Both parsers trim first;
 * parse_spki_pin demands a pin prefix and then hands the rest to parse_fingerprint, which strips
 * labels and tries hex before base64. Input in no known form gives nullopt.
 */
#include "vl_protocol/fingerprint.hpp"

#include <openssl/sha.h>

#include <vector>

#include "vl_protocol/ascii.hpp"
#include "vl_protocol/b64.hpp"
#include "vl_protocol/hex.hpp"
#include "vl_protocol/utf8.hpp"

namespace vl_protocol::fingerprint {

namespace {

constexpr std::string_view kLabels[] = {
    "sha256 fingerprint=",
    "sha-256 fingerprint=",
    "sha256 fingerprint:",
    "sha256=",
    "sha256:",
    "sha-256:",
    "sha256/",
};
constexpr std::string_view kPinPrefixes[] = {"spki:", "spki-sha256:", "pin-sha256="};

std::optional<Digest> parse_hex(std::string_view text) {
  std::string digits;
  // Only separators are dropped; another stray character stays and makes hex::decode refuse the
  // text.
  for (char c : text)
    if (c != '\t' && c != ' ' && c != '-' && c != ':') digits.push_back(c);
  Digest out{};
  if (!hex::decode(digits, out)) return std::nullopt;
  return out;
}

// Padding is optional, since it is cut before decoding. 32 bytes take 43 base64 characters, so
// this form cannot be mistaken for 64 hex digits.
std::optional<Digest> parse_base64(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  auto bytes = b64::decode_unpadded(text, b64::Alphabet::Standard);
  if (!bytes) bytes = b64::decode_unpadded(text, b64::Alphabet::UrlSafe);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  Digest out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

}  // namespace

std::string format_fingerprint(std::span<const std::uint8_t> bytes) {
  return hex::colon_pairs(bytes);
}

Digest sha256(std::span<const std::uint8_t> bytes) {
  Digest out{};
  SHA256(bytes.data(), bytes.size(), out.data());
  return out;
}

std::string cert_fingerprint(std::span<const std::uint8_t> der) {
  return format_fingerprint(sha256(der));
}

std::optional<Digest> parse_fingerprint(std::string_view text) {
  text = utf8::trim(text);
  // The loop goes on after a match, so stacked labels such as "SHA256 Fingerprint=sha256:" both
  // come off.
  for (auto label : kLabels) {
    if (ascii::starts_with_ignore_case(text, label)) text = utf8::trim(text.substr(label.size()));
  }
  if (auto hex = parse_hex(text)) return hex;
  return parse_base64(text);
}

std::optional<Digest> parse_spki_pin(std::string_view text) {
  text = utf8::trim(text);
  for (auto prefix : kPinPrefixes) {
    if (!ascii::starts_with_ignore_case(text, prefix)) continue;
    std::string_view rest = utf8::trim(text.substr(prefix.size()));
    while (!rest.empty() && rest.front() == '"') rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == '"') rest.remove_suffix(1);
    return parse_fingerprint(rest);
  }
  // A bare fingerprint without a pin prefix is refused.
  return std::nullopt;
}

}  // namespace vl_protocol::fingerprint
