#include "vl_agent/session/file_guard.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "vl_updater/install.hpp"

namespace vl_agent::files {

namespace fs = std::filesystem;

namespace {

// A password record, the policy or the audit trail replaced or read through a session would
// hand the technician the user's consent; the answer says no more than that.
constexpr std::string_view kOwnFiles = "the support agent's own files cannot be reached from a session";
constexpr std::string_view kNulInPath = "a path cannot contain a NUL character";

bool within(const fs::path& path, const fs::path& dir) {
  auto [d, p] = std::mismatch(dir.begin(), dir.end(), path.begin(), path.end());
  // A trailing empty element ("dir/") matches anything below too.
  return d == dir.end() || (std::next(d) == dir.end() && d->empty());
}

// Directories walked up from an opened one before giving up: far more than a path can hold.
constexpr int kMaxDepth = 4096;

bool has(const std::vector<Identity>& ids, const Identity& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

std::optional<Identity> identity_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Identity::of(st);
}

// Every entry directly in `dir`, links as themselves: a hard link elsewhere shares one's identity.
void add_entries(const fs::path& dir, std::vector<Identity>& out) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return;
  }
  while (const dirent* ent = ::readdir(d)) {
    const std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(fd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) out.push_back(Identity::of(st));
  }
  ::closedir(d);
}

// A closing descriptor for the walk up.
struct Closer {
  int fd = -1;
  ~Closer() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

OwnPlaces OwnPlaces::of_agent(const fs::path& data_dir, const std::optional<fs::path>& executable) {
  OwnPlaces own;
  own.dirs.push_back(data_dir);
  if (executable && executable->has_parent_path()) {
    const fs::path dir = executable->parent_path();
    own.files.push_back(*executable);
    own.dirs.push_back(dir / vl_updater::kStageDirName);
    for (const char* name : {"config.json", "branding.json"}) {
      own.files.push_back(dir / name);
      if (dir.has_parent_path() && dir.parent_path() != dir) own.files.push_back(dir.parent_path() / name);
    }
  }
  return own;
}

fs::path located(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) abs = path;
  fs::path canon = fs::weakly_canonical(abs, ec);
  return ec ? abs.lexically_normal() : canon;
}

std::string own_files_refusal(const fs::path& path) {
  return path.string() + ": " + std::string(kOwnFiles);
}

std::optional<std::string> refusal(std::string_view text, const std::vector<fs::path>& paths,
                                   const OwnPlaces& own) {
  // The system would stop reading at the NUL and act on a shorter path than the one asked.
  if (text.find('\0') != std::string_view::npos) return std::string(kNulInPath);
  for (const auto& path : paths) {
    const fs::path where = located(path);
    const bool own_dir = std::any_of(own.dirs.begin(), own.dirs.end(),
                                     [&](const fs::path& dir) { return within(where, located(dir)); });
    const bool own_file = std::any_of(own.files.begin(), own.files.end(),
                                      [&](const fs::path& file) { return where == located(file); });
    if (own_dir || own_file) return own_files_refusal(path);
  }
  return std::nullopt;
}

OwnIdentities OwnIdentities::of(const OwnPlaces& own) {
  OwnIdentities ids;
  // The name a place has in its folder stays reserved there, so that it cannot be made anew.
  const auto reserve = [&ids](const fs::path& place) {
    if (!place.has_filename()) return;
    const fs::path parent = place.has_parent_path() ? place.parent_path() : fs::path(".");
    if (auto id = identity_of(parent)) ids.names_.emplace_back(*id, place.filename().string());
  };
  for (const auto& dir : own.dirs) {
    reserve(dir);
    if (auto id = identity_of(dir)) {
      ids.dirs_.push_back(*id);
      add_entries(dir, ids.files_);
    }
  }
  for (const auto& file : own.files) {
    reserve(file);
    if (auto id = identity_of(file)) ids.files_.push_back(*id);
  }
  if (auto id = identity_of("/proc/self/exe")) ids.files_.push_back(*id);
  return ids;
}

bool OwnIdentities::reached(int dir, std::string_view name, const struct stat* file) const {
  if (file != nullptr && (has(files_, Identity::of(*file)) || has(dirs_, Identity::of(*file)))) return true;
  if (!name.empty()) {
    struct stat st {};
    if (::fstat(dir, &st) != 0) return true;
    const Identity here = Identity::of(st);
    for (const auto& [id, reserved] : names_)
      if (id == here && reserved == name) return true;
  }
  return own_dir_or_above(dir);
}

bool OwnIdentities::own_dir_or_above(int dir) const {
  struct stat st {};
  if (::fstat(dir, &st) != 0) return true;
  Identity here = Identity::of(st);
  Closer up;
  // ".." from an opened directory goes where the system goes, through mounts too: a second
  // mount of the data directory is found by its identity.
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    if (has(dirs_, here)) return true;
    Closer next{::openat(up.fd >= 0 ? up.fd : dir, "..", O_PATH | O_DIRECTORY | O_CLOEXEC)};
    if (next.fd < 0 || ::fstat(next.fd, &st) != 0) return true;
    std::swap(up.fd, next.fd);
    const Identity parent = Identity::of(st);
    if (parent == here) return false;  // the root
    here = parent;
  }
  return true;
}

}  // namespace vl_agent::files
