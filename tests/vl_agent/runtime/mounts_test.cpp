#include "vl_agent/runtime/mounts.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"
#include "support/fuse_mount.hpp"
#include "support/temp_dir.hpp"
#include "vl_agent/runtime/stuck_threads.hpp"
#include "vl_agent/runtime/work_watch.hpp"

namespace vl_agent::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Lines as /proc/self/mountinfo writes them: a space as \040, optional fields, a mount stacked
// over another, and lines that do not parse.
TEST(Mounts, TheTableReadsDevicesMountPointsAndTypes) {
  const auto entries = parse_mountinfo(
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "32 22 0:27 / /mnt/my\\040disk rw shared:7 master:2 - fuse.gvfsd-fuse gvfsd-fuse rw\n"
      "34 32 0:29 /sub /mnt/my\\040disk rw - nfs4 srv:/other rw\n"
      "broken line\n"
      "35 22 x:1 / /bad rw - tmpfs t rw\n"
      "36 22 0:30 / relative rw - tmpfs t rw");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].dev, makedev(8, 1));
  EXPECT_EQ(entries[0].point, fs::path("/"));
  EXPECT_EQ(entries[1].point, fs::path("/mnt/my disk"));
  EXPECT_EQ(entries[1].fstype, "fuse.gvfsd-fuse");
  EXPECT_TRUE(carries_shares(entries[1].fstype));
  EXPECT_FALSE(carries_shares(entries[2].fstype));
  EXPECT_EQ(entries[2].id, 34);
  EXPECT_EQ(entries[2].parent, 32);
  EXPECT_EQ(entries[2].dev, makedev(0, 29));
}

// The file system mounted at `dir`, read from the mount table, not from the mount.
FileSystemId mounted_at(const fs::path& dir) {
  std::ifstream in("/proc/self/mountinfo");
  std::stringstream text;
  text << in.rdbuf();
  FileSystemId out;
  for (const auto& e : parse_mountinfo(text.str()))
    if (e.point == dir) out = {e.dev, {}};
  return out;
}

// A walk in a thread of its own, watched: what its watch was last told, and its result.
struct Walk {
  explicit Walk(fs::path path) {
    thread = std::thread([this, path = std::move(path)] {
      WorkWatch::Scope scope(watch);
      done.set_value(walk(path));
    });
  }
  ~Walk() { thread.join(); }
  // Waits until the watch was told `fs` (it then hangs there).
  bool touches_within(const FileSystemId& fs, std::chrono::milliseconds limit) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      if (watch.touched() == fs) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  WorkWatch watch;
  std::promise<Walked> done;
  std::future<Walked> result = done.get_future();
  std::thread thread;
};

// A walk is charged to the file system that does not answer, not to the one its text starts
// on: a link into a dead mount, a ".." out of one, and a ".." after a link (taken where the
// link leads, not by the text) all hang on the dead mount, and their watch says so. Once work
// stuck there marks it, the same walks are answered at once without touching it.
TEST(Mounts, AWalkIsChargedToTheFileSystemThatDoesNotAnswer) {
  vl_test::TempDir root;
  fs::create_directories(root / "a");
  fs::create_directories(root / "b" / "c");
  vl_test::FuseMount dead(VL_HUNG_FS_BINARY, {}, root / "dead");
  if (!dead.why().empty()) GTEST_SKIP() << dead.why();
  const FileSystemId dead_fs = mounted_at(dead.dir());
  ASSERT_TRUE(dead_fs.known());
  fs::create_directory_symlink(dead.dir(), root / "nas");
  fs::create_directory_symlink(root / "b" / "c", root / "a" / "link");
  fs::create_directory_symlink("../nas", root / "b" / "f");
  const std::vector<fs::path> paths = {
      root / "nas" / "file.txt",
      dead.dir() / "x" / ".." / ".." / "a",
      root / "a" / "link" / ".." / "f" / "x",
  };
  std::vector<std::unique_ptr<Walk>> walks;
  // Fails what still waits there before the walks are joined, whatever the test found.
  struct Released {
    vl_test::FuseMount& mount;
    ~Released() { mount.release(); }
  } released{dead};
  for (const auto& path : paths) walks.push_back(std::make_unique<Walk>(path));
  for (std::size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i].string());
    EXPECT_TRUE(walks[i]->touches_within(dead_fs, 10s)) << "told " << walks[i]->watch.touched().text();
    EXPECT_EQ(walks[i]->result.wait_for(50ms), std::future_status::timeout) << "the dead mount answered";
  }

  // Work stuck there for its bound marks it; a walk that would touch it stops before it.
  auto stuck_watch = std::make_shared<WorkWatch>();
  stuck_watch->touching(dead_fs);
  StuckThreads::Thread stuck;
  stuck.let_go(StuckThreads::new_share(), stuck_watch, 0ms);
  EXPECT_TRUE(StuckThreads::hung(dead_fs));
  for (const auto& path : paths) {
    SCOPED_TRACE(path.string());
    const Walked walked = walk(path);
    EXPECT_EQ(walked.error, ETIMEDOUT);
    EXPECT_EQ(walked.fs, dead_fs);
  }
  const Walked healthy = walk(root / "a" / "link" / "..");
  EXPECT_EQ(healthy.error, 0);
  EXPECT_NE(healthy.fs, dead_fs);
  stuck.ended();
  EXPECT_FALSE(StuckThreads::hung(dead_fs));

  dead.release();  // fails what still waits there
  for (auto& w : walks) EXPECT_EQ(w->result.wait_for(10s), std::future_status::ready);
}

// A mount that carries several shares charges each to its own: the first name below it.
TEST(Mounts, EachShareOfAMountThatCarriesSeveralIsItsOwn) {
  vl_test::TempDir root;
  vl_test::write_file(root / "backing" / "one" / "f.txt", "1");
  vl_test::write_file(root / "backing" / "two" / "g.txt", "2");
  vl_test::FuseMount shares(VL_HUNG_FS_BINARY,
                            {"--backing", (root / "backing").string(), "-o", "subtype=gvfsd-fuse"},
                            root / "gvfs");
  if (!shares.why().empty()) GTEST_SKIP() << shares.why();
  const FileSystemId mount = mounted_at(shares.dir());
  ASSERT_TRUE(mount.known());
  const Walked one = walk(shares.dir() / "one" / "f.txt");
  EXPECT_EQ(one.error, 0);
  EXPECT_EQ(one.fs, (FileSystemId{mount.dev, "one"}));
  EXPECT_EQ(walk(shares.dir() / "two").fs, (FileSystemId{mount.dev, "two"}));
  const int fd = ::open((shares.dir() / "two" / "g.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(file_system_of(fd), (FileSystemId{mount.dev, "two"}));
  ::close(fd);
  EXPECT_EQ(walk(root / "backing" / "one").fs.share, "") << "a plain folder names no share";
}

}  // namespace
}  // namespace vl_agent::runtime
