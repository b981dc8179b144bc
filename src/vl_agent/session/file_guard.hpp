// What a technician's file request may not reach: the agent's own state (its data directory),
// its program (the running executable, its update staging folder and the configuration files
// read beside it), and path texts the system would cut short. Called by the file handlers of
// the dispatcher: by name before any file is opened, and by identity (device and inode) on
// what was opened, since a bind mount or a hard link gives the same file another name. Both
// read the file system; the judgement by identity also makes a new name beside the agent's
// own names for a moment, as an empty file, since a folder that ignores letter case stores
// it where the agent opens its own.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vl_agent/state/paths.hpp"

namespace vl_agent::files {

// The agent's own places, as given; they are resolved when checked.
struct OwnPlaces {
  // Everything inside is out of reach, the directory itself included.
  std::vector<std::filesystem::path> dirs;
  // Single files out of reach.
  std::vector<std::filesystem::path> files;
  // The data directory as held since start, whatever its path leads to now; every name on the
  // way to it is out of reach too, so that none is replaced.
  std::shared_ptr<const paths::HeldDir> held;

  // The data directory (`held`, when given, is that directory), and for the running
  // executable: itself, its staging folder with the folders a swap goes through, the apply
  // script, the installed version and the configuration and branding files beside it and one
  // folder up.
  static OwnPlaces of_agent(const std::filesystem::path& data_dir,
                            const std::optional<std::filesystem::path>& executable,
                            std::shared_ptr<const paths::HeldDir> held = {});
};

// The path with every link followed, as far as it exists, and made absolute and normal.
std::filesystem::path located(const std::filesystem::path& path);

// Why the technician may not reach `path` (the local form of their `text`), or nothing when
// they may. Every path the request touches is checked, an upload's partial file too.
std::optional<std::string> refusal(std::string_view text, const std::vector<std::filesystem::path>& paths,
                                   const OwnPlaces& own);

// The answer when `path` turned out to be one of the agent's own files.
std::string own_files_refusal(const std::filesystem::path& path);

// The path the system keeps for the open descriptor `fd`, then `name` in it when given, without
// asking its file system; none when it has none (gone, or not in this process's view).
std::optional<std::string> opened_path(int fd, std::string_view name = {});

// A file or directory as the system knows it, whatever name reaches it.
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const Identity&) const = default;
  static Identity of(const struct stat& st) { return {st.st_dev, st.st_ino}; }
};

// While one lives on a thread, a name there whose judgement the file system could not give
// (a new name beside the agent's own could not be made to see where it leads: a full disk, a
// quota, an I/O error) is kept here and counts as not reached, so that the file operation
// that asked answers with the system's error, and nothing is taken for a refusal. Without
// one, such a name counts as reached. Lives on the stack of the thread that judges.
class Undecided {
 public:
  Undecided();
  ~Undecided();
  Undecided(const Undecided&) = delete;
  Undecided& operator=(const Undecided&) = delete;

  // The first error that left a judgement undecided, 0 when none did.
  int error() const { return error_; }

 private:
  friend class OwnIdentities;
  // Whether a judgement the system answered `code` counts as reached.
  static bool reached_on(int code);

  Undecided* outer_;
  int error_ = 0;
};

// The agent's own places by identity, as they are when taken: take them for each check, so
// that files made since are covered too.
class OwnIdentities {
 public:
  // Each folder and everything in it, folders inside included, each file, the name each is
  // reached by in the folder above it, and the running program (/proc/self/exe).
  static OwnIdentities of(const OwnPlaces& own);

  // Whether a request reaches the agent's own through the open directory `dir` (it or any
  // directory above it is an own folder), the entry `name` in it (reserved there for one of
  // the agent's files, even before it exists, under any spelling the file system takes for
  // it), or `file`, that entry's metadata when it exists (an own file or folder under any
  // name). A folder that cannot be searched ends the walk up with what was seen: nothing
  // below it can be opened through it. Unsure otherwise (the folders above cannot be
  // walked) counts as reached; a new name that cannot be made as it is tried is undecided
  // (see Undecided).
  bool reached(int dir, std::string_view name, const struct stat* file) const;

 private:
  bool own_dir_or_above(int dir) const;
  // Whether the entry `name` in `dir`, by the path the system keeps for `dir`, is an own
  // place but for letter case: a folder that ignores case may give each spelling a number of
  // its own (exFAT through FUSE, CIFS with noserverino), so no identity tells them apart.
  bool named_like_own(int dir, std::string_view name) const;
  // Whether the file system takes `name` in `dir` for one of the `reserved` names there (a
  // folder that ignores letter case, or folds names any other way): the entry `file` is
  // looked for under them, and a name not made yet is made, empty, to see whether one of
  // them appears, then removed.
  static bool leads_to_reserved(int dir, std::string_view name, const struct stat* file,
                                const std::vector<std::string_view>& reserved);

  std::vector<Identity> dirs_;
  std::vector<Identity> files_;
  std::vector<std::pair<Identity, std::string>> names_;
  // The own places' located paths, lower-cased.
  std::vector<std::string> lower_dirs_;
  std::vector<std::string> lower_files_;
};

}  // namespace vl_agent::files
