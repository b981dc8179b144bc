#include "vl_updater/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "vl_updater/files.hpp"

namespace vl_updater {

namespace manifest = vl_protocol::manifest;
using vl_protocol::err;
using vl_protocol::Result;

namespace {

// The status that says the server continues from the asked offset.
constexpr long kPartialContent = 206;
// The status that says the asked offset lies beyond the package.
constexpr long kRangeNotSatisfiable = 416;

Result<void, UpdateError> write_all(int fd, std::span<const char> bytes, const std::filesystem::path& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(UpdateError::io(files::path_error(path)));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// Restarts the partial file from its first byte.
Result<void, UpdateError> truncate_to_start(int fd, const std::filesystem::path& path) {
  if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0)
    return err(UpdateError::io(files::path_error(path)));
  return {};
}

// Where the GET starts: the partial file's size when the server's length says there
// is more to fetch, or when it gives no usable length; zero otherwise.
Result<std::uint64_t, UpdateError> start_offset(int fd, const std::filesystem::path& partial,
                                                const std::string& url, const http::Limits& probe) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return err(UpdateError::io(files::path_error(partial)));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size == 0) return std::uint64_t{0};
  auto length = http::head_length(url, probe);
  if (length && *length && size >= **length) {
    auto restarted = truncate_to_start(fd, partial);
    if (!restarted) return err(restarted.error());
    return std::uint64_t{0};
  }
  return size;
}

// One GET from `offset` into the partial file.
Result<void, http::Failure> fetch_into(int fd, const std::filesystem::path& partial, const std::string& url,
                                       std::uint64_t offset, const DownloadLimits& limits,
                                       std::optional<UpdateError>& file_error) {
  std::vector<std::string> headers;
  if (offset > 0) headers.push_back("Range: bytes=" + std::to_string(offset) + "-");
  std::uint64_t held = 0;  // bytes of the package in the partial file
  http::Sink sink;
  sink.start = [&](long status) {
    // Anything but 206 carries the whole package.
    held = status == kPartialContent ? offset : 0;
    if (status != kPartialContent) {
      auto restarted = truncate_to_start(fd, partial);
      if (!restarted) file_error = restarted.error();
      return static_cast<bool>(restarted);
    }
    if (::lseek(fd, 0, SEEK_END) >= 0) return true;
    file_error = UpdateError::io(files::path_error(partial));
    return false;
  };
  sink.data = [&](std::span<const char> bytes) {
    held += bytes.size();
    if (held > limits.max_bytes) {
      // Kept, it would be resumed and refused again at every check.
      (void)truncate_to_start(fd, partial);
      file_error =
          UpdateError::network("the package is larger than " + std::to_string(limits.max_bytes) + " bytes");
      return false;
    }
    auto written = write_all(fd, bytes, partial);
    if (!written) file_error = written.error();
    return static_cast<bool>(written);
  };
  auto status = http::get_stream(url, headers, limits.transfer, sink);
  if (!status) return err(std::move(status).error());
  return {};
}

// The rename's fall-back: a plain copy, every failure ignored.
void copy_quietly(const std::filesystem::path& from, const std::filesystem::path& to) {
  auto in = files::open_regular_for_reading(from);
  if (!in) return;
  files::Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return;
  char buffer[64 * 1024];
  while (true) {
    const ssize_t n = ::read(in->get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    if (!write_all(out.get(), std::span<const char>(buffer, static_cast<std::size_t>(n)), to)) return;
  }
}

}  // namespace

std::filesystem::path package_dir(const std::filesystem::path& data_dir) {
  return data_dir / kPackageDirName;
}

std::optional<std::string> package_file_name(std::string_view package_url) {
  const std::size_t slash = package_url.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? package_url : package_url.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return std::string(name);
}

Result<void, UpdateError> download_verified_resumable(const manifest::UpdateManifest& m,
                                                      const std::filesystem::path& destination,
                                                      const DownloadLimits& limits) {
  std::filesystem::path partial = destination;
  partial += ".part";
  {
    // Never through a link: a link planted under this name must not redirect the write.
    constexpr int kFlags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC;
    files::Fd fd(::open(partial.c_str(), kFlags | O_CREAT | O_EXCL, 0600));
    const bool created = static_cast<bool>(fd);
    if (!fd && errno == EEXIST) fd = files::Fd(::open(partial.c_str(), kFlags));
    if (!fd) return err(UpdateError::io(files::path_error(partial)));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return err(UpdateError::io(files::path_error(partial)));
    if (!S_ISREG(st.st_mode)) return err(UpdateError::io(partial.string() + ": not a regular file"));
    // A file this call made and never wrote to (a refused address, a refused redirect, no
    // answer) does not stay behind.
    struct RemoveIfUnused {
      const files::Fd& fd;
      const std::filesystem::path& path;
      bool armed;
      ~RemoveIfUnused() {
        struct stat now {};
        if (armed && ::fstat(fd.get(), &now) == 0 && now.st_size == 0) ::unlink(path.c_str());
      }
    } unused{fd, partial, created};

    auto offset = start_offset(fd.get(), partial, m.package_url, limits.probe);
    if (!offset) return err(offset.error());
    std::optional<UpdateError> file_error;
    auto fetched = fetch_into(fd.get(), partial, m.package_url, *offset, limits, file_error);
    if (!fetched && !file_error && fetched.error().status == kRangeNotSatisfiable && *offset > 0) {
      // The partial file is as long as the package or longer: start again, once.
      auto restarted = truncate_to_start(fd.get(), partial);
      if (!restarted) return err(restarted.error());
      fetched = fetch_into(fd.get(), partial, m.package_url, 0, limits, file_error);
    }
    if (file_error) return err(*file_error);
    if (!fetched) return err(UpdateError::network(fetched.error().text));
    unused.armed = false;
  }
  if (::rename(partial.c_str(), destination.c_str()) != 0) {
    copy_quietly(partial, destination);
    ::unlink(partial.c_str());
  }
  auto verified = verify_file_sha256(destination, m.sha256);
  if (!verified) {
    ::unlink(destination.c_str());
    return verified;
  }
  return {};
}

Result<void, UpdateError> verify_file_sha256(const std::filesystem::path& path,
                                             std::string_view expected_hex) {
  auto fd = files::open_regular_for_reading(path);
  if (!fd) return err(fd.error());
  auto digest = files::sha256_hex(fd->get(), path);
  if (!digest) return err(digest.error());
  if (!files::digest_matches(*digest, expected_hex)) return err(UpdateError::hash_mismatch());
  return {};
}

}  // namespace vl_updater
