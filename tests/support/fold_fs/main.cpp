// A view of a directory that finds names in any letter case, as a FAT, exFAT or NTFS stick
// does: each name of a path is looked up as given, then among its folder's entries ignoring
// ASCII case; a new name is stored as given. Inode numbers are the backing files' own, so
// every spelling of a name is the same file, as on such a stick; with --numbers-per-name the
// library numbers each spelling on its own, as exFAT through FUSE or CIFS with noserverino
// do. For the tests of the agent's files guard; run as
// `vl_fold_fs [--numbers-per-name] <backing directory> <mount point> -f -o auto_unmount`.
#define FUSE_USE_VERSION 31
#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdio.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

std::string g_backing;
bool g_numbers_per_name = false;

// The backing path of `path` (absolute in the view).
std::string backing(const char* path) {
  std::string out = g_backing;
  std::string_view rest(path);
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of('/');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = rest.find('/');
    std::string name(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    struct stat st {};
    if (::lstat((out + "/" + name).c_str(), &st) != 0) {
      if (DIR* dir = ::opendir(out.c_str())) {
        while (const dirent* ent = ::readdir(dir)) {
          const std::string_view found = ent->d_name;
          if (found != "." && found != ".." && ::strcasecmp(ent->d_name, name.c_str()) == 0) {
            name = ent->d_name;
            break;
          }
        }
        ::closedir(dir);
      }
    }
    out += "/" + name;
  }
  return out;
}

int result(int rc) {
  return rc < 0 ? -errno : 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc > 1 && std::string_view(argv[1]) == "--numbers-per-name") {
    g_numbers_per_name = true;
    argv[1] = argv[0];
    --argc;
    ++argv;
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s [--numbers-per-name] <backing directory> <mount point> [fuse options]\n",
                 argv[0]);
    return 2;
  }
  char real[PATH_MAX];
  if (::realpath(argv[1], real) == nullptr) {
    std::perror(argv[1]);
    return 2;
  }
  g_backing = real;

  fuse_operations ops{};
  ops.init = [](fuse_conn_info*, fuse_config* cfg) -> void* {
    // Nothing cached in the kernel: every spelling is asked of this view each time.
    cfg->use_ino = g_numbers_per_name ? 0 : 1;
    cfg->entry_timeout = 0;
    cfg->negative_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->hard_remove = 1;
    return nullptr;
  };
  ops.getattr = [](const char* path, struct stat* st, fuse_file_info* fi) {
    return result(fi != nullptr ? ::fstat(static_cast<int>(fi->fh), st) : ::lstat(backing(path).c_str(), st));
  };
  ops.readlink = [](const char* path, char* buf, size_t size) {
    const ssize_t n = ::readlink(backing(path).c_str(), buf, size - 1);
    if (n < 0) return -errno;
    buf[n] = '\0';
    return 0;
  };
  ops.mknod = [](const char* path, mode_t mode, dev_t rdev) {
    return result(::mknod(backing(path).c_str(), mode, rdev));
  };
  ops.mkdir = [](const char* path, mode_t mode) { return result(::mkdir(backing(path).c_str(), mode)); };
  ops.unlink = [](const char* path) { return result(::unlink(backing(path).c_str())); };
  ops.rmdir = [](const char* path) { return result(::rmdir(backing(path).c_str())); };
  ops.symlink = [](const char* target, const char* path) {
    return result(::symlink(target, backing(path).c_str()));
  };
  ops.rename = [](const char* from, const char* to, unsigned int flags) {
    return result(::renameat2(AT_FDCWD, backing(from).c_str(), AT_FDCWD, backing(to).c_str(), flags));
  };
  ops.link = [](const char* from, const char* to) {
    return result(::link(backing(from).c_str(), backing(to).c_str()));
  };
  ops.chmod = [](const char* path, mode_t mode, fuse_file_info*) {
    return result(::chmod(backing(path).c_str(), mode));
  };
  ops.chown = [](const char* path, uid_t uid, gid_t gid, fuse_file_info*) {
    return result(::lchown(backing(path).c_str(), uid, gid));
  };
  ops.truncate = [](const char* path, off_t size, fuse_file_info* fi) {
    return result(fi != nullptr ? ::ftruncate(static_cast<int>(fi->fh), size)
                                : ::truncate(backing(path).c_str(), size));
  };
  ops.utimens = [](const char* path, const struct timespec tv[2], fuse_file_info*) {
    return result(::utimensat(AT_FDCWD, backing(path).c_str(), tv, AT_SYMLINK_NOFOLLOW));
  };
  ops.open = [](const char* path, fuse_file_info* fi) {
    const int fd = ::open(backing(path).c_str(), fi->flags);
    if (fd < 0) return -errno;
    fi->fh = static_cast<uint64_t>(fd);
    return 0;
  };
  ops.create = [](const char* path, mode_t mode, fuse_file_info* fi) {
    const int fd = ::open(backing(path).c_str(), fi->flags | O_CREAT, mode);
    if (fd < 0) return -errno;
    fi->fh = static_cast<uint64_t>(fd);
    return 0;
  };
  ops.read = [](const char*, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
    const ssize_t n = ::pread(static_cast<int>(fi->fh), buf, size, offset);
    return n < 0 ? -errno : static_cast<int>(n);
  };
  ops.write = [](const char*, const char* buf, size_t size, off_t offset, fuse_file_info* fi) {
    const ssize_t n = ::pwrite(static_cast<int>(fi->fh), buf, size, offset);
    return n < 0 ? -errno : static_cast<int>(n);
  };
  ops.statfs = [](const char* path, struct statvfs* st) {
    return result(::statvfs(backing(path).c_str(), st));
  };
  ops.release = [](const char*, fuse_file_info* fi) { return result(::close(static_cast<int>(fi->fh))); };
  ops.fsync = [](const char*, int, fuse_file_info* fi) { return result(::fsync(static_cast<int>(fi->fh))); };
  ops.readdir = [](const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*,
                   fuse_readdir_flags) {
    DIR* dir = ::opendir(backing(path).c_str());
    if (dir == nullptr) return -errno;
    while (const dirent* ent = ::readdir(dir))
      fill(buf, ent->d_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    ::closedir(dir);
    return 0;
  };
  ops.access = [](const char* path, int mask) { return result(::access(backing(path).c_str(), mask)); };
  // Fuse reads the mount point and its options from here on.
  argv[1] = argv[0];
  return fuse_main(argc - 1, argv + 1, &ops, nullptr);
}
