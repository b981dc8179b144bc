#include "vl_agent/session/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "vl_agent/runtime/work_watch.hpp"
#include "vl_agent/session/file_guard.hpp"
#include "vl_agent/session/name_case.hpp"
#include "vl_protocol/messages/session.hpp"
#include "vl_protocol/utf8.hpp"

namespace vl_agent::files {

namespace fs = std::filesystem;
using runtime::watched::tick;
using vl_protocol::err;
using vl_protocol::Result;
using vl_protocol::messages::FileChunk;
using vl_protocol::messages::FileEntry;

namespace {

std::string system_text(int code) {
  return std::system_category().message(code);
}

std::optional<fs::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return fs::path(v);
}

// XDG_DESKTOP_DIR from user-dirs.dirs: a quoted value, "$HOME/..." or absolute.
std::optional<fs::path> xdg_desktop(const fs::path& home) {
  const fs::path config = env_path("XDG_CONFIG_HOME").value_or(home / ".config");
  if (runtime::walk(config / "user-dirs.dirs").error == ETIMEDOUT) return std::nullopt;
  std::ifstream in(config / "user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    constexpr std::string_view key = "XDG_DESKTOP_DIR=\"";
    if (line.rfind(key, 0) != 0) continue;
    const auto end = line.find('"', key.size());
    if (end == std::string::npos) return std::nullopt;
    std::string value = line.substr(key.size(), end - key.size());
    if (value.rfind("$HOME", 0) == 0) return home / fs::path(value.substr(5)).relative_path();
    if (!value.empty() && value[0] == '/') return fs::path(value);
    return std::nullopt;
  }
  return std::nullopt;
}

vl_protocol::time::Timestamp to_timestamp(const struct timespec& ts) {
  return {static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
}

// Links at the end of a download's path read before giving up, as the system does.
constexpr int kMaxLinks = 40;

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// The directory holding the last element of `path`, and that element's name; none when the
// path ends in a directory by its own name ("/", "x/..").
std::optional<std::pair<fs::path, std::string>> split(const fs::path& path) {
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return std::pair{path.has_parent_path() ? path.parent_path() : fs::path("."), name.string()};
}

// The directory a path's last element is created in, opened to be used by descriptor: it
// needs no more right than passing through it.
int open_dir(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  tick();
  return fd;
}

// Bytes of an upload whose write-back is started at a time; the close is left at most two
// of them to write, which a slow share still does within the watcher's bound.
constexpr std::uint64_t kWriteBack = 1'048'576;

// A partial file an upload holds, as the system knows it.
struct HeldPartial {
  Identity id;
  // Where the system keeps it, lower-cased; empty when unknown. A folder that ignores letter
  // case may give each spelling a number of its own (exFAT through FUSE, CIFS with
  // noserverino), so there only the name tells two spellings apart.
  std::string where;
};

// Where the system keeps the entry `name` of the open directory `dir`, lower-cased; empty
// when it does not say.
std::string kept_as(int dir, const std::string& name) {
  const auto at = opened_path(dir, name);
  return at ? lower_case(*at) : std::string();
}

// Final paths of the process's uploads, from before anything is created until the clean-up
// has let go: an upload given up while its thread still runs keeps its file's name, whichever
// session asks next. Once open, the partial file is held too, so that two spellings of one
// file are one claim.
class Claims {
 public:
  bool claim(const fs::path& key) {
    std::lock_guard lock(mutex_);
    return keys_.try_emplace(key).second;
  }
  // False when another upload holds the same partial file. One made by this upload is no
  // other's whatever its name: in a folder that tells case apart, names that differ only in
  // case are two files.
  bool hold(const fs::path& key, const HeldPartial& partial, bool made) {
    std::lock_guard lock(mutex_);
    for (const auto& [other, held] : keys_) {
      if (!held || other == key) continue;
      if (held->id == partial.id || (!made && !partial.where.empty() && held->where == partial.where))
        return false;
    }
    keys_[key] = partial;
    return true;
  }
  void release(const fs::path& key) {
    std::lock_guard lock(mutex_);
    keys_.erase(key);
  }

 private:
  std::mutex mutex_;
  std::map<fs::path, std::optional<HeldPartial>> keys_;
};

// Never destroyed: a thread left to hanging work may let go of its upload at exit.
Claims& claims() {
  static auto* all = new Claims;
  return *all;
}

// Errors of a write-back request that only say it cannot be asked here.
bool write_back_unsupported(int code) {
  return code == EINVAL || code == ENOSYS || code == ESPIPE || code == EOPNOTSUPP;
}

}  // namespace

fs::path desktop_dir() {
  std::optional<fs::path> home = env_path("HOME");
  if (home) {
    // Each way is walked before it is looked at, so that a look-up stuck on a share that
    // stopped answering marks that share, and the next session's finds it marked at once.
    // A desktop there is still the desktop: requests into it are answered timed out.
    const auto is_desktop = [](const fs::path& dir) {
      const int reached = runtime::walk(dir).error;
      std::error_code ec;
      return reached == ETIMEDOUT || (reached == 0 && fs::is_directory(dir, ec));
    };
    if (auto xdg = xdg_desktop(*home); xdg && is_desktop(*xdg)) return *xdg;
    if (is_desktop(*home / "Desktop")) return *home / "Desktop";
    return *home;
  }
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : tmp;
}

fs::path resolve(std::string_view text, const fs::path& desktop) {
  std::string_view t = vl_protocol::utf8::trim(text);
  constexpr std::string_view prefix = "desktop:";
  if (t.substr(0, prefix.size()) == prefix) {
    t.remove_prefix(prefix.size());
    while (!t.empty() && (t.front() == '/' || t.front() == '\\')) t.remove_prefix(1);
    return t.empty() ? desktop : desktop / fs::path(std::string(t));
  }
  return fs::path(std::string(t));
}

Result<Listing> list(std::string_view text, const fs::path& desktop, const IsOwn& is_own) {
  if (vl_protocol::utf8::trim(text).empty()) return Listing{"", {FileEntry{"/", true, 0, std::nullopt}}};
  const fs::path dir_path = resolve(text, desktop);
  FdCloser opened{::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC)};
  tick();
  if (opened.fd < 0) return err(dir_path.string() + ": " + system_text(errno));
  if (is_own) {
    struct stat st {};
    const int rc = ::fstat(opened.fd, &st);
    tick();
    if (rc != 0) return err(dir_path.string() + ": " + system_text(errno));
    if (is_own(opened.fd, {}, &st)) return err(own_files_refusal(dir_path));
  }
  DIR* dir = ::fdopendir(opened.fd);
  if (dir == nullptr) return err(dir_path.string() + ": " + system_text(errno));
  const int dfd = opened.release();
  // An entry that is a mount point is answered by its own file system, which may hang where
  // the folder's does not: the watch is told before it is asked, and one marked hung is not.
  runtime::MountTable mounts;
  const runtime::MountsBelow below = mounts.below(dfd);
  const runtime::FileSystemId own_fs = mounts.of(dfd).value_or(runtime::FileSystemId{});
  std::vector<FileEntry> entries;
  // Each entry read is progress: a long listing over a slow share goes on while it moves.
  while (entries.size() < kListLimit) {
    errno = 0;
    const dirent* ent = ::readdir(dir);
    tick();
    if (ent == nullptr) break;
    const std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    FileEntry e;
    e.name = vl_protocol::utf8::sanitize(name);
    struct stat st {};
    const auto there = below.of(name);
    int rc = -1;
    if (!there || runtime::watched::touching(*there)) {
      rc = ::fstatat(dfd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW);
      tick();
      if (there) runtime::watched::touching(own_fs);
    }
    if (rc == 0) {
      e.is_dir = S_ISDIR(st.st_mode);
      e.size = e.is_dir ? 0 : static_cast<std::uint64_t>(st.st_size);
      e.modified = to_timestamp(st.st_mtim);
    } else {
      e.is_dir = ent->d_type == DT_DIR;
    }
    entries.push_back(std::move(e));
  }
  ::closedir(dir);
  tick();
  std::vector<std::pair<std::string, FileEntry>> keyed;
  keyed.reserve(entries.size());
  for (auto& e : entries) keyed.emplace_back(lower_case(e.name), std::move(e));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.second.is_dir != b.second.is_dir) return a.second.is_dir;
    return a.first < b.first;  // byte order; a prefix sorts first
  });
  Listing out{dir_path.string(), {}};
  out.entries.reserve(keyed.size());
  for (auto& [key, e] : keyed) out.entries.push_back(std::move(e));
  return out;
}

fs::path upload_key(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return path.lexically_normal();
  fs::path canon = fs::weakly_canonical(abs, ec);
  tick();
  return ec ? abs.lexically_normal() : canon;
}

Result<Upload> Upload::start(std::string_view text, const fs::path& desktop, const InUse& in_use,
                             IsOwn is_own) {
  const fs::path path = resolve(text, desktop);
  const std::string_view trimmed = vl_protocol::utf8::trim(text);
  const fs::path name = path.filename();
  if (name.empty() || name == ".." || name == "." || (!trimmed.empty() && trimmed.back() == ':'))
    return err("upload needs a file name");
  Upload up;
  up.path_ = path;
  up.partial_ = fs::path(path.string() + ".partial");
  up.key_ = upload_key(path);
  // Two uploads to one file would share the partial file and interleave their bytes; one
  // given up whose thread has not let go yet still holds the name, in any session.
  const auto running = [&path] {
    return err(path.string() + ": another upload to this file is already running");
  };
  if (in_use && in_use(up.key_)) return running();
  if (!claims().claim(up.key_)) return running();
  up.claimed_ = true;
  const auto failed = [&up](int code) { return err(up.partial_.string() + ": " + system_text(code)); };
  up.name_ = name.string();
  up.partial_name_ = up.name_ + ".partial";
  up.is_own_ = std::move(is_own);
  // Both names are used in this directory only: a folder swapped in above it later changes
  // nothing of what is written.
  up.dir_ = open_dir(path.has_parent_path() ? path.parent_path() : fs::path("."));
  if (up.dir_ < 0) return failed(errno);
  if (up.is_own_) {
    if (auto refused = up.target_refusal()) return err(std::move(*refused));
  }
  // A link planted at the partial name would take the bytes somewhere else; another name of
  // a file is judged before anything in it changes, so it is not opened to truncate. Opened
  // without blocking: a FIFO planted there without a reader would hold the open for ever.
  // Made here only when no file answers to the name: then it is no other upload's partial.
  constexpr int kOpen = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
  bool created = false;
  for (int attempt = 0; attempt < 2 && up.fd_ < 0; ++attempt) {
    up.fd_ = ::openat(up.dir_, up.partial_name_.c_str(), kOpen);
    tick();
    if (up.fd_ >= 0 || errno != ENOENT) break;
    up.fd_ = ::openat(up.dir_, up.partial_name_.c_str(), kOpen | O_CREAT | O_EXCL, 0666);
    tick();
    created = up.fd_ >= 0;
    if (up.fd_ < 0 && errno != EEXIST) break;
  }
  if (up.fd_ < 0) return failed(errno);
  up.fs_ = runtime::file_system_of(up.fd_);
  struct stat st {};
  const int rc = ::fstat(up.fd_, &st);
  tick();
  if (rc != 0) return failed(errno);
  if (!S_ISREG(st.st_mode)) return err(up.partial_.string() + ": not a regular file");
  if (up.is_own_ && up.is_own_(up.dir_, up.partial_name_, &st)) return err(own_files_refusal(up.partial_));
  // Another spelling of a file being uploaded opened that upload's partial file: it is left
  // as it is.
  if (!claims().hold(up.key_, {Identity::of(st), kept_as(up.dir_, up.partial_name_)}, created))
    return running();
  // From here the file at the partial name is this upload's: it is removed while the name
  // still leads to it, and never another file given that name meanwhile.
  up.partial_dev_ = st.st_dev;
  up.partial_ino_ = st.st_ino;
  up.has_partial_ = true;
  if (::fcntl(up.fd_, F_SETFL, ::fcntl(up.fd_, F_GETFL) & ~O_NONBLOCK) != 0) return failed(errno);
  if (st.st_size != 0) {
    const int cut = ::ftruncate(up.fd_, 0);
    tick();
    if (cut != 0) return failed(errno);
  }
  up.buffer_.reserve(kUploadBuffer);
  return up;
}

std::optional<std::string> Upload::target_refusal() const {
  struct stat st {};
  const bool exists = ::fstatat(dir_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  tick();
  Undecided undecided;
  const bool own = is_own_(dir_, name_, exists ? &st : nullptr);
  if (undecided.error() != 0) return path_.string() + ": " + system_text(undecided.error());
  if (own) return own_files_refusal(path_);
  return std::nullopt;
}

Upload::Upload(Upload&& other) noexcept
    : path_(std::move(other.path_)),
      partial_(std::move(other.partial_)),
      key_(std::move(other.key_)),
      name_(std::move(other.name_)),
      partial_name_(std::move(other.partial_name_)),
      is_own_(std::move(other.is_own_)),
      dir_(std::exchange(other.dir_, -1)),
      fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)),
      written_(other.written_),
      on_disk_(other.on_disk_),
      write_back_(other.write_back_),
      write_back_off_(other.write_back_off_),
      partial_dev_(other.partial_dev_),
      partial_ino_(other.partial_ino_),
      fs_(std::move(other.fs_)),
      has_partial_(std::exchange(other.has_partial_, false)),
      claimed_(std::exchange(other.claimed_, false)) {}

Upload& Upload::operator=(Upload&& other) noexcept {
  if (this != &other) {
    abort();
    path_ = std::move(other.path_);
    partial_ = std::move(other.partial_);
    key_ = std::move(other.key_);
    name_ = std::move(other.name_);
    partial_name_ = std::move(other.partial_name_);
    is_own_ = std::move(other.is_own_);
    dir_ = std::exchange(other.dir_, -1);
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
    written_ = other.written_;
    on_disk_ = other.on_disk_;
    write_back_ = other.write_back_;
    write_back_off_ = other.write_back_off_;
    partial_dev_ = other.partial_dev_;
    partial_ino_ = other.partial_ino_;
    fs_ = std::move(other.fs_);
    has_partial_ = std::exchange(other.has_partial_, false);
    claimed_ = std::exchange(other.claimed_, false);
  }
  return *this;
}

Upload::~Upload() {
  abort();
}

void Upload::close_fd() {
  if (fd_ >= 0) {
    ::close(fd_);
    tick();
  }
  fd_ = -1;
}

void Upload::close_dir() {
  if (dir_ >= 0) ::close(dir_);
  dir_ = -1;
}

void Upload::remove_partial() {
  if (!std::exchange(has_partial_, false) || dir_ < 0) return;
  struct stat st {};
  const int rc = ::fstatat(dir_, partial_name_.c_str(), &st, AT_SYMLINK_NOFOLLOW);
  tick();
  if (rc != 0 || st.st_dev != partial_dev_ || st.st_ino != partial_ino_) return;
  ::unlinkat(dir_, partial_name_.c_str(), 0);
  tick();
}

void Upload::abort() {
  // The bytes are about to be deleted: writing them could only wait on a mount that hangs.
  buffer_.clear();
  close_fd();
  remove_partial();
  close_dir();
  if (std::exchange(claimed_, false)) claims().release(key_);
}

Result<void> Upload::flush() {
  std::size_t done = 0;
  while (done < buffer_.size()) {
    const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    tick();
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(done));
      return err(system_text(code));
    }
    done += static_cast<std::size_t>(n);
    on_disk_ += static_cast<std::uint64_t>(n);
  }
  buffer_.clear();
  return write_back();
}

Result<void> Upload::write_back() {
  // The close of a file on a network share writes back what is still dirty, all of it in
  // one step nothing can watch: started as the upload goes, it leaves the close little.
  const auto ask = [this](std::uint64_t from, unsigned flags) -> Result<void> {
    int rc = 0;
    do {
      rc = ::sync_file_range(fd_, static_cast<off64_t>(from), static_cast<off64_t>(kWriteBack), flags);
    } while (rc != 0 && errno == EINTR);
    tick();
    if (rc == 0) return {};
    if (write_back_unsupported(errno)) {
      write_back_off_ = true;
      return {};
    }
    return err(system_text(errno));
  };
  while (!write_back_off_ && on_disk_ - write_back_ >= kWriteBack) {
    if (auto r = ask(write_back_, SYNC_FILE_RANGE_WRITE); !r) return r;
    if (write_back_ >= kWriteBack && !write_back_off_) {
      constexpr unsigned kWait =
          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
      if (auto r = ask(write_back_ - kWriteBack, kWait); !r) return r;
    }
    write_back_ += kWriteBack;
  }
  return {};
}

Result<bool> Upload::write(std::uint64_t offset, std::span<const std::uint8_t> data, bool end) {
  if (fd_ < 0) return err("upload is closed");
  if (offset != written_)
    return err("unexpected offset " + std::to_string(offset) + " (expected " + std::to_string(written_) +
               ")");
  if (buffer_.size() + data.size() > kUploadBuffer) {
    if (auto r = flush(); !r) return err(r.error());
  }
  buffer_.insert(buffer_.end(), data.begin(), data.end());
  if (buffer_.size() >= kUploadBuffer) {
    if (auto r = flush(); !r) return err(r.error());
  }
  written_ += data.size();
  if (end) return finish();
  return false;
}

Result<bool> Upload::finish() {
  // What a flush or the close reports is what the share did with the bytes: a file that
  // may not be whole never takes the final name.
  if (auto r = flush(); !r) {
    abort();
    return err(r.error());
  }
  const int closed = ::close(std::exchange(fd_, -1));
  const int code = errno;
  tick();
  if (closed != 0) {
    abort();
    return err(system_text(code));
  }
  // Judged again: a file may have been given the final name since the start.
  if (auto refused = is_own_ ? target_refusal() : std::nullopt) {
    abort();
    return err(std::move(*refused));
  }
  // A failure answered for this upload while it was closing stays the truth: nothing lands.
  if (!runtime::watched::commit()) {
    abort();
    return err(path_.string() + ": " + system_text(ETIMEDOUT));
  }
  if (::renameat(dir_, partial_name_.c_str(), dir_, name_.c_str()) != 0) {
    const int failed = errno;
    tick();
    abort();
    return err(path_.string() + ": " + system_text(failed));
  }
  tick();
  has_partial_ = false;
  abort();  // lets go of the directory and of the file's name
  return true;
}

AckQueue::Pair AckQueue::make() {
  auto q = std::make_shared<AckQueue>();
  return Pair{Sender(q), Receiver(q)};
}

AckQueue::Sender& AckQueue::Sender::operator=(Sender&& other) noexcept {
  if (this != &other) {
    close();
    q_ = std::move(other.q_);
  }
  return *this;
}

AckQueue::Sender::~Sender() {
  close();
}

void AckQueue::Sender::close() {
  if (!q_) return;
  {
    std::lock_guard lock(q_->mutex_);
    q_->sender_gone_ = true;
  }
  q_->changed_.notify_all();
  q_.reset();
}

bool AckQueue::Sender::send(std::uint64_t offset) const {
  if (!q_) return false;
  {
    std::lock_guard lock(q_->mutex_);
    if (q_->receiver_gone_) return false;
    q_->items_.push_back(offset);
  }
  q_->changed_.notify_all();
  return true;
}

AckQueue::Receiver::~Receiver() {
  if (!q_) return;
  std::lock_guard lock(q_->mutex_);
  q_->receiver_gone_ = true;
  q_->items_.clear();
}

AckWait AckQueue::Receiver::wait(std::chrono::milliseconds limit, std::uint64_t& offset) {
  std::unique_lock lock(q_->mutex_);
  if (!q_->changed_.wait_for(lock, limit, [&] { return !q_->items_.empty() || q_->sender_gone_; }))
    return Wait::TimedOut;
  if (q_->items_.empty()) return Wait::Closed;
  offset = q_->items_.front();
  q_->items_.pop_front();
  return Wait::Got;
}

std::optional<std::uint64_t> AckQueue::Receiver::try_take() {
  std::lock_guard lock(q_->mutex_);
  if (q_->items_.empty()) return std::nullopt;
  const std::uint64_t v = q_->items_.front();
  q_->items_.pop_front();
  return v;
}

namespace {

FileChunk final_error(const vl_protocol::Uuid& id, std::string error) {
  return FileChunk{id, 0, 0, {}, true, std::move(error)};
}

// Pauses while the outgoing queue is long; false when cancelled meanwhile.
bool hold_while_congested(const DownloadOptions& options, const std::atomic<bool>& cancel) {
  while (options.congested && options.congested()) {
    if (cancel.load()) return false;
    std::this_thread::sleep_for(kHoldPoll);
    tick();  // waiting on the hub, not on a file system
  }
  return !cancel.load();
}

}  // namespace

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<OpenFile> open_for_download(std::string_view text, const fs::path& desktop, const IsOwn& is_own) {
  const fs::path asked = resolve(text, desktop);
  const auto failed = [text](int code) { return err(std::string(text) + ": " + system_text(code)); };
  // Non-blocking, so a FIFO without a writer cannot hold the thread; only regular files go on.
  constexpr int kRead = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  fs::path path = asked;
  for (int links = 0; links <= kMaxLinks; ++links) {
    const auto place = split(path);
    // A directory by its own name is opened as it stands; it is not sent.
    FdCloser dir{place ? open_dir(place->first) : -1};
    if (place && dir.fd < 0) return failed(errno);
    FdCloser fd{place ? ::openat(dir.fd, place->second.c_str(), kRead | O_NOFOLLOW)
                      : ::open(path.c_str(), kRead)};
    const int code = errno;
    tick();
    if (fd.fd < 0) {
      if (!place || code != ELOOP) return failed(code);
      // The last element is a link: its target, read here, is what the next pass opens.
      std::string target(PATH_MAX, '\0');
      const ssize_t n = ::readlinkat(dir.fd, place->second.c_str(), target.data(), target.size());
      tick();
      if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return failed(code);
      target.resize(static_cast<std::size_t>(n));
      path = target.front() == '/' ? fs::path(target) : place->first / target;
      continue;
    }
    struct stat st {};
    const int rc = ::fstat(fd.fd, &st);
    tick();
    if (rc != 0) return failed(errno);
    if (is_own && (place ? is_own(dir.fd, place->second, &st) : is_own(fd.fd, {}, &st)))
      return err(own_files_refusal(asked));
    return OpenFile(fd.release(), st);
  }
  return failed(ELOOP);
}

void download(std::string_view text, const vl_protocol::Uuid& request_id, const session::SendFn& send,
              AckSource& acks, const std::atomic<bool>& cancel, const DownloadOptions& options) {
  download(open_for_download(text, options.desktop), text, request_id, send, acks, cancel, options);
}

void download(Result<OpenFile> file, std::string_view text, const vl_protocol::Uuid& request_id,
              const session::SendFn& send, AckSource& acks, const std::atomic<bool>& cancel,
              const DownloadOptions& options) {
  if (!file) {
    send(final_error(request_id, std::move(file).error()));
    return;
  }
  const int fd = file->fd();
  const struct stat& st = file->st();
  if (!S_ISREG(st.st_mode)) {
    send(final_error(request_id, std::string(text) + ": not a regular file"));
    return;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);

  // Files of procfs and sysfs report 0: such a length is no end, only the end of data is.
  const auto total = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t sent = 0;
  std::uint64_t acked = 0;
  // An offset past what was sent would open the window for bytes not sent yet.
  const auto take_ack = [&](std::uint64_t offset) { acked = std::max(acked, std::min(offset, sent)); };
  while (!cancel.load()) {
    while (sent - std::min(acked, sent) >= kWindow) {
      std::uint64_t offset = 0;
      const auto waited = acks.wait(options.ack_wait, offset);
      tick();
      switch (waited) {
        case AckWait::Got:
          take_ack(offset);
          continue;
        case AckWait::TimedOut:
          send(final_error(request_id, "transfer timed out (no acknowledgement)"));
          return;
        case AckWait::Closed:
          return;
      }
    }
    while (auto offset = acks.try_take()) take_ack(*offset);
    if (!hold_while_congested(options, cancel)) return;

    FileChunk chunk{request_id, sent, total, vl_protocol::Bytes(kChunkSize), false, std::nullopt};
    ssize_t n = 0;
    do {
      n = ::read(fd, chunk.data.data(), kChunkSize);
    } while (n < 0 && errno == EINTR);
    tick();
    if (n < 0) {
      send(final_error(request_id, system_text(errno)));
      return;
    }
    chunk.data.resize(static_cast<std::size_t>(n));
    chunk.eof = n == 0 || (total > 0 && sent + static_cast<std::uint64_t>(n) >= total);
    send(chunk);
    tick();
    sent += static_cast<std::uint64_t>(n);
    if (chunk.eof) return;
  }
}

}  // namespace vl_agent::files
