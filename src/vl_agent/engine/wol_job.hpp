// The Wake-on-LAN job: magic packets for each MAC to the limited broadcast address and to
// each given broadcast address, two rounds. Blocking; runs on the worker.
#pragma once

#include <span>
#include <string>

#include "vl_agent/platform/datagram.hpp"
#include "vl_protocol/wol.hpp"

namespace vl_agent::net {

// The port Wake-on-LAN listeners use ("discard").
inline constexpr std::uint16_t kWakeOnLanPort = 9;
// Rounds sent back to back: one lost datagram should not leave a machine asleep.
inline constexpr int kWakeOnLanRounds = 2;

// `broadcasts` are dotted IPv4 texts; 255.255.255.255 is always sent to first.
void send_magic_packets(platform::DatagramSender& sender, std::span<const vl_protocol::wol::Mac> macs,
                        std::span<const std::string> broadcasts);

}  // namespace vl_agent::net
