// The machine inventory reported to the hub: operating system, processor, memory, disks,
// uptime, user, addresses, and (as health data) network adapters and battery. Filled from
// a SystemInfo; the overloads without one use this machine's. Blocking: called from the
// inventory publisher's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vl_agent/platform/system_info.hpp"
#include "vl_protocol/messages/inventory.hpp"

namespace vl_agent::inventory {

// Disks smaller than this are left out (boot and firmware partitions).
inline constexpr std::uint64_t kMinDiskBytes = 1'000'000'000;

// Everything but the health fields, clipped.
vl_protocol::messages::Inventory collect(const platform::SystemInfo& system);
vl_protocol::messages::Inventory collect();

// Replaces macs and batteryPercent; the caller clips the result again.
void add_health(vl_protocol::messages::Inventory& inventory, const platform::SystemInfo& system);
void add_health(vl_protocol::messages::Inventory& inventory);

// MAC addresses of device-backed interfaces, ordered by interface name then address.
std::vector<std::string> unix_macs(const platform::SystemInfo& system);
// The charge of the first BAT* supply whose capacity reads as 0 to 255.
std::optional<std::uint8_t> unix_battery(const platform::SystemInfo& system);
// The primary IPv4 address, then the primary IPv6 address, when found.
std::vector<std::string> primary_ips(const platform::SystemInfo& system);

}  // namespace vl_agent::inventory
