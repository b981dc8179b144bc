/*
 * Wraps POSIX descriptors and OpenSSL's digest so that each releases its resource on every return
 * path. Files are opened first and then examined through the descriptor, so the object checked is
 * the object used. Failures become Io errors built from errno.
 */
#include "vl_updater/files.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "vl_protocol/ascii.hpp"
#include "vl_protocol/hex.hpp"
#include "vl_protocol/utf8.hpp"

namespace vl_updater::files {

using vl_protocol::err;
using vl_protocol::Result;

namespace {

// The digest reads in pieces of this size through one buffer.
constexpr std::size_t kHashChunk = 64 * 1024;

}  // namespace

// Setting -1 makes a second call harmless, which the destructor relies on after an explicit reset.
void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string os_error(int error_number) {
  return std::error_code(error_number, std::generic_category()).message();
}

// Call it straight after the failed system call, since a later call may overwrite errno.
std::string path_error(const std::filesystem::path& path) {
  return path.string() + ": " + os_error(errno);
}

Result<Fd, UpdateError> open_regular_for_reading(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the type check
  // below then refuses it. O_NOFOLLOW covers only the last path component.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return err(UpdateError::io(path_error(path)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return err(UpdateError::io(path_error(path)));
  if (!S_ISREG(st.st_mode)) return err(UpdateError::io(path.string() + ": not a regular file"));
  // The flag was needed for the open alone, so the caller gets an ordinary blocking descriptor.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

Result<void, UpdateError> ensure_private_dir(const std::filesystem::path& dir) {
  // EEXIST is no failure here: the existing entry goes through the same checks as a new one.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return err(UpdateError::io(path_error(dir)));
  // Checked through a descriptor opened without following a link, so what is checked
  // is what gets its mode set.
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return err(UpdateError::io(path_error(dir)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return err(UpdateError::io(path_error(dir)));
  if (st.st_uid != ::geteuid()) return err(UpdateError::io(dir.string() + ": owned by another user"));
  // A directory found as 0755 is tightened to 0700. A new one may need this too, because the umask
  // can remove bits from mkdir's mode.
  if ((st.st_mode & 0777) != 0700 && ::fchmod(fd.get(), 0700) != 0)
    return err(UpdateError::io(path_error(dir)));
  return {};
}

struct Sha256::Ctx {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
  // Only an allocation failure can stop SHA-256 from starting; that breaks the process.
  if (!ctx_->md || EVP_DigestInit_ex(ctx_->md.get(), EVP_sha256(), nullptr) != 1) std::abort();
}

// Defined here because destroying the unique_ptr needs the complete Ctx, which the header only
// declares.
Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) {
  EVP_DigestUpdate(ctx_->md.get(), data, size);
}

std::string Sha256::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx_->md.get(), digest, &length);
  // Finalising ends the digest context, so it must be initialised again before another update.
  EVP_DigestInit_ex(ctx_->md.get(), EVP_sha256(), nullptr);
  return vl_protocol::hex::lower(std::span<const std::uint8_t>(digest, length));
}

// Moves the descriptor's offset to the end of the file. An empty file is no error and yields the
// digest of zero bytes.
Result<std::string, UpdateError> sha256_hex(int fd, const std::filesystem::path& path_for_errors) {
  Sha256 hasher;
  std::vector<unsigned char> buffer(kHashChunk);
  while (true) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(UpdateError::io(path_error(path_for_errors)));
    if (n == 0) break;
    hasher.update(buffer.data(), static_cast<std::size_t>(n));
  }
  return hasher.hex();
}

// Only the expected text is trimmed; the actual digest is compared as given.
bool digest_matches(std::string_view actual_hex, std::string_view expected) {
  return vl_protocol::ascii::equals_ignore_case(actual_hex, vl_protocol::utf8::trim(expected));
}

}  // namespace vl_updater::files
