#include "vl_agent/session/file_guard.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <string>
#include <system_error>
#include <utility>

#include "vl_agent/session/name_case.hpp"
#include "vl_updater/decide.hpp"
#include "vl_updater/install.hpp"
#include "vl_updater/unpack.hpp"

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

// Entries of own folders taken per check, and how deep: far more than the agent keeps. Past
// them, other names of what is left are not seen; its own names and the walk up still are.
constexpr std::size_t kMaxOwnEntries = 20'000;
constexpr int kMaxOwnDepth = 16;

// Every entry in the open directory `fd` and in the folders below it, links as themselves: a
// hard link elsewhere shares a file's identity, another mount of a folder the folder's.
// Takes `fd`.
void add_tree(int fd, int depth, std::vector<Identity>& dirs, std::vector<Identity>& files,
              std::size_t& taken) {
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return;
  }
  while (const dirent* ent = ::readdir(d)) {
    const std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    if (taken >= kMaxOwnEntries) break;
    struct stat st {};
    if (::fstatat(fd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    ++taken;
    files.push_back(Identity::of(st));
    if (!S_ISDIR(st.st_mode)) continue;
    dirs.push_back(Identity::of(st));
    if (depth >= kMaxOwnDepth) continue;
    const int sub = ::openat(fd, ent->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub >= 0) add_tree(sub, depth + 1, dirs, files, taken);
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

OwnPlaces OwnPlaces::of_agent(const fs::path& data_dir, const std::optional<fs::path>& executable,
                              std::shared_ptr<const paths::HeldDir> held) {
  OwnPlaces own;
  own.dirs.push_back(data_dir);
  own.held = std::move(held);
  if (executable && executable->has_parent_path()) {
    const fs::path dir = executable->parent_path();
    own.files.push_back(*executable);
    // The update's own names: what the apply script runs and copies from, and the version
    // the next check compares with.
    const std::string stage(vl_updater::kStageDirName);
    for (const std::string_view suffix :
         {std::string_view(), vl_updater::kFreshSuffix, vl_updater::kOldSuffix})
      own.dirs.push_back(dir / (stage + std::string(suffix)));
    own.files.push_back(dir / vl_updater::kApplyScriptName);
    own.files.push_back(dir / vl_updater::kVersionFile);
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

namespace {

thread_local Undecided* t_undecided = nullptr;

}  // namespace

Undecided::Undecided() : outer_(std::exchange(t_undecided, this)) {}

Undecided::~Undecided() {
  t_undecided = outer_;
}

bool Undecided::reached_on(int code) {
  if (t_undecided == nullptr) return true;
  if (t_undecided->error_ == 0) t_undecided->error_ = code;
  return false;
}

OwnIdentities OwnIdentities::of(const OwnPlaces& own) {
  OwnIdentities ids;
  // The name a place has in its folder stays reserved there, so that it cannot be made anew.
  const auto reserve = [&ids](const fs::path& place) {
    if (!place.has_filename()) return;
    const fs::path parent = place.has_parent_path() ? place.parent_path() : fs::path(".");
    if (auto id = identity_of(parent)) ids.names_.emplace_back(*id, place.filename().string());
  };
  std::size_t taken = 0;
  // A folder is known by identity even where it cannot be read.
  const auto add_dir = [&ids, &taken](int at, const char* name) {
    struct stat st {};
    if (::fstatat(at, name, &st, name[0] == '\0' ? AT_EMPTY_PATH : 0) != 0 || !S_ISDIR(st.st_mode)) return;
    ids.dirs_.push_back(Identity::of(st));
    const int fd = ::openat(at, name[0] == '\0' ? "." : name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) add_tree(fd, 0, ids.dirs_, ids.files_, taken);
  };
  for (const auto& dir : own.dirs) ids.lower_dirs_.push_back(lower_case(located(dir).string()));
  for (const auto& file : own.files) ids.lower_files_.push_back(lower_case(located(file).string()));
  if (own.held) ids.lower_dirs_.push_back(lower_case(own.held->path().string()));
  if (own.held) {
    // Taken from the directory itself, not its path, which may lead elsewhere by now.
    for (const auto& step : own.held->way()) ids.names_.emplace_back(Identity{step.dev, step.ino}, step.name);
    add_dir(own.held->fd(), "");
  }
  for (const auto& dir : own.dirs) {
    reserve(dir);
    add_dir(AT_FDCWD, dir.c_str());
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
  std::vector<std::string_view> others;
  if (!name.empty()) {
    struct stat st {};
    if (::fstat(dir, &st) != 0) return true;
    const Identity here = Identity::of(st);
    for (const auto& [id, reserved] : names_) {
      if (id != here) continue;
      if (reserved == name) return true;
      others.push_back(reserved);
    }
  }
  if (own_dir_or_above(dir) || named_like_own(dir, name)) return true;
  // Asked last: it may make a file.
  return !others.empty() && leads_to_reserved(dir, name, file, others);
}

bool OwnIdentities::leads_to_reserved(int dir, std::string_view name, const struct stat* file,
                                      const std::vector<std::string_view>& reserved) {
  const auto look = [dir](std::string_view entry, struct stat& st) {
    return ::fstatat(dir, std::string(entry).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  };
  struct stat st {};
  if (file != nullptr) {
    for (const auto other : reserved)
      if (look(other, st) && Identity::of(st) == Identity::of(*file)) return true;
    return false;
  }
  // A reserved name that exists would have been found by `name` already, had the two been one.
  std::vector<std::string_view> missing;
  for (const auto other : reserved)
    if (!look(other, st)) missing.push_back(other);
  if (missing.empty()) return false;
  const std::string entry(name);
  const int fd = ::openat(dir, entry.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Made meanwhile: judged as it is.
    if (errno == EEXIST) return !look(name, st) || leads_to_reserved(dir, name, &st, reserved);
    // Nothing can be made under this name here, by a rename either.
    if (errno == EACCES || errno == EPERM || errno == EROFS || errno == ENAMETOOLONG) return false;
    // Full, over a quota, failing: a rename may still take the name, so it is not taken.
    return Undecided::reached_on(errno);
  }
  struct stat probe {};
  const bool known = ::fstat(fd, &probe) == 0;
  ::close(fd);
  // Found now, by any name the system takes for it: a view that gives each spelling a number
  // of its own is caught too.
  const bool reached = !known || std::any_of(missing.begin(), missing.end(),
                                             [&](std::string_view other) { return look(other, st); });
  if (known && look(name, st) && Identity::of(st) == Identity::of(probe)) ::unlinkat(dir, entry.c_str(), 0);
  return reached;
}

std::optional<std::string> opened_path(int fd, std::string_view name) {
  std::string at(PATH_MAX, '\0');
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), at.data(), at.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= at.size() || at.front() != '/') return std::nullopt;
  at.resize(static_cast<std::size_t>(n));
  if (!name.empty()) {
    if (at.back() != '/') at += '/';
    at += name;
  }
  return at;
}

bool OwnIdentities::named_like_own(int dir, std::string_view name) const {
  const auto opened = opened_path(dir, name);
  // Unknown or gone: what identity told stands.
  if (!opened) return false;
  const std::string where = lower_case(*opened);
  const auto inside = [&where](const std::string& own) {
    return where == own || (where.size() > own.size() && where.starts_with(own) && where[own.size()] == '/');
  };
  return std::any_of(lower_files_.begin(), lower_files_.end(),
                     [&](const auto& own) { return where == own; }) ||
         std::any_of(lower_dirs_.begin(), lower_dirs_.end(), inside);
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
    // A folder that may be read but not searched (another user's drwxr--r--): nothing in it
    // or below it can be opened through it, so its own identity, judged above, is all there is.
    if (next.fd < 0 && errno == EACCES) return false;
    if (next.fd < 0 || ::fstat(next.fd, &st) != 0) return true;
    std::swap(up.fd, next.fd);
    const Identity parent = Identity::of(st);
    if (parent == here) return false;  // the root
    here = parent;
  }
  return true;
}

}  // namespace vl_agent::files
