// File work stuck on shares that stop answering, through a running engine, with FUSE file
// systems of the tests' own making (tests/support/hung_fs): dead, or passing through to a
// folder with chosen operations slow or never answering. Stuck work is charged to the file
// system it waits on, and nothing stuck on one refuses work on another.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/syscall.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "dispatch_session.hpp"
#include "support/fuse_mount.hpp"
#include "vl_agent/runtime/mounts.hpp"
#include "vl_agent/runtime/stuck_threads.hpp"

namespace vl_agent::net {
namespace {

using namespace dispatch_testing;
namespace fs = std::filesystem;

const Uuid kStuckId3 = *Uuid::parse("11111111-2222-4333-8444-777777777777");
const std::string kStalled = ": " + std::system_category().message(ETIMEDOUT);

// The file system mounted at `dir`, read from the mount table, not from the mount.
runtime::FileSystemId mounted_fs(const fs::path& dir) {
  std::ifstream in("/proc/self/mountinfo");
  std::stringstream text;
  text << in.rdbuf();
  runtime::FileSystemId out;
  for (const auto& e : runtime::parse_mountinfo(text.str()))
    if (e.point == dir) out = {e.dev, {}};
  return out;
}

bool marked_within(const runtime::FileSystemId& fs, std::chrono::milliseconds limit) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (runtime::StuckThreads::hung(fs)) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Threads named `name` blocked in a read, as the system shows them.
std::size_t threads_in_read(const std::string& name) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    std::getline(comm, line);
    if (line != name) continue;
    std::ifstream call(task.path() / "syscall");
    long number = -1;
    if (call >> number && number == SYS_read) ++n;
  }
  return n;
}

bool reading_within(std::size_t threads, std::chrono::milliseconds limit) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (threads_in_read("download") >= threads) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// The error of the one listing answered to `request`; none when it listed.
std::optional<std::string> listing_error(Session& s, const msg::FileList& request) {
  const auto answered = s.answers(request, 1);
  EXPECT_EQ(answered.size(), 1u);
  if (answered.empty() || !answered[0].get_if<msg::FileListResult>()) return "no listing";
  return answered[0].get_if<msg::FileListResult>()->error;
}

// A request through a link into a dead mount is charged to that mount, not to the file system
// that holds the link: the folder of the link is listed as before, and further requests into
// the dead mount, by the link or by a path that leaves it again by "..", are answered at once.
TEST(DispatchStuckShares, ALinkIntoADeadMountMarksThatMountAlone) {
  const vl_test::TempDir root;
  Options o;
  o.file_pool = true;
  o.file_stall = 500ms;
  Session s(o);
  vl_test::FuseMount dead(VL_HUNG_FS_BINARY, {}, root / "nas");
  if (!dead.why().empty()) GTEST_SKIP() << dead.why();
  fs::create_directory_symlink(dead.dir(), s.files_dir / "nas");
  vl_test::write_file(s.files_dir / "a.txt", "a");

  EXPECT_EQ(listing_error(s, msg::FileList{kId, "desktop:nas"}), "desktop:nas" + kStalled);
  EXPECT_TRUE(marked_within(mounted_fs(dead.dir()), 10s));
  const std::size_t stuck = runtime::StuckThreads::running();
  EXPECT_EQ(listing_error(s, msg::FileList{kId2, "desktop:"}), std::nullopt)
      << "the link's folder is healthy";
  const std::string out_again = (dead.dir() / "x" / ".." / ".." / "nas").string();
  for (const std::string& path : {std::string("desktop:nas/sub"), out_again})
    EXPECT_EQ(listing_error(s, msg::FileList{kId, path}), path + kStalled);
  EXPECT_EQ(s.answers(msg::FileDownload{kId2, "desktop:nas/f"}, 1),
            just(msg::FileChunk{kId2, 0, 0, {}, true, "desktop:nas/f" + kStalled}));
  EXPECT_EQ(runtime::StuckThreads::running(), stuck) << "no further thread waits there";

  ASSERT_TRUE(s.restart(o.features, true));
  EXPECT_EQ(listing_error(s, msg::FileList{kId2, s.files_dir.path().string()}), std::nullopt);
}

// Downloads let go of while they wait in a read on a share that stopped after the open mark
// that share once still for the bound, and, stuck there, count toward no bound that refuses
// new work: sessions in a row leaving them, a later one lists and uploads as before, while
// requests to the share are answered at once.
TEST(DispatchStuckShares, LetGoDownloadsStuckInAReadMarkTheirShareAndCountNoMore) {
  const vl_test::TempDir root;
  // A file each: opening a file whose read hangs would wait for that read's page.
  const auto name = [](std::size_t i) { return "part-" + std::to_string(i) + ".bin"; };
  constexpr std::size_t kSessions = 2;
  static_assert(kSessions * 4 >= kMaxStuckLanes, "enough to fill the bound as it was");
  Options o;
  o.file_pool = true;
  o.file_stall = 300ms;
  Session s(o);
  // A share for each session: one whose downloads have stood still is answered at once, so a
  // later session leaves no thread there however soon it comes.
  std::vector<std::unique_ptr<vl_test::FuseMount>> shares;
  for (std::size_t session = 0; session < kSessions; ++session) {
    const auto backing = root / ("backing" + std::to_string(session));
    for (std::size_t i = 0; i < 5; ++i) vl_test::write_file(backing / name(i), std::string(1000, 'x'));
    shares.push_back(std::make_unique<vl_test::FuseMount>(
        VL_HUNG_FS_BINARY, std::vector<std::string>{"--backing", backing.string(), "--stall", "read"},
        root / ("share" + std::to_string(session))));
    if (!shares.back()->why().empty()) GTEST_SKIP() << shares.back()->why();
  }
  const std::size_t stuck = runtime::StuckThreads::running();
  for (std::size_t session = 0; session < kSessions; ++session) {
    std::vector<Uuid> ids;
    for (std::size_t i = 0; i < 4; ++i) {
      ids.push_back(Uuid::random_v4());
      s.send(msg::FileDownload{ids.back(), (shares[session]->dir() / name(i)).string()});
    }
    // Admitted in turn, each on a thread of its own that waits in its first read.
    ASSERT_TRUE(reading_within(4 * (session + 1), 10s));
    for (const auto& id : ids) s.send(msg::FileCancel{id});
    ASSERT_TRUE(s.restart(o.features, true));
  }
  EXPECT_EQ(runtime::StuckThreads::running(), stuck + kSessions * 4);
  for (const auto& share : shares) EXPECT_TRUE(marked_within(mounted_fs(share->dir()), 10s));

  EXPECT_EQ(listing_error(s, msg::FileList{kId, "desktop:"}), std::nullopt);
  EXPECT_EQ(s.answers(msg::FileUpload{kId2, "desktop:up.txt", 0, bytes("up"), true}, 1),
            just(msg::FileUploadResult{kId2, 2, true, std::nullopt}));
  const std::string file = (shares[0]->dir() / name(4)).string();
  EXPECT_EQ(s.answers(msg::FileDownload{kStuckId3, file}, 1),
            just(msg::FileChunk{kStuckId3, 0, 0, {}, true, file + kStalled}));
  const std::string dir = shares[1]->dir().string();
  EXPECT_EQ(listing_error(s, msg::FileList{kId, dir}), dir + kStalled);

  for (auto& share : shares) share->release();
  for (int i = 0; i < 10'000 && runtime::StuckThreads::running() > stuck; ++i)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(runtime::StuckThreads::running(), stuck);
}

// Clean-ups that hang in the close of a share hold no clean-up on another file system: a
// healthy upload dropped after them loses its partial file, its descriptor and its name
// within a clean-up's bound, and the next session uploads to that name again.
TEST(DispatchStuckShares, AHungCleanUpHoldsNoHealthyOne) {
  const vl_test::TempDir root;
  fs::create_directories(root / "backing");
  Options o;
  o.file_pool = true;
  Session s(o);
  vl_test::FuseMount share(VL_HUNG_FS_BINARY, {"--backing", (root / "backing").string(), "--stall", "flush"},
                           root / "share");
  if (!share.why().empty()) GTEST_SKIP() << share.why();
  std::vector<Uuid> on_share;
  for (int i = 0; i < 2; ++i) {
    on_share.push_back(Uuid::random_v4());
    const std::string path = (share.dir() / ("up" + std::to_string(i) + ".bin")).string();
    EXPECT_EQ(s.answers(msg::FileUpload{on_share.back(), path, 0, bytes("abc"), false}, 1),
              just(msg::FileUploadResult{on_share.back(), 3, true, std::nullopt}));
  }
  EXPECT_EQ(s.answers(msg::FileUpload{kId2, "desktop:h.bin", 0, bytes("abc"), false}, 1),
            just(msg::FileUploadResult{kId2, 3, true, std::nullopt}));
  const auto partial = s.files_dir / "h.bin.partial";
  ASSERT_TRUE(fs::exists(partial));
  // Those on the share are cancelled first: their clean-ups hang in the close.
  for (const auto& id : on_share) EXPECT_TRUE(s.answers(msg::FileCancel{id}).empty());

  const auto ended = std::chrono::steady_clock::now();
  ASSERT_TRUE(s.restart(o.features, true));
  while (fs::exists(partial) && std::chrono::steady_clock::now() - ended < 10s)
    std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_LT(std::chrono::steady_clock::now() - ended, runtime::CleanupRunner::kStall)
      << "waited for the hung clean-ups to be abandoned";
  EXPECT_TRUE(fs::exists(root / "backing" / "up0.bin.partial")) << "the share's close still hangs";

  EXPECT_EQ(s.answers(msg::FileUpload{kId, "desktop:h.bin", 0, bytes("again"), true}, 1),
            just(msg::FileUploadResult{kId, 5, true, std::nullopt}));
  EXPECT_EQ(vl_test::read_file(s.files_dir / "h.bin"), "again");
  share.release();
  EXPECT_TRUE(runtime::CleanupRunner::instance().wait_idle(10s));
}

// A session that ends while its file work still moves marks nothing: the next session lists
// the same slow share, which answers, instead of being told it timed out.
TEST(DispatchStuckShares, ATurnStillMovingAtASessionsEndMarksNothing) {
  const vl_test::TempDir root;
  for (int i = 0; i < 20; ++i) vl_test::write_file(root / "backing" / ("f" + std::to_string(i)), "x");
  Options o;
  o.file_pool = true;
  o.file_stall = 2s;  // ten times the pace of its steps
  Session s(o);
  vl_test::FuseMount share(VL_HUNG_FS_BINARY,
                           {"--backing", (root / "backing").string(), "--delay", "getattr=100", "-o",
                            "attr_timeout=0,entry_timeout=0"},
                           root / "share");
  if (!share.why().empty()) GTEST_SKIP() << share.why();
  const std::string path = share.dir().string();
  s.send(msg::FileList{kId, path});
  std::this_thread::sleep_for(500ms);  // well inside the listing's two seconds
  ASSERT_TRUE(s.restart(o.features, true));
  EXPECT_EQ(listing_error(s, msg::FileList{kId2, path}), std::nullopt);
  EXPECT_FALSE(runtime::StuckThreads::hung(mounted_fs(share.dir())));
}

// Marks are on a file system, not on the place it is mounted: a bind mount of a dead share is
// answered at once, and a healthy share mounted where the dead one was lazily unmounted is
// listed while the thread stuck on the dead one still hangs.
TEST(DispatchStuckShares, MarksFollowTheFileSystemNotThePlaceItIsMounted) {
  const vl_test::TempDir root;
  vl_test::write_file(root / "backing" / "fresh.txt", "fresh");
  Options o;
  o.file_pool = true;
  o.file_stall = 300ms;
  Session s(o);
  vl_test::FuseMount dead(VL_HUNG_FS_BINARY, {}, root / "share");
  if (!dead.why().empty()) GTEST_SKIP() << dead.why();
  const std::string path = dead.dir().string();
  EXPECT_EQ(listing_error(s, msg::FileList{kId, path}), path + kStalled);
  const auto dead_fs = mounted_fs(dead.dir());
  EXPECT_TRUE(marked_within(dead_fs, 10s));
  // The same file system mounted elsewhere is answered at once, without a thread.
  const fs::path bound = root / "bound";
  fs::create_directory(bound);
  ASSERT_EQ(::mount(dead.dir().c_str(), bound.c_str(), nullptr, MS_BIND, nullptr), 0);
  struct Unbound {
    fs::path dir;
    ~Unbound() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unbound{bound};
  const std::size_t stuck = runtime::StuckThreads::running();
  EXPECT_EQ(listing_error(s, msg::FileList{kId, bound.string()}), bound.string() + kStalled);
  EXPECT_EQ(runtime::StuckThreads::running(), stuck);
  ASSERT_EQ(::umount2(dead.dir().c_str(), MNT_DETACH), 0);  // its server lives on: the thread hangs

  vl_test::FuseMount fresh(VL_HUNG_FS_BINARY, {"--backing", (root / "backing").string()}, root / "share");
  ASSERT_TRUE(fresh.why().empty()) << fresh.why();
  const auto listed = s.answers(msg::FileList{kId2, path}, 1);
  ASSERT_EQ(listed.size(), 1u);
  const auto& result = *listed[0].get_if<msg::FileListResult>();
  EXPECT_EQ(result.error, std::nullopt);
  ASSERT_EQ(result.entries.size(), 1u);
  EXPECT_EQ(result.entries[0].name, "fresh.txt");
  EXPECT_TRUE(runtime::StuckThreads::hung(dead_fs)) << "the dead one still hangs";
}

// Work given up writes nothing more to the audit log: a listing that finds, once it moves
// again, that it reached the agent's own files answers nothing and records no refusal.
TEST(DispatchStuckShares, GivenUpWorkRecordsNothingMore) {
  auto hold = std::make_shared<Hold>();
  auto own = std::make_shared<fs::path>();
  auto judged = std::make_shared<std::atomic<bool>>(false);
  Options o;
  o.file_pool = true;
  o.file_stall = 300ms;
  o.files = [hold, own, judged](files::Access& access) {
    access.list = [hold, own, judged, list = access.list](std::string_view text, const fs::path& desktop,
                                                          const files::IsOwn& is_own) {
      hold->wait();
      // What it opens next turns out to be the agent's data directory.
      const int fd = ::open(own->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      struct stat st {};
      if (fd >= 0 && ::fstat(fd, &st) == 0) {
        EXPECT_TRUE(is_own(fd, {}, &st));
      }
      if (fd >= 0) ::close(fd);
      judged->store(true);
      return list(text, desktop, is_own);
    };
  };
  Session s(o);
  *own = s.h->data_dir();
  s.new_records();
  EXPECT_EQ(listing_error(s, msg::FileList{kId, "desktop:"}), "desktop:" + kStalled);
  hold->release();
  for (int i = 0; i < 10'000 && !judged->load(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(judged->load());
  settle(s);
  EXPECT_EQ(s.new_records(), std::vector<std::string>{});
}

}  // namespace
}  // namespace vl_agent::net
