/*
 * Starts a server process that mounts a file system on a directory, then polls the mount table
 * until the mount appears or the wait runs out. When the mount fails, the reason is left in why_
 * for the caller to read. Releasing drops the process first and then detaches the mount if it is
 * still listed, so a second release is harmless.
 */
#include "support/fuse_mount.hpp"

#include <sys/mount.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "support/agent_process.hpp"

namespace vl_test {

namespace {

// Far more than a mount takes on a loaded machine.
constexpr auto kMountWait = std::chrono::seconds(10);

}  // namespace

FuseMount::FuseMount(const std::filesystem::path& server, const std::vector<std::string>& args,
                     std::filesystem::path dir)
    : dir_(std::move(dir)) {
  if (!std::filesystem::exists("/dev/fuse")) {
    why_ = "no /dev/fuse here";
    return;
  }
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  std::vector<std::string> all = args;
  all.insert(all.end(), {dir_.string(), "-f", "-o", "auto_unmount"});
  server_ = std::make_unique<AgentProcess>(server, all, std::map<std::string, std::string>{});
  const auto until = std::chrono::steady_clock::now() + kMountWait;
  while (server_->started() && !listed() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!server_->started() || !listed())
    why_ = "mounting a FUSE file system is not permitted here: " + server_->error_output();
}

FuseMount::~FuseMount() {
  release();
}

void FuseMount::release() {
  server_.reset();
  // MNT_DETACH takes the mount out of the tree even while it is in use, where a plain unmount
  // would fail as busy.
  if (listed()) ::umount2(dir_.c_str(), MNT_DETACH);
}

bool FuseMount::listed() const {
  std::ifstream table("/proc/self/mountinfo");
  std::string line;
  while (std::getline(table, line))
    if (line.find(" " + dir_.string() + " ") != std::string::npos) return true;
  return false;
}

}  // namespace vl_test
