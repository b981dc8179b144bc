// A file system that never answers, as a network mount does whose server has gone: every
// operation on it waits until this process ends, which fails whoever still waits. For the
// end-to-end tests; run as `vl_hung_fs <mount point> -f -o auto_unmount`.
#define FUSE_USE_VERSION 31
#include <fuse.h>
#include <unistd.h>

namespace {

int hang() {
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char* argv[]) {
  fuse_operations ops{};
  ops.getattr = [](const char*, struct stat*, fuse_file_info*) { return hang(); };
  ops.readlink = [](const char*, char*, size_t) { return hang(); };
  ops.mknod = [](const char*, mode_t, dev_t) { return hang(); };
  ops.mkdir = [](const char*, mode_t) { return hang(); };
  ops.unlink = [](const char*) { return hang(); };
  ops.rename = [](const char*, const char*, unsigned int) { return hang(); };
  ops.truncate = [](const char*, off_t, fuse_file_info*) { return hang(); };
  ops.open = [](const char*, fuse_file_info*) { return hang(); };
  ops.read = [](const char*, char*, size_t, off_t, fuse_file_info*) { return hang(); };
  ops.write = [](const char*, const char*, size_t, off_t, fuse_file_info*) { return hang(); };
  ops.flush = [](const char*, fuse_file_info*) { return hang(); };
  ops.opendir = [](const char*, fuse_file_info*) { return hang(); };
  ops.readdir = [](const char*, void*, fuse_fill_dir_t, off_t, fuse_file_info*, fuse_readdir_flags) {
    return hang();
  };
  ops.access = [](const char*, int) { return hang(); };
  ops.create = [](const char*, mode_t, fuse_file_info*) { return hang(); };
  return fuse_main(argc, argv, &ops, nullptr);
}
