// What the inventory asks of the operating system: name and versions, processors,
// memory, disks, uptime, the primary addresses, network adapters and battery. Neutral
// structs; the posix backend reads /proc, /sys, /etc/os-release and statvfs under roots
// that tests point at fixture trees. Blocking; call from a worker thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vl_agent::platform {

struct DiskSpace {
  std::string mount;
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;  // to an unprivileged user
};

enum class AddressFamily : std::uint8_t { V4, V6 };

// A network interface as /sys/class/net shows it.
struct NetInterface {
  std::string name;
  bool has_device = false;             // backed by a device (not loopback or a bridge)
  std::optional<std::string> address;  // the "address" file's text, when readable
};

class SystemInfo {
 public:
  virtual ~SystemInfo() = default;
  virtual std::optional<std::string> os_name() const = 0;
  virtual std::optional<std::string> long_os_version() const = 0;
  virtual std::optional<std::string> os_version() const = 0;
  virtual std::optional<std::string> kernel_version() const = 0;
  virtual std::uint64_t uptime_secs() const = 0;
  virtual std::uint64_t total_memory_bytes() const = 0;
  // One brand text per logical processor.
  virtual std::vector<std::string> cpu_brands() const = 0;
  virtual std::vector<DiskSpace> disks() const = 0;
  // This machine's primary address of a family, as text; none without a route.
  virtual std::optional<std::string> route_ip(AddressFamily family) const = 0;
  // None when the interface list cannot be read.
  virtual std::vector<NetInterface> net_interfaces() const = 0;
  // Capacity texts of the power supplies whose name starts with "BAT", in directory order.
  virtual std::vector<std::optional<std::string>> battery_capacities() const = 0;
  // An environment variable's value when set to valid text.
  virtual std::optional<std::string> env_text(const std::string& name) const = 0;
};

}  // namespace vl_agent::platform
