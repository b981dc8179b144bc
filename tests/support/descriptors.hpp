// What a process holds open, for the tests of what started processes inherit: a descriptor
// any child would inherit, the descriptors a listing names, the descriptors of a process that
// are not closed on exec, and this process's connections to a port.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vl_test {

// A connected pair of sockets without close-on-exec, as Asio leaves the connection to the hub:
// a child that inherits one could write into it.
class InheritableSockets {
 public:
  InheritableSockets() {
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_) != 0) fds_[0] = fds_[1] = -1;
  }
  ~InheritableSockets() {
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  InheritableSockets(const InheritableSockets&) = delete;
  InheritableSockets& operator=(const InheritableSockets&) = delete;

  bool ok() const { return fds_[0] >= 0; }

 private:
  int fds_[2] = {-1, -1};
};

// The descriptors named by `ls -l` of a /proc/<pid>/fd folder, each with what it refers to.
inline std::map<int, std::string> listed_descriptors(std::string_view listing) {
  std::map<int, std::string> out;
  std::istringstream lines{std::string(listing)};
  std::string line;
  while (std::getline(lines, line)) {
    const auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    const auto space = line.rfind(' ', arrow - 1);
    if (space == std::string::npos) continue;
    out[std::stoi(line.substr(space + 1, arrow - space - 1))] = line.substr(arrow + 4);
  }
  return out;
}

// The descriptors of process `pid` past its standard streams that a program it executes
// would keep, each with what it refers to: their flags in /proc lack O_CLOEXEC. A descriptor
// closed while it is looked at is left out.
inline std::map<int, std::string> inherited_on_exec(pid_t pid) {
  std::map<int, std::string> out;
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(proc / "fdinfo", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const int fd = std::stoi(it->path().filename().string());
    if (fd <= STDERR_FILENO) continue;
    std::ifstream info(it->path());
    std::string line;
    while (std::getline(info, line) && line.rfind("flags:", 0) != 0) {
    }
    if (line.rfind("flags:", 0) != 0) continue;
    // Octal, as the kernel writes it.
    if ((std::stoul(line.substr(6), nullptr, 8) & O_CLOEXEC) != 0) continue;
    std::error_code gone;
    const auto target = std::filesystem::read_symlink(proc / "fd" / std::to_string(fd), gone);
    if (!gone) out[fd] = target.string();
  }
  return out;
}

// The descriptors of this process whose other end is `port` on IPv4.
inline std::vector<int> connected_to(std::uint16_t port) {
  std::vector<int> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const int fd = std::stoi(it->path().filename().string());
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0 || peer.ss_family != AF_INET)
      continue;
    if (ntohs(reinterpret_cast<const sockaddr_in&>(peer).sin_port) == port) out.push_back(fd);
  }
  return out;
}

// "fd -> target" lines of `descriptors`, for a failure message.
inline std::string describe(const std::map<int, std::string>& descriptors) {
  std::string out;
  for (const auto& [fd, target] : descriptors) out += std::to_string(fd) + " -> " + target + "\n";
  return out;
}

}  // namespace vl_test
