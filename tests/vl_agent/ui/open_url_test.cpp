#include "vl_agent/ui/open_url.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support/descriptors.hpp"
#include "support/temp_dir.hpp"

namespace vl_agent::ui {
namespace {

TEST(OpenableUrl, OnlyWebLinks) {
  struct Case {
    const char* url;
    bool ok;
  };
  const Case cases[] = {
      {"https://help.example/x?a=1", true},
      {"http://help.example", true},
      {"HtTpS://help.example", true},
      {"https://", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://host/x", false},
      {"-h", false},
      {"https://a b", false},
      {"https://a\nb", false},
      {"", false},
      {"httpx://host", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_openable_url(c.url), c.ok) << c.url;
}

// A stand-in opener writes its arguments into a FIFO; the test reads them without sleeping.
class OpenUrlTest : public ::testing::Test {
 protected:
  OpenUrlTest() {
    fifo = dir / "args";
    EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    opener = (dir / "opener").string();
    std::ofstream(opener) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << fifo.string()
                          << "'\n";
    chmod(opener.c_str(), 0700);
  }
  // What the opener wrote, or nothing when it did not run within the limit.
  std::optional<std::string> read_args() {
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::string out;
    bool writer_seen = false;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      // A deadline for a hung opener, not a measured time.
      if (poll(&p, 1, 20'000) <= 0) break;
      char buf[512];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        writer_seen = true;
        out.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 && writer_seen) {
        break;
      } else if (n == 0 && (p.revents & POLLHUP) == 0) {
        break;
      }
    }
    ::close(fd);
    if (!writer_seen) return std::nullopt;
    return out;
  }

  vl_test::TempDir dir;
  std::filesystem::path fifo;
  std::string opener;
};

TEST_F(OpenUrlTest, UrlReachesTheOpenerAsOneArgumentWithoutAShell) {
  const std::string url = "https://help.example/?q=$(touch${IFS}pwned);x=`id`&y='z'";
  ASSERT_TRUE(open_url(url, opener));
  EXPECT_EQ(read_args(), url + "\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
}

// The opener lists its own descriptors (through ls, a process of its own) while the test
// holds a socket any child would inherit: only the standard streams, and the script the
// opener's shell reads itself.
TEST_F(OpenUrlTest, TheOpenerGetsTheStandardStreamsAndNoOtherDescriptor) {
  vl_test::InheritableSockets held;
  ASSERT_TRUE(held.ok());
  // Standard output is moved for good: a redirection of ls alone would leave the shell a
  // saved copy of its own.
  std::ofstream(opener) << "#!/bin/sh\nexec > '" << fifo.string() << "'\nls -l /proc/$$/fd\nexit 0\n";
  ASSERT_TRUE(open_url("https://help.example/", opener));
  const auto listing = read_args();
  ASSERT_TRUE(listing);
  auto open = vl_test::listed_descriptors(*listing);
  ASSERT_FALSE(open.empty()) << *listing;
  const auto script = std::filesystem::canonical(opener).string();
  std::erase_if(open, [&](const auto& entry) { return entry.first <= 2 || entry.second == script; });
  EXPECT_TRUE(open.empty()) << *listing;
}

TEST_F(OpenUrlTest, OtherSchemesNeverStartTheOpener) {
  EXPECT_FALSE(open_url("file:///etc/passwd", opener));
  // Nobody writes: the FIFO has no writer, so the read sees nothing.
  const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  char c = 0;
  EXPECT_EQ(::read(fd, &c, 1), 0);
  ::close(fd);
}

}  // namespace
}  // namespace vl_agent::ui
