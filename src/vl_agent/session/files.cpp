#include "vl_agent/session/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <thread>

#include "vl_protocol/messages/session.hpp"
#include "vl_protocol/utf8.hpp"

namespace vl_agent::files {

namespace fs = std::filesystem;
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

// Lower-cases by Unicode rules where the C library knows them.
std::string lower(std::string_view name) {
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  std::string out;
  out.reserve(name.size());
  while (!name.empty()) {
    const auto d = vl_protocol::utf8::decode(name);
    if (!d) {
      vl_protocol::utf8::append(out, vl_protocol::utf8::kReplacement);
      name.remove_prefix(vl_protocol::utf8::invalid_prefix_length(name));
      continue;
    }
    char32_t cp = d->code_point;
    if (utf8 != locale_t{}) {
      const auto l = ::towlower_l(static_cast<wint_t>(cp), utf8);
      if (l <= 0x10FFFF && !(l >= 0xD800 && l <= 0xDFFF)) cp = static_cast<char32_t>(l);
    } else if (cp >= 'A' && cp <= 'Z') {
      cp += 'a' - 'A';
    }
    vl_protocol::utf8::append(out, cp);
    name.remove_prefix(d->length);
  }
  return out;
}

vl_protocol::time::Timestamp to_timestamp(const struct timespec& ts) {
  return {static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
}

}  // namespace

fs::path desktop_dir() {
  std::optional<fs::path> home = env_path("HOME");
  if (home) {
    std::error_code ec;
    if (auto xdg = xdg_desktop(*home); xdg && fs::is_directory(*xdg, ec)) return *xdg;
    if (fs::is_directory(*home / "Desktop", ec)) return *home / "Desktop";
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

Result<Listing> list(std::string_view text, const fs::path& desktop) {
  if (vl_protocol::utf8::trim(text).empty()) return Listing{"", {FileEntry{"/", true, 0, std::nullopt}}};
  const fs::path dir_path = resolve(text, desktop);
  DIR* dir = ::opendir(dir_path.c_str());
  if (dir == nullptr) return err(dir_path.string() + ": " + system_text(errno));
  const int dfd = ::dirfd(dir);
  std::vector<FileEntry> entries;
  while (entries.size() < kListLimit) {
    errno = 0;
    const dirent* ent = ::readdir(dir);
    if (ent == nullptr) break;
    const std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    FileEntry e;
    e.name = vl_protocol::utf8::sanitize(name);
    struct stat st {};
    if (::fstatat(dfd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      e.is_dir = S_ISDIR(st.st_mode);
      e.size = e.is_dir ? 0 : static_cast<std::uint64_t>(st.st_size);
      e.modified = to_timestamp(st.st_mtim);
    } else {
      e.is_dir = ent->d_type == DT_DIR;
    }
    entries.push_back(std::move(e));
  }
  ::closedir(dir);
  std::vector<std::pair<std::string, FileEntry>> keyed;
  keyed.reserve(entries.size());
  for (auto& e : entries) keyed.emplace_back(lower(e.name), std::move(e));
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
  return ec ? abs.lexically_normal() : canon;
}

Result<Upload> Upload::start(std::string_view text, const fs::path& desktop, const InUse& in_use) {
  const fs::path path = resolve(text, desktop);
  const std::string_view trimmed = vl_protocol::utf8::trim(text);
  const fs::path name = path.filename();
  if (name.empty() || name == ".." || name == "." || (!trimmed.empty() && trimmed.back() == ':'))
    return err("upload needs a file name");
  Upload up;
  up.path_ = path;
  up.partial_ = fs::path(path.string() + ".partial");
  up.key_ = upload_key(path);
  // Two uploads to one file would share the partial file and interleave their bytes.
  if (in_use && in_use(up.key_))
    return err(path.string() + ": another upload to this file is already running");
  // A link planted at the partial name would take the bytes somewhere else.
  up.fd_ = ::open(up.partial_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (up.fd_ < 0) return err(up.partial_.string() + ": " + system_text(errno));
  up.buffer_.reserve(kUploadBuffer);
  return up;
}

Upload::Upload(Upload&& other) noexcept
    : path_(std::move(other.path_)),
      partial_(std::move(other.partial_)),
      key_(std::move(other.key_)),
      fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)),
      written_(other.written_) {}

Upload& Upload::operator=(Upload&& other) noexcept {
  if (this != &other) {
    abort();
    path_ = std::move(other.path_);
    partial_ = std::move(other.partial_);
    key_ = std::move(other.key_);
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
    written_ = other.written_;
  }
  return *this;
}

Upload::~Upload() {
  abort();
}

void Upload::close_fd() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Upload::abort() {
  if (fd_ < 0) return;
  (void)flush();
  close_fd();
  ::unlink(partial_.c_str());
}

Result<void> Upload::flush() {
  std::size_t done = 0;
  while (done < buffer_.size()) {
    const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(done));
      return err(system_text(code));
    }
    done += static_cast<std::size_t>(n);
  }
  buffer_.clear();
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
  if (end) {
    if (auto r = flush(); !r) return err(r.error());
    close_fd();
    std::error_code ec;
    fs::rename(partial_, path_, ec);
    if (ec) {
      ::unlink(partial_.c_str());
      return err(path_.string() + ": " + ec.message());
    }
  }
  return end;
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
  }
  return !cancel.load();
}

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

void download(std::string_view text, const vl_protocol::Uuid& request_id, const session::SendFn& send,
              AckSource& acks, const std::atomic<bool>& cancel, const DownloadOptions& options) {
  const fs::path path = resolve(text, options.desktop);
  // Non-blocking, so a FIFO without a writer cannot hold the thread; only regular files go on.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    send(final_error(request_id, std::string(text) + ": " + system_text(errno)));
    return;
  }
  FdCloser closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    send(final_error(request_id, std::string(text) + ": " + system_text(errno)));
    return;
  }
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
      switch (acks.wait(options.ack_wait, offset)) {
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
    if (n < 0) {
      send(final_error(request_id, system_text(errno)));
      return;
    }
    chunk.data.resize(static_cast<std::size_t>(n));
    chunk.eof = n == 0 || (total > 0 && sent + static_cast<std::uint64_t>(n) >= total);
    send(chunk);
    sent += static_cast<std::uint64_t>(n);
    if (chunk.eof) return;
  }
}

}  // namespace vl_agent::files
