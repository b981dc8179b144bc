#include "vl_agent/state/paths.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "vl_agent/state/log.hpp"
#include "vl_agent/state/store_file.hpp"
#include "vl_protocol/utf8.hpp"

namespace vl_agent::paths {

namespace fs = std::filesystem;

namespace {

// Hexadecimal digits of a machine id the agent makes.
constexpr std::size_t kMachineIdDigits = 12;

std::optional<fs::path> home_dir(const Environment& env) {
  if (auto home = env.var("HOME"); home && !home->empty()) return fs::path(*home);
  return env.account_home ? env.account_home() : std::nullopt;
}

std::optional<fs::path> local_data_dir(const Environment& env) {
  if (auto xdg = env.var("XDG_DATA_HOME")) {
    fs::path p(*xdg);
    if (p.is_absolute()) return p;
  }
  if (auto home = home_dir(env)) return *home / ".local" / "share";
  return std::nullopt;
}

fs::path temp_dir(const Environment& env) {
  if (auto tmp = env.var("TMPDIR"); tmp && !tmp->empty()) return fs::path(*tmp);
  return "/tmp";
}

// Takes the write bits of group and others from our own directory (what a 002 umask leaves),
// through a descriptor so that nothing swapped in after the check is changed instead.
bool make_private(const fs::path& dir, uid_t me) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  const bool ok = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == me && ::fchmod(fd, 0700) == 0;
  ::close(fd);
  return ok;
}

// Links followed while resolving a held directory, as the system allows.
constexpr int kMaxLinks = 40;

}  // namespace

HeldDir::~HeldDir() {
  if (fd_ >= 0) ::close(fd_);
}

vl_protocol::Result<std::shared_ptr<const HeldDir>> HeldDir::hold(const fs::path& dir) {
  std::error_code ec;
  const fs::path start = fs::absolute(dir, ec);
  if (ec) return vl_protocol::err(ec.message());
  std::deque<std::string> rest;
  for (const auto& part : start.relative_path()) rest.push_back(part.string());
  // Walked one name at a time by descriptor, so that each folder a name is looked up in is
  // known by identity, and every link on the way is seen.
  std::shared_ptr<HeldDir> held(new HeldDir);
  held->fd_ = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  held->path_ = "/";
  const auto failed = [&held]() -> vl_protocol::Result<std::shared_ptr<const HeldDir>> {
    return vl_protocol::err(store_file::os_error_text(errno) + ": " + held->path_.string());
  };
  if (held->fd_ < 0) return failed();
  int links = 0;
  while (!rest.empty()) {
    const std::string name = std::move(rest.front());
    rest.pop_front();
    if (name.empty() || name == ".") continue;
    struct stat here {};
    struct stat st {};
    if (::fstat(held->fd_, &here) != 0) return failed();
    if (name != "..") held->way_.push_back({here.st_dev, here.st_ino, name});
    if (name != ".." && ::fstatat(held->fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return failed();
    if (name != ".." && S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) {
        errno = ELOOP;
        return failed();
      }
      std::string target(static_cast<std::size_t>(PATH_MAX), '\0');
      const ssize_t n = ::readlinkat(held->fd_, name.c_str(), target.data(), target.size());
      if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return failed();
      target.resize(static_cast<std::size_t>(n));
      const fs::path to(target);
      auto it = rest.begin();
      for (const auto& part : to.relative_path()) it = std::next(rest.insert(it, part.string()));
      if (to.is_absolute()) {
        const int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (root < 0) return failed();
        ::close(std::exchange(held->fd_, root));
        held->path_ = "/";
      }
      continue;
    }
    const int next = ::openat(held->fd_, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return failed();
    ::close(std::exchange(held->fd_, next));
    // Only real folders are behind: ".." is the one above on the path.
    held->path_ = name == ".." ? held->path_.parent_path() : held->path_ / name;
  }
  return std::shared_ptr<const HeldDir>(std::move(held));
}

vl_protocol::Result<std::shared_ptr<const HeldDir>> HeldDir::hold_again() const {
  auto again = hold(path_);
  if (!again) return again;
  const HeldDir& now = *again.value();
  // A link on the way now could lead into a folder someone else prepared.
  if (now.path() != path_)
    return vl_protocol::err(fmt::format("refusing the data directory {}: a link on its way leads to {} now",
                                        path_.string(), now.path().string()));
  struct stat st {};
  if (::fstat(now.fd(), &st) != 0)
    return vl_protocol::err(fmt::format("cannot use the data directory {}: {}", path_.string(),
                                        store_file::os_error_text(errno)));
  const uid_t me = ::geteuid();
  if (st.st_uid != me)
    return vl_protocol::err(fmt::format("refusing the data directory {}: it belongs to another user (uid {})",
                                        path_.string(), st.st_uid));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    // Through the directory held, not its path: nothing swapped in since is changed instead.
    const int fd = ::openat(now.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool made = fd >= 0 && ::fchmod(fd, 0700) == 0;
    if (fd >= 0) ::close(fd);
    if (!made)
      return vl_protocol::err(
          fmt::format("refusing the data directory {}: other users may write to it (mode {:o}); remove their "
                      "write access",
                      path_.string(), st.st_mode & 07777));
  }
  return again;
}

vl_protocol::Result<fs::path> checked_data_dir(const Environment& env) {
  auto base = local_data_dir(env);
  const fs::path dir = (base ? *base : temp_dir(env)) / kDataDirName;
  std::error_code ec;
  fs::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) == 0) {
    // The umask may have taken bits the owner needs; nobody else gets any.
    (void)::chmod(dir.c_str(), 0700);
  } else if (errno != EEXIST) {
    return vl_protocol::err(fmt::format("cannot create the data directory {}: {}", dir.string(),
                                        store_file::os_error_text(errno)));
  }
  const uid_t me = ::geteuid();
  struct stat link {};
  struct stat st {};
  if (::lstat(dir.c_str(), &link) != 0 || ::stat(dir.c_str(), &st) != 0)
    return vl_protocol::err(
        fmt::format("cannot use the data directory {}: {}", dir.string(), store_file::os_error_text(errno)));
  // Someone else's directory, or a link someone else placed, could hand the
  // agent a planted configuration or password record.
  if (S_ISLNK(link.st_mode) && link.st_uid != me)
    return vl_protocol::err(
        fmt::format("refusing the data directory {}: it is a link made by another user (uid {})",
                    dir.string(), link.st_uid));
  if (!S_ISDIR(st.st_mode))
    return vl_protocol::err(
        fmt::format("refusing the data directory {}: it is not a directory", dir.string()));
  if (st.st_uid != me)
    return vl_protocol::err(fmt::format("refusing the data directory {}: it belongs to another user (uid {})",
                                        dir.string(), st.st_uid));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (S_ISLNK(link.st_mode) || !make_private(dir, me)))
    return vl_protocol::err(fmt::format(
        "refusing the data directory {}: other users may write to it (mode {:o}); remove their write access",
        dir.string(), st.st_mode & 07777));
  return dir;
}

fs::path data_dir(const Environment& env) {
  auto dir = checked_data_dir(env);
  if (dir) return std::move(dir).value();
  // A private directory for this run keeps the refused one untouched.
  static std::mutex mutex;
  static std::optional<fs::path> fallback;
  const std::lock_guard lock(mutex);
  if (!fallback) {
    for (const fs::path& tmp : {temp_dir(env), fs::path("/tmp")}) {
      std::string pattern = (tmp / (std::string(kDataDirName) + "-XXXXXX")).string();
      if (::mkdtemp(pattern.data()) != nullptr) {
        fallback = fs::path(pattern);
        break;
      }
    }
    // With no private directory either, a path below a device that no file
    // can be opened under: nothing is read and nothing written.
    if (!fallback) fallback = fs::path("/dev/null") / kDataDirName;
    // The log may go nowhere (local-channel mode): standard error hears it too.
    const std::string said =
        fmt::format("{}; this run keeps its state in {}", dir.error(), fallback->string());
    log::get("paths")->warn("{}", said);
    std::fprintf(stderr, "%s\n", said.c_str());
  }
  return *fallback;
}

std::string machine_id(const fs::path& data_dir, const std::function<vl_protocol::Uuid()>& random_uuid) {
  const fs::path file = data_dir / "machine-id";
  if (auto text = store_file::read(file); text && vl_protocol::utf8::is_valid(*text)) {
    auto trimmed = vl_protocol::utf8::trim(*text);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  std::string id;
  for (char c : random_uuid().to_string()) {
    if (c == '-') continue;
    id += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (id.size() == kMachineIdDigits) break;
  }
  (void)store_file::write_atomic(file, id, store_file::Secrecy::Public);
  return id;
}

std::string machine_id() {
  return machine_id(data_dir());
}

std::vector<fs::path> bundle_files(std::string_view name, const Environment& env) {
  std::vector<fs::path> out;
  if (!env.executable || !env.executable->has_parent_path()) return out;
  const fs::path dir = env.executable->parent_path();
  out.push_back(dir / name);
  if (dir.has_parent_path() && dir.parent_path() != dir) out.push_back(dir.parent_path() / name);
  return out;
}

std::optional<fs::path> session_lock(const Environment& env) {
  auto program_data = env.var("ProgramData");
  if (!program_data) return std::nullopt;
  std::string user = env.text_var("USERNAME").value_or("user");
  std::erase_if(user, [](char c) {
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    return !keep;
  });
  return fs::path(*program_data) / "Halven" / "Moor" / ("session-" + user + ".lock");
}

void set_session_lock(bool active, const Environment& env, vl_protocol::time::Timestamp now) {
  auto lock = session_lock(env);
  if (!lock) return;
  std::error_code ec;
  if (!active) {
    fs::remove(*lock, ec);
    return;
  }
  fs::create_directories(lock->parent_path(), ec);
  std::string text = vl_protocol::time::format_rfc3339(now);
  text.pop_back();  // the "Z"
  text += "+00:00";
  (void)store_file::write_atomic(*lock, text, store_file::Secrecy::Public);
}

void set_session_lock(bool active) {
  set_session_lock(active, Environment::process(),
                   vl_protocol::time::from_system_clock(std::chrono::system_clock::now()));
}

}  // namespace vl_agent::paths
