// The system-information backend for Linux: /proc, /sys, /etc/os-release and statvfs,
// each under a root that tests replace with a fixture tree. Blocking; any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "vl_agent/platform/system_info.hpp"
#include "vl_agent/runtime/environment.hpp"

namespace vl_agent::platform::posix {

struct Roots {
  std::filesystem::path proc = "/proc";
  std::filesystem::path sys = "/sys";
  std::filesystem::path os_release = "/etc/os-release";
};

// Total and available bytes of the file system mounted at a path; none when it cannot be asked.
using StatFs = std::function<std::optional<DiskSpace>(const std::string& mount)>;
std::optional<DiskSpace> statvfs_space(const std::string& mount);

// The primary address of a family: the local address of a UDP socket "connected" to a
// documentation address (connecting sends nothing); none for a wildcard or loopback result.
std::optional<std::string> route_ip(AddressFamily family);

class PosixSystemInfo final : public SystemInfo {
 public:
  explicit PosixSystemInfo(
      Roots roots = {}, StatFs statfs = statvfs_space,
      std::function<std::optional<std::string>(AddressFamily)> route = ::vl_agent::platform::posix::route_ip,
      runtime::Environment env = runtime::Environment::process());

  std::optional<std::string> os_name() const override;
  std::optional<std::string> long_os_version() const override;
  std::optional<std::string> os_version() const override;
  std::optional<std::string> kernel_version() const override;
  std::uint64_t uptime_secs() const override;
  std::uint64_t total_memory_bytes() const override;
  std::vector<std::string> cpu_brands() const override;
  std::vector<DiskSpace> disks() const override;
  std::optional<std::string> route_ip(AddressFamily family) const override;
  std::vector<NetInterface> net_interfaces() const override;
  std::vector<std::optional<std::string>> battery_capacities() const override;
  std::optional<std::string> env_text(const std::string& name) const override;

 private:
  std::optional<std::string> os_release_value(std::string_view key) const;

  Roots roots_;
  StatFs statfs_;
  std::function<std::optional<std::string>(AddressFamily)> route_;
  runtime::Environment env_;
};

}  // namespace vl_agent::platform::posix
