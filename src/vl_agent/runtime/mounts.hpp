// Which file system a path or an open file lies on, found without touching anything that may
// hang (a dead network mount holds whoever asks it): the kernel's mount table and the mount
// of each open descriptor say it. Work that may be given up walks its path with walk(), so
// that its watch knows which file system it waits on before each step. Any thread.
#pragma once

#include <sys/types.h>

#include <compare>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vl_agent::runtime {

// One file system: its device (mountinfo's major:minor, st_dev), and on a mount that carries
// several shares (gvfs) the share, the first name below the mount point. A file system
// mounted anew at the same place is another one; a bind mount of one is the same.
struct FileSystemId {
  dev_t dev = 0;
  std::string share;

  bool known() const { return dev != 0 || !share.empty(); }
  // "major:minor", then "/share" when there is one: for logs.
  std::string text() const;
  auto operator<=>(const FileSystemId&) const = default;
};

// Whether a mount of this type carries several shares, one per name below its mount point,
// each served by a server of its own: GNOME's gvfs.
bool carries_shares(std::string_view fstype);

// One line of /proc/self/mountinfo.
struct MountEntry {
  int id = 0;
  int parent = 0;
  dev_t dev = 0;
  std::filesystem::path point;
  std::string fstype;
};

// The lines of `mountinfo` (its text) that parse; octal escapes are undone.
std::vector<MountEntry> parse_mountinfo(std::string_view mountinfo);

// The file systems that lookups in one folder land on other than the folder's own: its
// entries that are mount points, or, at the root of a mount that carries shares, every entry.
struct MountsBelow {
  std::vector<std::pair<std::string, FileSystemId>> points;
  std::optional<dev_t> shares_of;

  std::optional<FileSystemId> of(std::string_view name) const;
};

// This process's mount table as read once; finds the file system of an open descriptor.
class MountTable {
 public:
  MountTable();  // reads /proc/self/mountinfo
  explicit MountTable(std::vector<MountEntry> entries) : entries_(std::move(entries)) {}

  // The file system of `fd` (any descriptor, O_PATH included); none when its mount is not in
  // the table even read anew.
  std::optional<FileSystemId> of(int fd);
  // What lookups in the open directory `dir` land on beside its own file system.
  MountsBelow below(int dir);

 private:
  const MountEntry* find(int id);
  // The mount that is `point`, the top one when several are stacked there.
  const MountEntry* mounted_at(const std::filesystem::path& point) const;

  std::vector<MountEntry> entries_;
  bool fresh_ = true;  // read since the last miss
};

// The mount id of an open descriptor, from /proc/self/fdinfo.
std::optional<int> mount_id_of(int fd);
// The path the kernel knows an open descriptor by, from /proc/self/fd.
std::optional<std::filesystem::path> path_of(int fd);
// The file system of an open descriptor; unknown when it cannot be told.
FileSystemId file_system_of(int fd);

// Links followed by one walk, as the system allows.
inline constexpr int kMaxWalkLinks = 40;

struct Walked {
  FileSystemId fs;  // the last file system reached
  int error = 0;    // 0: the whole path was reached; ETIMEDOUT: a file system marked hung
};

// Walks `path` one name at a time (each lookup answered by the file system already reached),
// reading links on their own file system and taking ".." after them, never by the text, and
// tells the calling thread's work watch, through watched::touching, each file system before
// it is touched. Stops with ETIMEDOUT at a file system marked hung, without touching it, and
// at the first name that cannot be reached, with its error.
Walked walk(const std::filesystem::path& path);

}  // namespace vl_agent::runtime
