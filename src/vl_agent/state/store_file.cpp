#include "vl_agent/state/store_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

namespace vl_agent::store_file {

using vl_protocol::err;
using vl_protocol::Result;

namespace {

// Temporary names already taken (a crash can leave one behind) are skipped this many times.
constexpr int kTempNameAttempts = 16;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the result, so that a deferred write error is not lost.
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::atomic<unsigned> temp_counter{0};

}  // namespace

std::string os_error_text(int error_number) {
  return std::system_category().message(error_number);
}

Result<std::string> read(const std::filesystem::path& path) {
  // Non-blocking open so that a FIFO in place of the file cannot stall the caller.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return err(os_error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return err(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return err(os_error_text(EINVAL));
  if (static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) return err(os_error_text(EFBIG));
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(os_error_text(errno));
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > kMaxFileBytes) return err(os_error_text(EFBIG));
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes, Secrecy secrecy) {
  const mode_t mode = secrecy == Secrecy::Secret ? 0600 : 0666;
  const std::string base = path.filename().string();
  std::filesystem::path temp;
  int raw = -1;
  for (int attempt = 0; attempt < kTempNameAttempts && raw < 0; ++attempt) {
    temp = path;
    temp.replace_filename(fmt::format(".{}.{}.{}.tmp", base, ::getpid(), temp_counter.fetch_add(1)));
    // O_EXCL: never write through a file (or link) someone placed under the temporary name.
    raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (raw < 0 && errno != EEXIST) return err(os_error_text(errno));
  }
  if (raw < 0) return err(os_error_text(EEXIST));
  Fd fd(raw);
  auto fail = [&](int error_number) -> Result<void> {
    ::unlink(temp.c_str());
    return err(os_error_text(error_number));
  };
  // The umask may have taken more than group and other bits; a secret file is exactly 0600.
  if (secrecy == Secrecy::Secret && ::fchmod(fd.get(), 0600) != 0) return fail(errno);
  if (!write_all(fd.get(), bytes)) return fail(errno);
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (fd.close() != 0) return fail(errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);
  return {};
}

}  // namespace vl_agent::store_file
