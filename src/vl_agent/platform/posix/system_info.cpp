#include "vl_agent/platform/posix/system_info.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "vl_protocol/utf8.hpp"

namespace vl_agent::platform::posix {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string trimmed(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// os-release values may be quoted; backslash escapes the next character.
std::string unquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    std::string out;
    for (std::size_t i = 1; i + 1 < v.size(); ++i) {
      if (v[i] == '\\' && i + 2 < v.size()) ++i;
      out.push_back(v[i]);
    }
    return out;
  }
  return std::string(v);
}

// /proc/mounts escapes blanks and a few other characters as \ooo.
std::string unescape_mount(std::string_view s) {
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && octal(s[i + 1]) && octal(s[i + 2]) && octal(s[i + 3])) {
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

// File systems that hold no user data of their own.
bool pseudo_fs(std::string_view type) {
  static const std::set<std::string_view> kinds = {
      "proc",     "sysfs", "devtmpfs",    "devpts",     "tmpfs",     "securityfs", "cgroup",   "cgroup2",
      "pstore",   "bpf",   "autofs",      "mqueue",     "hugetlbfs", "debugfs",    "tracefs",  "fusectl",
      "configfs", "ramfs", "binfmt_misc", "rpc_pipefs", "nsfs",      "overlay",    "squashfs", "efivarfs"};
  return kinds.contains(type);
}

}  // namespace

std::optional<DiskSpace> statvfs_space(const std::string& mount) {
  struct statvfs st {};
  if (::statvfs(mount.c_str(), &st) != 0) return std::nullopt;
  const auto frsize = static_cast<std::uint64_t>(st.f_frsize);
  return DiskSpace{mount, static_cast<std::uint64_t>(st.f_blocks) * frsize,
                   static_cast<std::uint64_t>(st.f_bavail) * frsize};
}

std::optional<std::string> route_ip(AddressFamily family) {
  const bool v6 = family == AddressFamily::V6;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  sockaddr_storage target{};
  socklen_t len = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&target);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(9);
    ::inet_pton(AF_INET6, "2001:db8::1", &a->sin6_addr);
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&target);
    a->sin_family = AF_INET;
    a->sin_port = htons(9);
    ::inet_pton(AF_INET, "192.0.2.1", &a->sin_addr);
    len = sizeof(sockaddr_in);
  }
  // A UDP connect only picks the route and the local address; no packet leaves.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&target), len) == 0) {
    sockaddr_storage local{};
    socklen_t local_len = sizeof(local);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) == 0) {
      std::array<char, INET6_ADDRSTRLEN> text{};
      if (v6) {
        const auto* a = reinterpret_cast<sockaddr_in6*>(&local);
        if (!IN6_IS_ADDR_UNSPECIFIED(&a->sin6_addr) && !IN6_IS_ADDR_LOOPBACK(&a->sin6_addr) &&
            ::inet_ntop(AF_INET6, &a->sin6_addr, text.data(), text.size()))
          out = text.data();
      } else {
        const auto* a = reinterpret_cast<sockaddr_in*>(&local);
        const std::uint32_t host = ntohl(a->sin_addr.s_addr);
        if (host != 0 && (host >> 24) != 127 && ::inet_ntop(AF_INET, &a->sin_addr, text.data(), text.size()))
          out = text.data();
      }
    }
  }
  ::close(fd);
  return out;
}

PosixSystemInfo::PosixSystemInfo(Roots roots, StatFs statfs,
                                 std::function<std::optional<std::string>(AddressFamily)> route,
                                 runtime::Environment env)
    : roots_(std::move(roots)), statfs_(std::move(statfs)), route_(std::move(route)), env_(std::move(env)) {}

std::optional<std::string> PosixSystemInfo::os_release_value(std::string_view key) const {
  const auto text = read_text(roots_.os_release);
  if (!text) return std::nullopt;
  for (const auto& line : lines_of(*text)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos || std::string_view(line).substr(0, eq) != key) continue;
    auto v = unquote(trimmed(std::string_view(line).substr(eq + 1)));
    if (v.empty()) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

std::optional<std::string> PosixSystemInfo::os_name() const {
  return os_release_value("NAME");
}
std::optional<std::string> PosixSystemInfo::long_os_version() const {
  return os_release_value("PRETTY_NAME");
}
std::optional<std::string> PosixSystemInfo::os_version() const {
  return os_release_value("VERSION_ID");
}
std::optional<std::string> PosixSystemInfo::kernel_version() const {
  auto t = read_text(roots_.proc / "sys" / "kernel" / "osrelease");
  if (!t) return std::nullopt;
  auto v = trimmed(*t);
  if (v.empty()) return std::nullopt;
  return v;
}

std::uint64_t PosixSystemInfo::uptime_secs() const {
  const auto t = read_text(roots_.proc / "uptime");
  if (!t) return 0;
  std::uint64_t secs = 0;
  std::from_chars(t->data(), t->data() + t->size(), secs);
  return secs;
}

std::uint64_t PosixSystemInfo::total_memory_bytes() const {
  const auto t = read_text(roots_.proc / "meminfo");
  if (!t) return 0;
  for (const auto& line : lines_of(*t)) {
    if (line.rfind("MemTotal:", 0) != 0) continue;
    const std::string v = trimmed(std::string_view(line).substr(9));
    std::uint64_t kib = 0;
    std::from_chars(v.data(), v.data() + v.size(), kib);
    return kib * 1024;
  }
  return 0;
}

std::vector<std::string> PosixSystemInfo::cpu_brands() const {
  std::vector<std::string> out;
  const auto t = read_text(roots_.proc / "cpuinfo");
  if (!t) return out;
  bool in_processor = false;
  std::string brand;
  auto flush = [&] {
    if (in_processor) out.push_back(brand);
    in_processor = false;
    brand.clear();
  };
  for (const auto& line : lines_of(*t)) {
    const auto colon = line.find(':');
    const std::string key =
        trimmed(std::string_view(line).substr(0, colon == std::string::npos ? line.size() : colon));
    const std::string value =
        colon == std::string::npos ? "" : trimmed(std::string_view(line).substr(colon + 1));
    if (key == "processor") {
      flush();
      in_processor = true;
    } else if (key == "model name" && in_processor) {
      brand = value;
    }
  }
  flush();
  return out;
}

std::vector<DiskSpace> PosixSystemInfo::disks() const {
  std::vector<DiskSpace> out;
  const auto t = read_text(roots_.proc / "mounts");
  if (!t) return out;
  for (const auto& line : lines_of(*t)) {
    std::istringstream fields(line);
    std::string device, mount, type;
    if (!(fields >> device >> mount >> type)) continue;
    if (pseudo_fs(type) || device.empty() || device.front() != '/') continue;
    if (auto space = statfs_(unescape_mount(mount))) {
      space->mount = unescape_mount(mount);
      out.push_back(*space);
    }
  }
  return out;
}

std::optional<std::string> PosixSystemInfo::route_ip(AddressFamily family) const {
  return route_ ? route_(family) : std::nullopt;
}

std::vector<NetInterface> PosixSystemInfo::net_interfaces() const {
  std::vector<NetInterface> out;
  std::error_code ec;
  const fs::path dir = roots_.sys / "class" / "net";
  fs::directory_iterator it(dir, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    NetInterface ni;
    ni.name = vl_protocol::utf8::sanitize(it->path().filename().string());
    std::error_code dev_ec;
    ni.has_device = fs::exists(it->path() / "device", dev_ec);
    ni.address = read_text(it->path() / "address");
    out.push_back(std::move(ni));
  }
  return out;
}

std::vector<std::optional<std::string>> PosixSystemInfo::battery_capacities() const {
  std::vector<std::optional<std::string>> out;
  std::error_code ec;
  fs::directory_iterator it(roots_.sys / "class" / "power_supply", ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    if (it->path().filename().string().rfind("BAT", 0) != 0) continue;
    out.push_back(read_text(it->path() / "capacity"));
  }
  return out;
}

std::optional<std::string> PosixSystemInfo::env_text(const std::string& name) const {
  return env_.text_var(name);
}

}  // namespace vl_agent::platform::posix
