/*
 * Turns loosely written MAC addresses into bytes, builds the Wake-on-LAN payload from them, and
 * derives /24 broadcast addresses from IPv4 texts. It sends nothing itself, and the packet and the
 * address list are computed independently.
 */
#include "vl_protocol/wol.hpp"

#include <algorithm>

#include "vl_protocol/hex.hpp"
#include "vl_protocol/utf8.hpp"

namespace vl_protocol::wol {

namespace {

// Strict dotted decimal: four octets of one to three digits, no leading zeros.
std::optional<Ipv4> parse_ipv4(std::string_view text) {
  Ipv4 out{};
  std::size_t pos = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    const std::size_t start = pos;
    unsigned value = 0;
    // Stops after three digits, so value stays at most 999 and cannot overflow; in "1234" the
    // leftover 4 then fails as a missing dot or as trailing text.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    const std::size_t digits = pos - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(value);
  }
  if (pos != text.size()) return std::nullopt;
  return out;
}

bool is_private(const Ipv4& a) {
  return a[0] == 10 || (a[0] == 172 && a[1] >= 16 && a[1] <= 31) || (a[0] == 192 && a[1] == 168);
}

}  // namespace

std::string format_mac(const Mac& mac) {
  return hex::colon_pairs(mac);
}

std::optional<Mac> parse_mac(std::string_view text) {
  std::string digits;
  for (char c : utf8::trim(text)) {
    if (c == '-' || c == '.' || c == ':') continue;
    if (hex::digit_value(c) < 0 || digits.size() == 2 * kMacSize) return std::nullopt;
    digits.push_back(c);
  }
  Mac mac{};
  if (!hex::decode(digits, mac)) return std::nullopt;
  const bool all_zero = std::all_of(mac.begin(), mac.end(), [](std::uint8_t b) { return b == 0; });
  // The lowest bit of the first byte marks a group address: 01 is refused, 02 passes.
  const bool group = (mac[0] & 0x01) != 0;
  if (all_zero || group) return std::nullopt;
  return mac;
}

MagicPacket magic_packet(const Mac& mac) {
  MagicPacket packet{};
  std::fill_n(packet.begin(), kMacSize, 0xFF);
  // Copy k starts at 6 * (k + 1), past the 0xFF header: the first at byte 6, the last at byte 96,
  // ending at 102.
  for (std::size_t k = 0; k < kMagicRepeats; ++k)
    std::copy(mac.begin(), mac.end(), packet.begin() + kMacSize * (k + 1));
  return packet;
}

std::vector<Ipv4> broadcasts_24(std::span<const std::string> texts) {
  std::vector<Ipv4> out;
  for (const std::string& text : texts) {
    auto addr = parse_ipv4(utf8::trim(text));
    if (!addr || !is_private(*addr)) continue;
    (*addr)[3] = 255;
    out.push_back(*addr);
  }
  // unique drops only neighbouring equals, so the sort must come first: hosts 5 and 9 of one /24
  // both became 255 and leave one entry.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace vl_protocol::wol
