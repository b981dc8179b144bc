/*
 * Fills an inventory message from what a SystemInfo reports, in two passes that do not depend on
 * each other. collect() builds a new message and sends it through sanitized() as its last step,
 * while add_health() overwrites two fields of a message the caller already has. A text the system
 * cannot give becomes an empty string; a missing battery stays unset. The overloads without a
 * system share one object, built on first use.
 */
#include "vl_agent/session/inventory.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include "vl_agent/platform/posix/system_info.hpp"
#include "vl_protocol/utf8.hpp"
#include "vl_protocol/wol.hpp"

namespace vl_agent::inventory {

namespace msg = vl_protocol::messages;

namespace {

constexpr std::uint64_t kBytesPerGb = 1'000'000'000;

const platform::SystemInfo& this_machine() {
  static const platform::posix::PosixSystemInfo system;
  return system;
}

std::string value_or_empty(std::optional<std::string> v) {
  return v ? std::move(*v) : std::string();
}

// An unsigned 8-bit decimal with an optional leading "+".
std::optional<std::uint8_t> parse_u8(std::string_view text) {
  // from_chars takes no plus sign, so one is removed first: "+87" gives 87, while "+" and "++87"
  // give none.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The end check refuses trailing text such as "87%", and 256 is refused here instead of wrapping
  // to 0 in the cast.
  if (ec != std::errc() || end != text.data() + text.size() || v > 255) return std::nullopt;
  return static_cast<std::uint8_t>(v);
}

}  // namespace

msg::Inventory collect(const platform::SystemInfo& system) {
  msg::Inventory inv;
  inv.os_name = value_or_empty(system.os_name());
  if (auto v = system.long_os_version())
    inv.os_version = std::move(*v);
  else
    inv.os_version = value_or_empty(system.os_version());
  inv.kernel = value_or_empty(system.kernel_version());
  // One entry per core: the first names the processor and the count gives the cores, so an empty
  // list means no name and 0 cores.
  const auto brands = system.cpu_brands();
  if (!brands.empty()) inv.cpu = std::string(vl_protocol::utf8::trim(brands.front()));
  inv.cores = static_cast<std::uint32_t>(brands.size());
  // Memory is counted in units of 2^20 bytes (8589934592 gives 8192), disks below in units of
  // 10^9.
  inv.ram_mb = system.total_memory_bytes() >> 20;

  auto disks = system.disks();
  // Small entries go before duplicates are dropped, so one of them cannot displace a larger entry
  // with the same mount.
  std::erase_if(disks, [](const platform::DiskSpace& d) { return d.total_bytes < kMinDiskBytes; });
  // Sorting brings equal mounts together, which the comparison with back() below relies on; being
  // stable, it lets the entry reported first win.
  std::stable_sort(
      disks.begin(), disks.end(),
      [](const platform::DiskSpace& a, const platform::DiskSpace& b) { return a.mount < b.mount; });
  for (const auto& d : disks) {
    if (!inv.disks.empty() && inv.disks.back().mount == d.mount) continue;
    inv.disks.push_back(msg::DiskInfo{d.mount, d.total_bytes / kBytesPerGb, d.available_bytes / kBytesPerGb});
  }

  inv.uptime_secs = system.uptime_secs();
  if (auto u = system.env_text("USERNAME"))
    inv.user = std::move(*u);
  else
    inv.user = value_or_empty(system.env_text("USER"));
  inv.local_ips = primary_ips(system);
  return std::move(inv).sanitized();
}

msg::Inventory collect() {
  return collect(this_machine());
}

void add_health(msg::Inventory& inventory, const platform::SystemInfo& system) {
  inventory.macs = unix_macs(system);
  inventory.battery_percent = unix_battery(system);
}

void add_health(msg::Inventory& inventory) {
  add_health(inventory, this_machine());
}

std::vector<std::string> unix_macs(const platform::SystemInfo& system) {
  std::vector<std::pair<std::string, std::string>> found;
  for (const auto& ni : system.net_interfaces()) {
    if (!ni.has_device || !ni.address) continue;
    const auto mac = vl_protocol::wol::parse_mac(*ni.address);
    if (!mac) continue;
    found.emplace_back(ni.name, vl_protocol::wol::format_mac(*mac));
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  for (auto& [name, mac] : found) out.push_back(std::move(mac));
  return out;
}

std::optional<std::uint8_t> unix_battery(const platform::SystemInfo& system) {
  for (const auto& capacity : system.battery_capacities()) {
    // A supply without a usable reading is passed over, so a later one can still supply the value.
    if (!capacity) continue;
    if (auto v = parse_u8(vl_protocol::utf8::trim(*capacity))) return v;
  }
  return std::nullopt;
}

std::vector<std::string> primary_ips(const platform::SystemInfo& system) {
  std::vector<std::string> out;
  if (auto v4 = system.route_ip(platform::AddressFamily::V4)) out.push_back(std::move(*v4));
  if (auto v6 = system.route_ip(platform::AddressFamily::V6)) out.push_back(std::move(*v6));
  return out;
}

}  // namespace vl_agent::inventory
