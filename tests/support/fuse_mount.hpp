// A FUSE file system served by one of the test tools (fold_fs, hung_fs) in a process group of
// its own and mounted on a directory, for tests that need a file system of their own making.
// release() ends the server, which fails whatever still waits on the mount, and detaches the
// mount; the object's end does the same, so no mount outlives a failing test.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vl_test {

class AgentProcess;

class FuseMount {
 public:
  // Runs `server` with `args`, then the mount point `dir` (made when missing) and the options
  // to stay in the foreground and to unmount when it ends.
  FuseMount(const std::filesystem::path& server, const std::vector<std::string>& args,
            std::filesystem::path dir);
  ~FuseMount();
  FuseMount(const FuseMount&) = delete;
  FuseMount& operator=(const FuseMount&) = delete;

  // Why the mount is not there, for a test to skip with; empty once it is.
  const std::string& why() const { return why_; }
  const std::filesystem::path& dir() const { return dir_; }

  void release();

 private:
  // Read from the mount table, without touching the mount itself.
  bool listed() const;

  std::filesystem::path dir_;
  std::unique_ptr<AgentProcess> server_;
  std::string why_;
};

}  // namespace vl_test
