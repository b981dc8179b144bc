// File helpers of the update library: descriptors that close themselves, opening
// without following links, the private package directory, SHA-256 of an open file.
// Any thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "vl_protocol/result.hpp"
#include "vl_updater/error.hpp"

namespace vl_updater::files {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_ = -1;
};

// The operating system's text for an errno value.
std::string os_error(int error_number);

// "{path}: {os text}" for the current errno.
std::string path_error(const std::filesystem::path& path);

// Opens a regular file for reading; a link or anything but a regular file is refused.
vl_protocol::Result<Fd, UpdateError> open_regular_for_reading(const std::filesystem::path& path);

// Creates `dir` (mode 0700) when missing; an existing one must be a real directory
// owned by this user, and is set to 0700.
vl_protocol::Result<void, UpdateError> ensure_private_dir(const std::filesystem::path& dir);

// SHA-256 of bytes given piece by piece.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, std::size_t size);
  // Lower-case hexadecimal digest of everything given; the hasher starts again empty.
  std::string hex();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// Lower-case hexadecimal SHA-256 of everything from the descriptor's current offset
// on, read in 64 KiB pieces.
vl_protocol::Result<std::string, UpdateError> sha256_hex(int fd,
                                                         const std::filesystem::path& path_for_errors);

// Trimmed expected text equal to the digest apart from ASCII case.
bool digest_matches(std::string_view actual_hex, std::string_view expected);

}  // namespace vl_updater::files
