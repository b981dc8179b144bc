/*
 * Turns an open zip package into a directory tree and puts that tree where the target is by
 * renaming. The path-taking entry opens the package and hands its descriptor to
 * apply_zip_fd_to_dir, which clears leftovers, has unpack_into fill a sibling folder, then swaps
 * the folders. Entry names are checked before they are joined to a path, and one running byte
 * total is shared by the entries, so the size cap holds for the package as a whole. The order of
 * the renames and removals matters: it lets a later call recover from an interrupted swap.
 */
#include "vl_updater/unpack.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <charconv>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "vl_protocol/utf8.hpp"
#include "vl_updater/decide.hpp"
#include "vl_updater/files.hpp"

namespace vl_updater {

namespace fs = std::filesystem;
using vl_protocol::err;
using vl_protocol::Result;

namespace {

constexpr std::size_t kCopyChunk = 64 * 1024;

UpdateError zip_error(zip_error_t* error) {
  return UpdateError::io(std::string("zip: ") + zip_error_strerror(error));
}

UpdateError fs_error(const fs::path& path, const std::error_code& ec) {
  return UpdateError::io(path.string() + ": " + ec.message());
}

// Errors are dropped because a leftover that matters shows up later, as a failing mkdir or rename.
// A missing path is no error here.
void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

UpdateError too_large(std::uint64_t cap) {
  return UpdateError::io("zip: the package unpacks to more than " + std::to_string(cap) + " bytes");
}

Result<void, UpdateError> write_all(int fd, const char* data, std::size_t size, const fs::path& path) {
  // One write may take part of the data: if 40000 of 65536 bytes go out, the loop comes back for
  // the other 25536. An interrupted call is repeated with nothing advanced.
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(UpdateError::io(files::path_error(path)));
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

Result<void, UpdateError> make_dirs(const fs::path& dir) {
  std::error_code ec;
  // A directory that already exists leaves ec clear, so repeated calls for the same parent
  // succeed.
  fs::create_directories(dir, ec);
  if (ec) return err(fs_error(dir, ec));
  return {};
}

// The process's umask, read without changing it (umask(2) would, for every thread); none
// where the system does not say.
std::optional<mode_t> current_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) != 0) continue;
    const auto digits = line.find_first_not_of(" \t", 6);
    if (digits == std::string::npos) return std::nullopt;
    unsigned value = 0;
    // Read as octal: "0022" gives 022, so a finished file gets 0666 & ~022 = 0644.
    const auto parsed = std::from_chars(line.data() + digits, line.data() + line.size(), value, 8);
    if (parsed.ec != std::errc()) return std::nullopt;
    return static_cast<mode_t>(value & 0777);
  }
  return std::nullopt;
}

// A file written whole gets the mode it is installed with, 0666 less the umask: the folder it
// is in keeps it private until then. Without a known umask it stays private.
Result<void, UpdateError> give_installed_mode(int fd, const fs::path& path) {
  const auto mask = current_umask();
  // With no known mask the chmod is skipped and the call still succeeds.
  if (mask && ::fchmod(fd, 0666 & ~*mask) != 0) return err(UpdateError::io(files::path_error(path)));
  return {};
}

// Creates `path` as a new private file; an earlier entry of the same name is replaced.
// Never opens what another writer put there: a link, or a file it keeps open.
Result<files::Fd, UpdateError> create_new_file(const fs::path& path) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  files::Fd out(::open(path.c_str(), kFlags, 0600));
  // O_EXCL fails on whatever already has the name, so that entry is unlinked and the open tried
  // once more. unlink does not remove a directory, so a directory there stays an error.
  if (!out && errno == EEXIST && ::unlink(path.c_str()) == 0)
    out = files::Fd(::open(path.c_str(), kFlags, 0600));
  if (!out) return err(UpdateError::io(files::path_error(path)));
  return out;
}

// Streams one entry to disk chunk by chunk. `total` belongs to the caller and carries over from
// entry to entry; `hasher` may be null.
Result<void, UpdateError> extract_file(zip_t* archive, zip_uint64_t index, const fs::path& out_path,
                                       std::uint64_t& total, std::uint64_t cap, files::Sha256* hasher) {
  auto parent = make_dirs(out_path.parent_path());
  if (!parent) return parent;
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> entry(zip_fopen_index(archive, index, 0), &zip_fclose);
  if (!entry) return err(zip_error(zip_get_error(archive)));
  auto out = create_new_file(out_path);
  if (!out) return err(out.error());
  std::vector<char> buffer(kCopyChunk);
  while (true) {
    const zip_int64_t n = zip_fread(entry.get(), buffer.data(), buffer.size());
    if (n < 0) return err(zip_error(zip_file_get_error(entry.get())));
    if (n == 0) return give_installed_mode(out->get(), out_path);
    // Counted as written: an entry's declared size may lie.
    total += static_cast<std::uint64_t>(n);
    // Checked before the write, so no more than `cap` bytes reach the disk; exactly `cap` still
    // passes.
    if (total > cap) return err(too_large(cap));
    auto written = write_all(out->get(), buffer.data(), static_cast<std::size_t>(n), out_path);
    if (!written) return written;
    if (hasher) hasher->update(buffer.data(), static_cast<std::size_t>(n));
  }
}

Result<void, UpdateError> unpack_into(int zip_fd, const fs::path& dir, std::string_view version,
                                      const UnpackLimits& limits, WrittenFile* watch) {
  // A copy of its own for the archive reader, closed on exec as the original is (dup drops that).
  files::Fd own(::fcntl(zip_fd, F_DUPFD_CLOEXEC, 0));
  // The duplicate shares its file offset with the caller's descriptor, so this moves the caller's
  // position too.
  if (!own || ::lseek(own.get(), 0, SEEK_SET) != 0) return err(UpdateError::io(files::os_error(errno)));
  int code = 0;
  zip_t* raw = zip_fdopen(own.get(), ZIP_RDONLY, &code);
  if (!raw) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    // The message is built before zip_error_fini, which may free the text it is made from.
    const UpdateError e = zip_error(&error);
    zip_error_fini(&error);
    return err(e);
  }
  own.release();  // the archive owns it now
  std::unique_ptr<zip_t, decltype(&zip_discard)> archive(raw, &zip_discard);

  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  // Refused before anything is written when the declared sizes already exceed the cap.
  std::uint64_t declared = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0)
      return err(zip_error(zip_get_error(archive.get())));
    // An entry without a known size is skipped here and left to the count kept during extraction.
    // With a 1 GiB cap, two entries of 600 MiB are refused at the second, when the sum reaches
    // 1200 MiB.
    if ((st.valid & ZIP_STAT_SIZE) != 0) {
      declared += st.size;
      if (declared > limits.max_total_bytes) return err(too_large(limits.max_total_bytes));
    }
  }

  std::uint64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* raw_name = zip_get_name(archive.get(), index, ZIP_FL_ENC_RAW);
    if (!raw_name) return err(zip_error(zip_get_error(archive.get())));
    const std::string_view name(raw_name);
    // Must come before the join below: joining an absolute path with operator/ would drop `dir`
    // altogether. It also refuses empty names, which back() relies on.
    if (!safe_entry_name(name)) return err(UpdateError::malformed());
    const fs::path out_path = dir / fs::path(std::string(name));
    if (name.back() == '/' || name.back() == '\\') {
      auto made = make_dirs(out_path);
      if (!made) return made;
      continue;
    }
    // Normalized so that "./a" matches a watched "a".
    const bool watched = watch && fs::path(std::string(name)).lexically_normal() == fs::path(watch->name);
    files::Sha256 hasher;
    auto extracted = extract_file(archive.get(), index, out_path, total, limits.max_total_bytes,
                                  watched ? &hasher : nullptr);
    if (!extracted) return extracted;
    if (watched) {
      watch->found = true;
      // If the package repeats a name, the later entry replaces both the file and this digest, so
      // the two still agree.
      watch->sha256 = hasher.hex();
    }
  }

  const fs::path version_path = dir / kVersionFile;
  // Written after the entries, so it replaces a file of that name from the package, and the digest
  // below replaces that file's digest.
  auto out = create_new_file(version_path);
  if (!out) return err(out.error());
  if (watch && watch->name == kVersionFile) {
    files::Sha256 hasher;
    hasher.update(version.data(), version.size());
    watch->found = true;
    watch->sha256 = hasher.hex();
  }
  auto written = write_all(out->get(), version.data(), version.size(), version_path);
  if (!written) return written;
  return give_installed_mode(out->get(), version_path);
}

}  // namespace

// Walks the parts while tracking depth below the root. "a/../b" goes 1, 0, 1 and passes;
// "a/../../b" reaches -1 and is refused at once, whatever follows.
bool safe_entry_name(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos || name.front() == '/') return false;
  long depth = 0;
  while (!name.empty()) {
    const std::size_t slash = name.find('/');
    const std::string_view part = name.substr(0, slash);
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  return true;
}

Result<void, UpdateError> apply_zip_fd_to_dir(int zip_fd, const fs::path& target, std::string_view version,
                                              const UnpackLimits& limits, WrittenFile* watch) {
  // Both parts are needed to name the siblings: "/opt/agent/" has no file name and "agent" has no
  // parent.
  if (!target.has_filename()) return err(UpdateError::io("target has no name"));
  if (!target.has_parent_path()) return err(UpdateError::io("target has no parent"));
  const std::string name = vl_protocol::utf8::sanitize(target.filename().string());
  const fs::path fresh = target.parent_path() / (name + std::string(kFreshSuffix));
  const fs::path old = target.parent_path() / (name + std::string(kOldSuffix));
  std::error_code ec;

  remove_quietly(fresh);
  // An interrupted earlier swap left the previous content under the old name.
  if (!fs::exists(fs::symlink_status(target, ec)) && fs::is_directory(fs::symlink_status(old, ec))) {
    // Has to run before `old` is removed below, or the only remaining copy would be lost.
    fs::rename(old, target, ec);
    if (ec) return err(fs_error(old, ec));
  }
  remove_quietly(old);
  auto parent = make_dirs(target.parent_path());
  if (!parent) return parent;
  // Made by this call, so nothing another writer prepared in it can be met there.
  if (::mkdir(fresh.c_str(), 0700) != 0) return err(UpdateError::io(files::path_error(fresh)));

  // Clears the result of an earlier call but keeps the name to look for.
  if (watch) *watch = WrittenFile{watch->name, false, {}};
  auto unpacked = unpack_into(zip_fd, fresh, version, limits, watch);
  if (!unpacked) {
    remove_quietly(fresh);
    return unpacked;
  }
  if (fs::exists(fs::symlink_status(target, ec))) {
    // A directory cannot be renamed over a non-empty one, so the current content moves aside
    // first. Until the next rename nothing exists at `target`; a stop in between is what the
    // recovery above repairs.
    fs::rename(target, old, ec);
    if (ec) {
      remove_quietly(fresh);
      return err(fs_error(target, ec));
    }
  }
  fs::rename(fresh, target, ec);
  if (ec) {
    std::error_code ignored;
    // Puts the previous content back. Its own error is ignored so that the first failure is
    // reported; on a first install there is nothing to put back.
    fs::rename(old, target, ignored);
    return err(fs_error(fresh, ec));
  }
  remove_quietly(old);
  return {};
}

Result<void, UpdateError> apply_zip_to_dir(const fs::path& zip_path, const fs::path& target,
                                           std::string_view version, const UnpackLimits& limits) {
  // Checked here as well, so a bad target is reported before the package is opened.
  if (!target.has_filename()) return err(UpdateError::io("target has no name"));
  if (!target.has_parent_path()) return err(UpdateError::io("target has no parent"));
  auto fd = files::open_regular_for_reading(zip_path);
  if (!fd) return err(fd.error());
  return apply_zip_fd_to_dir(fd->get(), target, version, limits);
}

}  // namespace vl_updater
