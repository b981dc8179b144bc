/*
 * Checks atomic replacement and guarded reading of small files on a real file system. Each write
 * is judged by the content left at the path, its permission bits and the number of directory
 * entries, since a leftover temporary would raise that count above one. A scoped process limit
 * provokes the write failure.
 */
#include "vl_agent/state/store_file.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "support/temp_dir.hpp"

namespace vl_agent::store_file {
namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::size_t entries(const std::filesystem::path& dir) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

// Makes writes past `bytes` fail as on a full disk, for the life of the object.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    // Exceeding the limit raises SIGXFSZ, whose default action kills the process. Ignoring it lets
    // the write return an error instead.
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim = old_;
    // Lowers only the soft limit, so the destructor may raise it again without privileges.
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_;
};

TEST(StoreFile, FailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
  vl_test::TempDir dir;
  const auto path = dir / "policy.json";
  ASSERT_TRUE(write_atomic(path, R"({"chat": false})", Secrecy::Public));
  {
    FileSizeLimit limit(4);
    auto r = write_atomic(path, std::string(64, 'x'), Secrecy::Public);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "File too large");
  }
  // Read after the inner scope ends, when the limit is lifted.
  EXPECT_EQ(slurp(path), R"({"chat": false})");
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(StoreFile, ReplacesWholeFilesWithTheRequestedMode) {
  vl_test::TempDir dir;
  const auto path = dir / "enrollment.json";
  // Pins the process mask so the expected 0644 does not depend on the environment running the
  // test.
  const mode_t old_mask = ::umask(022);
  ASSERT_TRUE(write_atomic(path, "a much longer first content", Secrecy::Public));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_TRUE(write_atomic(path, "short", Secrecy::Secret));
  ::umask(old_mask);
  // The new text is shorter than the old, so overwriting in place without truncation would leave a
  // visible tail.
  EXPECT_EQ(slurp(path), "short");
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(StoreFile, ReadRefusesWhatIsNotARegularFile) {
  vl_test::TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(read(dir / "fifo"));  // must not block
  EXPECT_FALSE(read(dir.path()));
  auto missing = read(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
  ASSERT_TRUE(write_atomic(dir / "big", std::string(kMaxFileBytes + 1, ' '), Secrecy::Public));
  EXPECT_FALSE(read(dir / "big"));
}

}  // namespace
}  // namespace vl_agent::store_file
