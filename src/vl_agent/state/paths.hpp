// The agent's places on disk: the per-user data directory with the machine id, the
// candidate files beside the executable, and the per-user session lock.
// Any thread; the process environment is read through an injectable `Environment`.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vl_agent/runtime/environment.hpp"
#include "vl_protocol/result.hpp"
#include "vl_protocol/time.hpp"
#include "vl_protocol/uuid.hpp"

namespace vl_agent::paths {

// Read through the process-wide environment type.
using runtime::Environment;

// Name of the agent's folder inside the user's local data directory.
inline constexpr std::string_view kDataDirName = "halvenmoor";

// The data directory: "halvenmoor" in XDG_DATA_HOME when that is absolute, else in
// ~/.local/share, else in the temporary directory; created with mode 0700 (its missing
// parents with the usual modes). Our own directory that others may write to is made 0700.
// Refused, with a sentence saying why, when it is not a directory, belongs to another user
// (or is a link another user made), or is a link to one others may write to.
vl_protocol::Result<std::filesystem::path> checked_data_dir(const Environment& env = Environment::process());

// checked_data_dir, or when it is refused, a private directory made for this run (the
// refusal is logged and said on standard error) so that nothing planted in the refused one
// is ever read.
std::filesystem::path data_dir(const Environment& env = Environment::process());

// Reads `machine-id` in the data directory; when missing or blank, makes a new id of 12
// upper-case hexadecimal digits from `random_uuid` and writes it (failures ignored).
std::string machine_id(const std::filesystem::path& data_dir,
                       const std::function<vl_protocol::Uuid()>& random_uuid = vl_protocol::Uuid::random_v4);
std::string machine_id();

// The data directory resolved once, at start, and held open: the stores, the audit trail and
// the files guard keep to the directory the agent started with, whatever later becomes of the
// names that led to it (a link replaced by a file leads nowhere).
class HeldDir {
 public:
  // One name looked up on the way to the directory: the folder it is in, by identity.
  struct Step {
    dev_t dev = 0;
    ino_t ino = 0;
    std::string name;
  };

  // Resolves `dir`, which exists, following every link; the error is the system's text.
  static vl_protocol::Result<std::shared_ptr<const HeldDir>> hold(const std::filesystem::path& dir);

  // The directory at this one's path once this one is gone (removed while the agent runs, and
  // made again by its path), held and checked as the data directory is at start: no link on
  // the way, a directory of this user's, made private when others may write to it. The error
  // says why not.
  vl_protocol::Result<std::shared_ptr<const HeldDir>> hold_again() const;

  HeldDir(const HeldDir&) = delete;
  HeldDir& operator=(const HeldDir&) = delete;
  ~HeldDir();

  // The directory's path with no link left in it.
  const std::filesystem::path& path() const { return path_; }
  // The directory itself (O_PATH), for lookups relative to it.
  int fd() const { return fd_; }
  // Every name looked up to reach it from the root, through links and their targets, the
  // directory's own name last.
  const std::vector<Step>& way() const { return way_; }

 private:
  HeldDir() = default;
  std::filesystem::path path_;
  int fd_ = -1;
  std::vector<Step> way_;
};

// `name` in the executable's directory, then in that directory's parent.
std::vector<std::filesystem::path> bundle_files(std::string_view name,
                                                const Environment& env = Environment::process());

// ProgramData/Halven/Moor/session-{user}.lock, or nothing when ProgramData is unset.
std::optional<std::filesystem::path> session_lock(const Environment& env = Environment::process());

// Set: creates the lock file holding `now` as RFC 3339 UTC text with the offset +00:00.
// Cleared: removes it. Nothing without a lock path; every failure is ignored.
void set_session_lock(bool active, const Environment& env, vl_protocol::time::Timestamp now);
void set_session_lock(bool active);

}  // namespace vl_agent::paths
