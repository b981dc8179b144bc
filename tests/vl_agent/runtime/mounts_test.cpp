#include "vl_agent/runtime/mounts.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vl_agent::runtime {
namespace {

// Mount points as /proc/self/mountinfo writes them: a space as \040, nested mounts, one
// over-mounted, and a name that only starts like another mount.
const std::string kMountinfo =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "30 22 0:25 / /mnt/share rw,relatime shared:5 - nfs4 srv:/export rw\n"
    "31 30 0:26 / /mnt/share/inner rw shared:6 - tmpfs tmpfs rw\n"
    "32 22 0:27 / /mnt/my\\040disk rw shared:7 - fuse.hung hung rw\n"
    "33 22 0:28 / /media/back\\134slash rw - tmpfs tmpfs rw\n"
    "34 22 0:29 / /mnt/share rw - nfs4 srv:/other rw\n"
    "broken line\n";

TEST(Mounts, TheLongestMountPointAboveThePathByWholeNames) {
  const struct {
    const char* path;
    const char* mount;
  } cases[] = {
      {"/mnt/share/a/b.txt", "/mnt/share"},
      {"/mnt/share", "/mnt/share"},
      {"/mnt/share/inner/x", "/mnt/share/inner"},
      {"/mnt/shared/x", "/"},
      {"/mnt/my disk/file", "/mnt/my disk"},
      {"/media/back\\slash/f", "/media/back\\slash"},
      {"/mnt/share/inner/../a", "/mnt/share"},
      {"/mnt/./share//inner/", "/mnt/share/inner"},
      {"/home/user", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(mount_of(c.path, kMountinfo), std::filesystem::path(c.mount));
  }
}

TEST(Mounts, ARelativePathIsTakenFromTheWorkingDirectory) {
  const auto cwd = std::filesystem::current_path();
  const std::string info =
      "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n30 22 0:25 / " + cwd.string() + " rw - tmpfs t rw\n";
  EXPECT_EQ(mount_of("some/file", info), cwd);
}

TEST(Mounts, AMountIsHungWhileAnyMarkOnItIsHeld) {
  const std::filesystem::path mount = "/test/hung-mount";
  EXPECT_FALSE(HungMounts::hung(mount));
  auto first = HungMounts::mark(mount);
  auto second = HungMounts::mark(mount);
  EXPECT_TRUE(HungMounts::hung(mount));
  EXPECT_TRUE(HungMounts::any());
  EXPECT_FALSE(HungMounts::hung("/test"));
  first.reset();
  EXPECT_TRUE(HungMounts::hung(mount));
  second.reset();
  EXPECT_FALSE(HungMounts::hung(mount));
}

}  // namespace
}  // namespace vl_agent::runtime
