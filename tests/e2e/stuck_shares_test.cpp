// The real vl-agent with work stuck on shares that stopped answering: what is stuck is charged
// to the file system it is stuck in, so the rest of the machine's files stay answered, in the
// session that met the share and in every later one.
#include <sys/types.h>

#include "agent_over_channel.hpp"

namespace vl_e2e {
namespace {

namespace fs = std::filesystem;
namespace msg = vl_protocol::messages;
using vl_protocol::Uuid;

inline const std::string kThirdSession = "8f2e3a6b-9d3c-4e74-9ca0-5d4b3f2e1a0c";
inline const std::string kFourthSession = "9a3f4b7c-ae4d-4f85-8db1-6e5c4a3f2b1d";
constexpr auto kFewSeconds = std::chrono::seconds(5);

// The threads named `name` of process `pid` that wait in the kernel, not on one of the
// agent's own locks: in a call into a file system.
std::size_t in_the_kernel(pid_t pid, const std::string& name) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string comm, wchan;
    std::getline(std::ifstream(it->path() / "comm"), comm);
    std::getline(std::ifstream(it->path() / "wchan"), wchan);
    if (comm == name && !wchan.empty() && wchan != "0" && wchan.find("futex") == std::string::npos) ++n;
  }
  return n;
}

// Whether process `pid` holds a descriptor on `path`, removed since or not. Reading the
// descriptors' links never calls into the file systems they are on.
bool holds_open(pid_t pid, const fs::path& path) {
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code link_ec;
    const auto target = fs::read_symlink(it->path(), link_ec);
    if (!link_ec && target.string().rfind(path.string(), 0) == 0) return true;
  }
  return false;
}

class StuckShares : public AgentOverChannel {
 protected:
  // The hub's end of the session `session_text`, taken by the agent, once the technician
  // has read what the session sent until now: a later session's technician cannot open it.
  void end_session(vl_test::TechPeer& tech, const std::string& session_text) {
    send_session(tech, msg::Ping{7});
    ASSERT_TRUE(hub->next_session(tech, "Pong")) << hub->last_error();
    hub->send(std::string(R"({"type":"SessionEnded","sessionId":")") + session_text +
              R"(","reason":"TechEnded"})");
    ASSERT_TRUE(agent->next_of_type("Ended", nullptr, kWait));
  }

  // The answer to a listing of `path`: the error, empty when it was listed, and the names.
  struct Listed {
    std::string error;
    std::vector<std::string> names;
  };
  Listed listing(vl_test::TechPeer& tech, const std::string& path,
                 std::chrono::milliseconds patience = kWait) {
    send_session(tech, msg::FileList{Uuid::random_v4(), path});
    auto listed = hub->next_session(tech, "FileListResult", patience);
    EXPECT_TRUE(listed) << hub->last_error();
    if (!listed) return {"no answer", {}};
    Listed out;
    if (!listed->find("error")->is_null()) out.error = text_of(*listed, "error");
    for (const auto& entry : listed->find("entries")->items) out.names.push_back(text_of(entry, "name"));
    return out;
  }

  // Opens an upload of `path` with its first bytes, leaving it open; its id.
  Uuid open_upload(vl_test::TechPeer& tech, const fs::path& path) {
    const auto id = Uuid::random_v4();
    send_session(tech, msg::FileUpload{id, path.string(), 0, vl_test::bytes_of("first half"), false});
    auto opened = hub->next_session(tech, "FileUploadResult");
    EXPECT_TRUE(opened) << hub->last_error();
    if (opened) {
      EXPECT_TRUE(bool_of(*opened, "ok")) << path << ": " << vl_protocol::json::to_string(*opened);
    }
    return id;
  }
};

// A request on a dead share reached by a path whose text names another file system: through
// a link the user keeps in the home folder, or out of the share again by "..". It is given up
// after the bound, and then a plain folder on the file system the text names is listed, in the
// same session and in a later one.
struct PathIntoADeadShare {
  const char* name;
  bool download;      // else a listing
  const char* below;  // the request's path below the home folder
};

void PrintTo(const PathIntoADeadShare& path, std::ostream* out) {
  *out << path.below;
}

class StuckSharesGivenUp : public StuckShares, public ::testing::WithParamInterface<PathIntoADeadShare> {};

TEST_P(StuckSharesGivenUp, LeaveTheFileSystemTheirPathsTextNamesAnswered) {
  HungMount mount(home.path() / "mnt");
  if (!mount.why().empty()) GTEST_SKIP() << mount.why();
  // As a user keeps ~/nas -> /mnt/nas.
  fs::create_directory_symlink(mount.dir(), home.path() / "nas");
  auto tech = start_paired();
  ASSERT_TRUE(tech);

  const std::string path = (home.path() / GetParam().below).string();
  const std::string error = GetParam().download ? download_of(*hub, *tech, path, kPastTheBound).error
                                                : listing(*tech, path, kPastTheBound).error;
  EXPECT_EQ(error, path + kTimedOut);
  expect_lists_plain_folder(*tech);

  ASSERT_NO_FATAL_FAILURE(end_session(*tech, kSessionText));
  auto next = start_unattended(kSecondSession);
  ASSERT_TRUE(next);
  expect_lists_plain_folder(*next);

  mount.release();
  expect_clean_exit();
}

INSTANTIATE_TEST_SUITE_P(Paths, StuckSharesGivenUp,
                         ::testing::Values(PathIntoADeadShare{"DownloadThroughALink", true, "nas/report.pdf"},
                                           PathIntoADeadShare{"ListingOutOfItByDotDot", false,
                                                              "mnt/x/../../plain"}),
                         [](const auto& test) { return std::string(test.param.name); });

// A listing on a dead share is given up; the share is lazily unmounted while the agent's
// thread still hangs in it, and a healthy one is mounted at the same place: it is listed.
TEST_F(StuckShares, AHealthyShareMountedWhereADeadOneWasDetachedIsListed) {
  HungMount dead(home.path() / "mnt");
  if (!dead.why().empty()) GTEST_SKIP() << dead.why();
  auto tech = start_paired();
  ASSERT_TRUE(tech);

  const std::string hung = (dead.dir() / "reports").string();
  EXPECT_EQ(listing(*tech, hung, kPastTheBound).error, hung + kTimedOut);
  ASSERT_TRUE(dead.detach()) << std::strerror(errno);
  const auto share = home.path() / "share";
  vl_test::write_file(share / "notes.txt", "notes");
  HungMount fresh(dead.dir(), {"--backing", share.string()});
  ASSERT_TRUE(fresh.why().empty()) << fresh.why();
  const auto listed = listing(*tech, fresh.dir().string());
  EXPECT_EQ(listed.error, "");
  EXPECT_EQ(listed.names, std::vector<std::string>{"notes.txt"});

  fresh.release();
  dead.release();
  expect_clean_exit();
}

// Three technicians in a row each leave four downloads waiting in their reads on a share that
// stopped answering after the open (one share each); each share, still for the bound, is
// answered at once as timed out. The fourth technician lists a plain folder and uploads to it.
TEST_F(StuckShares, SessionsInARowLeavingDownloadsStuckLeaveTheNextOneItsFiles) {
  constexpr int kSessions = 3;
  constexpr int kPerSession = 4;
  const auto name = [](int i) { return "part-" + std::to_string(i) + ".bin"; };
  std::vector<std::unique_ptr<HungMount>> shares;
  for (int s = 0; s < kSessions; ++s) {
    const auto backing = home.path() / ("share" + std::to_string(s));
    // A file each: opening a file whose read hangs would wait for that read's page.
    for (int i = 0; i < kPerSession; ++i) vl_test::write_file(backing / name(i), std::string(65'536, 'b'));
    shares.push_back(std::make_unique<HungMount>(
        home.path() / ("mnt" + std::to_string(s)),
        std::vector<std::string>{"--backing", backing.string(), "--stall", "read", "-o", "max_threads=16"}));
    if (!shares.back()->why().empty()) GTEST_SKIP() << shares.back()->why();
  }
  const std::array<std::string, kSessions + 1> sessions{kSessionText, kSecondSession, kThirdSession,
                                                        kFourthSession};
  auto tech = start_paired();
  ASSERT_TRUE(tech);

  std::size_t reading = 0;
  for (int s = 0; s < kSessions; ++s) {
    if (s > 0) {
      ASSERT_NO_FATAL_FAILURE(end_session(*tech, sessions[s - 1]));
      tech = start_unattended(sessions[s]);
      ASSERT_TRUE(tech);
    }
    if (s == kSessions - 1) {
      // Once the earlier sessions' downloads have not moved for the bound, their shares are
      // answered at once, and what is stuck there no longer holds anything else; until then
      // the agent may refuse file work.
      for (int earlier = 0; earlier < s; ++earlier) {
        const std::string dir = shares[earlier]->dir().string();
        std::string error;
        const bool marked = eventually(
            [&] {
              error = listing(*tech, dir).error;
              if (error == dir + kTimedOut) return true;
              std::this_thread::sleep_for(std::chrono::milliseconds(250));
              return false;
            },
            kPastTheBound);
        ASSERT_TRUE(marked) << "last answer: " << (error.empty() ? "listed" : error);
      }
    }
    for (int i = 0; i < kPerSession; ++i) {
      const auto id = Uuid::random_v4();
      const std::string path = (shares[s]->dir() / name(i)).string();
      send_session(*tech, msg::FileDownload{id, path});
      std::string answered;
      const bool settled = eventually(
          [&] {
            if (const auto now = waiting_downloads(agent->pid()); now > reading) {
              reading = now;
              return true;
            }
            auto m = hub->next_session_msg(*tech, std::chrono::milliseconds(50));
            const auto* chunk = m ? m->get_if<msg::FileChunk>() : nullptr;
            if (!chunk || chunk->request_id != id) return false;
            answered = chunk->error.value_or("a read of a share that does not answer");
            return true;
          },
          kWait);
      ASSERT_TRUE(settled) << path << ": neither answered nor waiting in its read";
      ASSERT_EQ(answered, "") << path;
    }
  }
  ASSERT_NO_FATAL_FAILURE(end_session(*tech, sessions[kSessions - 1]));

  tech = start_unattended(sessions[kSessions]);
  ASSERT_TRUE(tech);
  expect_lists_plain_folder(*tech);
  const auto uploaded = home.path() / "plain" / "after.txt";
  EXPECT_EQ(upload_error(*hub, *tech, uploaded.string(), "after"), "");
  EXPECT_EQ(vl_test::read_file(uploaded), "after");

  for (auto& share : shares) share->release();
  expect_clean_exit();
}

// Eight uploads open on a share whose close never returns, dropped by a session's end and by
// cancels: a healthy upload cancelled meanwhile leaves nothing within seconds (no partial file,
// no descriptor, no claim on its name), and a session long after lists and uploads.
TEST_F(StuckShares, CleanUpsThatNeverReturnHoldNeitherAHealthyCancelNorALaterSession) {
  constexpr int kPerSession = 4;
  const auto share = home.path() / "share";
  fs::create_directories(share);
  HungMount mount(home.path() / "mnt",
                  {"--backing", share.string(), "--stall", "flush", "-o", "max_threads=16"});
  if (!mount.why().empty()) GTEST_SKIP() << mount.why();
  const auto on_share = [&](int i) { return mount.dir() / ("up-" + std::to_string(i) + ".bin"); };
  auto tech = start_paired();
  ASSERT_TRUE(tech);

  for (int i = 0; i < kPerSession; ++i) open_upload(*tech, on_share(i));
  ASSERT_NO_FATAL_FAILURE(end_session(*tech, kSessionText));
  const auto dropped = std::chrono::steady_clock::now();

  auto next = start_unattended(kSecondSession);
  ASSERT_TRUE(next);
  for (int i = kPerSession; i < 2 * kPerSession; ++i)
    send_session(*next, msg::FileCancel{open_upload(*next, on_share(i))});
  const auto inbox = home.path() / "inbox";
  fs::create_directories(inbox);
  const auto kept = inbox / "kept.bin";
  const auto partial = inbox / "kept.bin.partial";
  const auto id = open_upload(*next, kept);
  ASSERT_TRUE(fs::exists(partial));
  send_session(*next, msg::FileCancel{id});
  EXPECT_TRUE(eventually([&] { return !fs::exists(partial); }, kFewSeconds)) << "the partial file is left";
  EXPECT_TRUE(eventually([&] { return !holds_open(agent->pid(), partial); }, kFewSeconds))
      << "its descriptor is still open";
  EXPECT_EQ(upload_error(*hub, *next, kept.string(), "whole"), "");
  EXPECT_EQ(vl_test::read_file(kept), "whole");
  ASSERT_NO_FATAL_FAILURE(end_session(*next, kSecondSession));

  // Long after the drops, past the bound on file work twice over: whatever the agent does
  // with clean-ups that hang has been done by now.
  std::this_thread::sleep_until(dropped + std::chrono::seconds(45));
  auto later = start_unattended(kThirdSession);
  ASSERT_TRUE(later);
  expect_lists_plain_folder(*later);
  const auto uploaded = home.path() / "plain" / "after.txt";
  EXPECT_EQ(upload_error(*hub, *later, uploaded.string(), "after"), "");
  EXPECT_EQ(vl_test::read_file(uploaded), "after");

  mount.release();
  expect_clean_exit();
}

// A session ends while its listing of a slow share still moves (each entry's look-up takes a
// second, the listing half a minute): the next session's listing on that share is answered.
TEST_F(StuckShares, ASessionEndingWhileItsWorkStillMovesLeavesThatShareAnswered) {
  const auto share = home.path() / "share";
  for (int i = 0; i < 30; ++i) vl_test::write_file(share / "many" / ("entry-" + std::to_string(i)), "x");
  vl_test::write_file(share / "few" / "notes.txt", "notes");
  HungMount mount(home.path() / "mnt", {"--backing", share.string(), "--delay", "getattr=1000"});
  if (!mount.why().empty()) GTEST_SKIP() << mount.why();
  auto tech = start_paired();
  ASSERT_TRUE(tech);

  send_session(*tech, msg::FileList{Uuid::random_v4(), (mount.dir() / "many").string()});
  ASSERT_TRUE(eventually([&] { return in_the_kernel(agent->pid(), "files") > 0; }, kWait))
      << "the listing never reached the share";
  ASSERT_NO_FATAL_FAILURE(end_session(*tech, kSessionText));

  auto next = start_unattended(kSecondSession);
  ASSERT_TRUE(next);
  const auto listed = listing(*next, (mount.dir() / "few").string());
  EXPECT_EQ(listed.error, "");
  EXPECT_EQ(listed.names, std::vector<std::string>{"notes.txt"});

  mount.release();
  expect_clean_exit();
}

}  // namespace
}  // namespace vl_e2e
