// The machine description the agent reports at registration and in inventory
// updates, with its disk and device-health records, and the cleaning step that
// bounds it before it is published. Plain values and pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vl_protocol/fields.hpp"
#include "vl_protocol/json.hpp"
#include "vl_protocol/result.hpp"

namespace vl_protocol::messages {

struct DiskInfo {
  std::string mount;
  std::uint64_t total_gb = 0;  // units of 10^9 bytes, rounded down
  std::uint64_t free_gb = 0;

  void serialize(std::string& out) const;
  static Result<DiskInfo> deserialize(const json::Value& v);
  bool operator==(const DiskInfo&) const = default;
};

// Antivirus state; only agents on other platforms fill it.
struct DefenderStatus {
  bool enabled = false;
  bool realtime = false;
  std::optional<std::uint32_t> signatures_age_days;

  void serialize(std::string& out) const;
  static Result<DefenderStatus> deserialize(const json::Value& v);
  bool operator==(const DefenderStatus&) const = default;
};

struct Inventory {
  // Bounds applied by sanitized(); texts count characters, not bytes.
  static constexpr std::size_t kMaxOsText = 64;  // osName, osVersion, kernel
  static constexpr std::size_t kMaxCpu = 128;    // processor brand strings run long
  static constexpr std::size_t kMaxUser = 64;
  static constexpr std::size_t kMaxDisks = 16;  // enough for a workstation, bounded for the hub
  static constexpr std::size_t kMaxMount = 64;
  static constexpr std::size_t kMaxLocalIps = 8;
  static constexpr std::size_t kMaxIpText = 45;  // longest textual IPv6 address
  static constexpr std::size_t kMaxMacs = 8;
  static constexpr std::size_t kMaxHardwareText = 64;  // manufacturer, model, serial
  static constexpr std::size_t kMaxUpdateInstall = 32;
  static constexpr std::uint8_t kMaxBatteryPercent = 100;

  std::string os_name;
  std::string os_version;
  std::string kernel;
  std::string cpu;
  std::uint32_t cores = 0;
  std::uint64_t ram_mb = 0;  // MiB
  std::vector<DiskInfo> disks;
  std::uint64_t uptime_secs = 0;
  std::string user;
  std::vector<std::string> local_ips;
  std::vector<std::string> macs;  // after sanitizing: "AA:BB:CC:DD:EE:FF"
  // Health fields; this platform fills only macs and battery_percent.
  std::optional<bool> pending_reboot;
  std::optional<DefenderStatus> defender;
  std::optional<bool> firewall_on;
  std::optional<std::string> bitlocker_system;  // after sanitizing: on, off, suspended or unknown
  std::optional<std::string> last_update_install;
  std::optional<std::uint8_t> battery_percent;
  std::optional<std::string> manufacturer;
  std::optional<std::string> model;
  std::optional<std::string> serial;

  // Clips texts (control characters removed), bounds lists, normalises MAC
  // addresses and the BitLocker state and clamps the battery charge.
  // Applying it to its own result changes nothing.
  Inventory sanitized() const&;
  Inventory sanitized() &&;

  void serialize(std::string& out) const;
  static Result<Inventory> deserialize(const json::Value& v);
  bool operator==(const Inventory&) const = default;
};

}  // namespace vl_protocol::messages

namespace vl_protocol::fields {
template <>
struct Record<messages::DiskInfo> {
  using D = messages::DiskInfo;
  static constexpr std::string_view name = "DiskInfo";
  static constexpr auto fields =
      std::make_tuple(req("mount", &D::mount), req("totalGb", &D::total_gb), req("freeGb", &D::free_gb));
};

template <>
struct Record<messages::DefenderStatus> {
  using D = messages::DefenderStatus;
  static constexpr std::string_view name = "DefenderStatus";
  static constexpr auto fields =
      std::make_tuple(def("enabled", &D::enabled), def("realtime", &D::realtime),
                      opt("signaturesAgeDays", &D::signatures_age_days, Write::OmitNone));
};

template <>
struct Record<messages::Inventory> {
  using I = messages::Inventory;
  static constexpr std::string_view name = "Inventory";
  static constexpr auto fields = std::make_tuple(
      req("osName", &I::os_name), req("osVersion", &I::os_version), req("kernel", &I::kernel),
      req("cpu", &I::cpu), req("cores", &I::cores), req("ramMb", &I::ram_mb), req("disks", &I::disks),
      req("uptimeSecs", &I::uptime_secs), req("user", &I::user), req("localIps", &I::local_ips),
      def("macs", &I::macs, Write::OmitEmpty), opt("pendingReboot", &I::pending_reboot, Write::OmitNone),
      opt("defender", &I::defender, Write::OmitNone), opt("firewallOn", &I::firewall_on, Write::OmitNone),
      opt("bitlockerSystem", &I::bitlocker_system, Write::OmitNone),
      opt("lastUpdateInstall", &I::last_update_install, Write::OmitNone),
      opt("batteryPercent", &I::battery_percent, Write::OmitNone),
      opt("manufacturer", &I::manufacturer, Write::OmitNone), opt("model", &I::model, Write::OmitNone),
      opt("serial", &I::serial, Write::OmitNone));
};
}  // namespace vl_protocol::fields
