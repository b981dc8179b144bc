// Wake-on-LAN pieces without I/O: the written form of MAC addresses, their
// tolerant reading, magic packets and the /24 broadcast list for a request.
// Used by the engine's Wake-on-LAN handler and the inventory. Pure; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vl_protocol::wol {

inline constexpr std::size_t kMacSize = 6;
// Six 0xFF bytes, then the address sixteen times.
inline constexpr std::size_t kMagicRepeats = 16;
inline constexpr std::size_t kMagicPacketSize = kMacSize + kMagicRepeats * kMacSize;

using Mac = std::array<std::uint8_t, kMacSize>;
using MagicPacket = std::array<std::uint8_t, kMagicPacketSize>;
// An IPv4 address in network order; array order is numeric order.
using Ipv4 = std::array<std::uint8_t, 4>;

// "00:1A:2B:3C:4D:5E": upper-case pairs joined by ":".
std::string format_mac(const Mac& mac);

// Accepts hyphens, colons and dots anywhere and white space around the text;
// none for anything but twelve hex digits, the all-zero address or a group address.
std::optional<Mac> parse_mac(std::string_view text);

MagicPacket magic_packet(const Mac& mac);

// The x.y.z.255 address of each private IPv4 address among `texts`, ascending,
// without duplicates; other or unreadable texts are skipped.
std::vector<Ipv4> broadcasts_24(std::span<const std::string> texts);

}  // namespace vl_protocol::wol
