// A file system standing in for a network share, for the end-to-end tests:
//
//   vl_hung_fs <mount point> [--backing DIR [--delay OP=MS[xN]] [--fail OP=ERRNO] [--stall OP]]...
//              -f -o auto_unmount
//
// Alone it never answers, as a mount whose server has gone: every operation waits until this
// process ends, which fails whoever still waits. With --backing it passes every operation
// through to DIR, where the test sees what landed, as a share that is alive; the operations
// named are slow (delayed MS milliseconds, only the first N times when given), fail with an
// error (EIO, ENOSPC, EDQUOT or a number), or never answer (a share that stopped after the
// open). OP is the name of an operation below: "open" (also of a file just made), "read",
// "write", "flush" (the close), "getattr", "unlink", "rename"...
// It has no create operation: the kernel makes a file by mknod, then opens it, without
// holding its folder during the open, so a slow create ("--delay open") holds only itself.
#define FUSE_USE_VERSION 31
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

int hang() {
  for (;;) ::pause();
}

struct Rule {
  int delay_ms = 0;
  int times = -1;  // how many calls it still applies to; -1: all
  int error = 0;
  bool stall = false;
};

std::string backing;  // empty: a dead mount
std::map<std::string, Rule> rules;
std::mutex rules_mutex;

// What an operation does before its work: 0 to go on, or the error to answer.
int step(const char* op) {
  if (backing.empty()) return hang();
  Rule rule;
  {
    std::lock_guard lock(rules_mutex);
    const auto it = rules.find(op);
    if (it == rules.end() || it->second.times == 0) return 0;
    if (it->second.times > 0) --it->second.times;
    rule = it->second;
  }
  if (rule.stall) return hang();
  std::this_thread::sleep_for(std::chrono::milliseconds(rule.delay_ms));
  return -rule.error;
}

std::string real(const char* path) {
  return backing + path;
}

int result(int rc) {
  return rc < 0 ? -errno : 0;
}

int error_number(const std::string& name) {
  const std::map<std::string, int> known{{"EIO", EIO}, {"ENOSPC", ENOSPC}, {"EDQUOT", EDQUOT}};
  const auto it = known.find(name);
  return it != known.end() ? it->second : std::atoi(name.c_str());
}

// Takes this program's options out of argv; what is left goes to FUSE.
bool parse(std::vector<char*>& args) {
  std::vector<char*> rest;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string flag = args[i];
    if (flag != "--backing" && flag != "--delay" && flag != "--fail" && flag != "--stall") {
      rest.push_back(args[i]);
      continue;
    }
    if (++i == args.size()) return false;
    const std::string value = args[i];
    if (flag == "--backing") {
      backing = value;
      continue;
    }
    const auto eq = value.find('=');
    const std::string op = value.substr(0, eq);
    const std::string arg = eq == std::string::npos ? std::string() : value.substr(eq + 1);
    Rule& rule = rules[op];
    if (flag == "--stall") {
      rule.stall = true;
    } else if (flag == "--fail") {
      rule.error = error_number(arg);
    } else {
      rule.delay_ms = std::atoi(arg.c_str());
      if (const auto x = arg.find('x'); x != std::string::npos) rule.times = std::atoi(arg.c_str() + x + 1);
    }
  }
  args = rest;
  return !(backing.empty() && !rules.empty());
}

}  // namespace

int main(int argc, char* argv[]) {
  std::vector<char*> args(argv, argv + argc);
  if (!parse(args)) {
    std::fprintf(stderr,
                 "usage: %s <mount point> [--backing DIR [--delay OP=MS[xN]] [--fail OP=ERRNO] "
                 "[--stall OP]]... [FUSE options]\n",
                 argv[0]);
    return 2;
  }
  fuse_operations ops{};
  ops.getattr = [](const char* path, struct stat* st, fuse_file_info* fi) {
    if (int e = step("getattr")) return e;
    return result(fi ? ::fstat(static_cast<int>(fi->fh), st) : ::lstat(real(path).c_str(), st));
  };
  ops.readlink = [](const char* path, char* buf, size_t size) {
    if (int e = step("readlink")) return e;
    const ssize_t n = ::readlink(real(path).c_str(), buf, size - 1);
    if (n < 0) return -errno;
    buf[n] = '\0';
    return 0;
  };
  ops.mknod = [](const char* path, mode_t mode, dev_t dev) {
    if (int e = step("mknod")) return e;
    return result(::mknod(real(path).c_str(), mode, dev));
  };
  ops.mkdir = [](const char* path, mode_t mode) {
    if (int e = step("mkdir")) return e;
    return result(::mkdir(real(path).c_str(), mode));
  };
  ops.unlink = [](const char* path) {
    if (int e = step("unlink")) return e;
    return result(::unlink(real(path).c_str()));
  };
  ops.rename = [](const char* from, const char* to, unsigned int flags) {
    if (int e = step("rename")) return e;
    if (flags != 0) return -EINVAL;
    return result(::rename(real(from).c_str(), real(to).c_str()));
  };
  ops.truncate = [](const char* path, off_t size, fuse_file_info* fi) {
    if (int e = step("truncate")) return e;
    return result(fi ? ::ftruncate(static_cast<int>(fi->fh), size) : ::truncate(real(path).c_str(), size));
  };
  ops.open = [](const char* path, fuse_file_info* fi) {
    if (int e = step("open")) return e;
    const int fd = ::open(real(path).c_str(), fi->flags);
    if (fd < 0) return -errno;
    fi->fh = static_cast<uint64_t>(fd);
    return 0;
  };
  ops.read = [](const char*, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
    if (int e = step("read")) return e;
    const ssize_t n = ::pread(static_cast<int>(fi->fh), buf, size, offset);
    return n < 0 ? -errno : static_cast<int>(n);
  };
  ops.write = [](const char*, const char* buf, size_t size, off_t offset, fuse_file_info* fi) {
    if (int e = step("write")) return e;
    const ssize_t n = ::pwrite(static_cast<int>(fi->fh), buf, size, offset);
    return n < 0 ? -errno : static_cast<int>(n);
  };
  ops.flush = [](const char*, fuse_file_info* fi) {
    if (int e = step("flush")) return e;
    return result(::close(::dup(static_cast<int>(fi->fh))));
  };
  ops.release = [](const char*, fuse_file_info* fi) {
    const int e = step("release");
    ::close(static_cast<int>(fi->fh));
    return e;
  };
  ops.readdir = [](const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*,
                   fuse_readdir_flags) {
    if (int e = step("readdir")) return e;
    DIR* dir = ::opendir(real(path).c_str());
    if (dir == nullptr) return -errno;
    while (const dirent* ent = ::readdir(dir)) fill(buf, ent->d_name, nullptr, 0, fuse_fill_dir_flags{});
    ::closedir(dir);
    return 0;
  };
  ops.opendir = [](const char*, fuse_file_info*) { return step("opendir"); };
  ops.access = [](const char* path, int mode) {
    if (int e = step("access")) return e;
    return result(::access(real(path).c_str(), mode));
  };
  if (backing.empty()) ops.create = [](const char*, mode_t, fuse_file_info*) { return hang(); };
  return fuse_main(static_cast<int>(args.size()), args.data(), &ops, nullptr);
}
