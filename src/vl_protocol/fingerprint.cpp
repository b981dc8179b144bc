#include "vl_protocol/fingerprint.hpp"

#include <openssl/sha.h>

#include <vector>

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

bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<Digest> parse_hex(std::string_view text) {
  std::string digits;
  for (char c : text)
    if (c != '\t' && c != ' ' && c != '-' && c != ':') digits.push_back(c);
  if (digits.size() != 64) return std::nullopt;
  Digest out{};
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = hex_value(digits[2 * i]);
    const int lo = hex_value(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

int b64_value(char c, bool url_safe) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url_safe ? '-' : '+')) return 62;
  if (c == (url_safe ? '_' : '/')) return 63;
  return -1;
}

// Unpadded base64; refuses a last character with non-zero unused bits.
std::optional<std::vector<std::uint8_t>> decode_unpadded(std::string_view text, bool url_safe) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<std::uint8_t> out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = b64_value(c, url_safe);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  if (acc != 0) return std::nullopt;
  return out;
}

std::optional<Digest> parse_base64(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  auto bytes = decode_unpadded(text, false);
  if (!bytes) bytes = decode_unpadded(text, true);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  Digest out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

}  // namespace

std::string format_fingerprint(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out.push_back(':');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0F]);
  }
  return out;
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
  for (auto label : kLabels) {
    if (starts_with_ascii_ci(text, label)) text = utf8::trim(text.substr(label.size()));
  }
  if (auto hex = parse_hex(text)) return hex;
  return parse_base64(text);
}

std::optional<Digest> parse_spki_pin(std::string_view text) {
  text = utf8::trim(text);
  for (auto prefix : kPinPrefixes) {
    if (!starts_with_ascii_ci(text, prefix)) continue;
    std::string_view rest = utf8::trim(text.substr(prefix.size()));
    while (!rest.empty() && rest.front() == '"') rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == '"') rest.remove_suffix(1);
    return parse_fingerprint(rest);
  }
  return std::nullopt;
}

}  // namespace vl_protocol::fingerprint
