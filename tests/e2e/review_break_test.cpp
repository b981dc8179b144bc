// The real vl-agent where a user's folders meet file systems of another kind: two names that
// differ only in letter case, and a desktop folder kept on a share that stopped answering.
#include "agent_over_channel.hpp"

namespace vl_e2e {
namespace {

namespace fs = std::filesystem;
namespace msg = vl_protocol::messages;
using vl_protocol::Uuid;

// Two uploads to names that differ only in letter case, the first still open. On a folder that
// ignores case they are one file: the second is refused and the first lands its bytes. On one
// that tells case apart, as the user's home does, they are two files: each lands its own bytes
// and no partial file is left behind.
class NamesDifferingInCase : public AgentOverChannel, public ::testing::WithParamInterface<bool> {};

// Every file of `dir` with its bytes.
std::map<std::string, std::string> files_of(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::directory_iterator(dir))
    out[entry.path().filename().string()] = vl_test::read_file(entry.path());
  return out;
}

TEST_P(NamesDifferingInCase, AreOneClaimOnlyWhereTheFolderIgnoresCase) {
  const bool folds = GetParam();
  const fs::path backing = home.path() / "plain";
  fs::create_directories(backing);
  std::optional<vl_test::FuseMount> view;
  if (folds) {
    view.emplace(VL_FOLD_FS_BINARY, std::vector<std::string>{backing.string()}, home.path() / "view");
    if (!view->why().empty()) GTEST_SKIP() << view->why();
  }
  const fs::path dir = folds ? view->dir() : backing;
  auto tech = start_paired();
  ASSERT_TRUE(tech);

  const auto first = Uuid::random_v4();
  const std::string lower = (dir / "report.txt").string();
  send_session(*tech, msg::FileUpload{first, lower, 0, vl_test::bytes_of("lower "), false});
  auto opened = hub->next_session(*tech, "FileUploadResult");
  ASSERT_TRUE(opened) << hub->last_error();
  ASSERT_TRUE(bool_of(*opened, "ok")) << vl_protocol::json::to_string(*opened);

  const std::string upper = (dir / "REPORT.TXT").string();
  EXPECT_EQ(upload_error(*hub, *tech, upper, "UPPER"), folds ? upper + kAlreadyRunning : "");
  send_session(*tech, msg::FileUpload{first, lower, 6, vl_test::bytes_of("case"), true});
  auto landed = hub->next_session(*tech, "FileUploadResult");
  ASSERT_TRUE(landed) << hub->last_error();
  EXPECT_TRUE(bool_of(*landed, "ok")) << vl_protocol::json::to_string(*landed);

  if (folds) {
    EXPECT_EQ(files_of(backing), (std::map<std::string, std::string>{{"report.txt", "lower case"}}));
  } else {
    EXPECT_EQ(files_of(backing),
              (std::map<std::string, std::string>{{"REPORT.TXT", "UPPER"}, {"report.txt", "lower case"}}));
  }
}

INSTANTIATE_TEST_SUITE_P(Folders, NamesDifferingInCase, ::testing::Values(false, true),
                         [](const auto& folder) {
                           return folder.param ? "IgnoringCase" : "TellingCaseApart";
                         });

// The user's desktop folder is kept on a share (user-dirs.dirs names it) that stopped
// answering. The first session's look-up of it is given up with the request behind it; that
// marks the share, so a later session finds it hung at once and lists a plain folder at once,
// instead of every session's first request waiting out the bound behind the same look-up;
// its "desktop:" is still the share's folder, answered timed out.
TEST_F(AgentOverChannel, ADesktopOnADeadShareHoldsUpOnlyTheFirstSession) {
  HungMount mount(home.path() / "mnt");
  if (!mount.why().empty()) GTEST_SKIP() << mount.why();
  vl_test::write_file(home.path() / ".config" / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/mnt/Desktop\"\n");
  vl_test::write_file(home.path() / "plain" / "notes.txt", "notes");
  const std::string plain = (home.path() / "plain").string();
  auto tech = start_paired();
  ASSERT_TRUE(tech);
  send_session(*tech, msg::FileList{Uuid::random_v4(), plain});
  ASSERT_TRUE(hub->next_session(*tech, "FileListResult", kPastTheBound)) << hub->last_error();

  send_session(*tech, msg::Ping{7});
  ASSERT_TRUE(hub->next_session(*tech, "Pong")) << hub->last_error();
  hub->send(std::string(R"({"type":"SessionEnded","sessionId":")") + kSessionText +
            R"(","reason":"TechEnded"})");
  ASSERT_TRUE(agent->next_of_type("Ended", nullptr, kWait));
  auto next = start_unattended(kSecondSession);
  ASSERT_TRUE(next);
  send_session(*next, msg::FileList{Uuid::random_v4(), plain});
  auto listed = hub->next_session(*next, "FileListResult", std::chrono::seconds(5));
  ASSERT_TRUE(listed) << "the second session's listing waited: " << hub->last_error();
  EXPECT_TRUE(listed->find("error")->is_null()) << vl_protocol::json::to_string(*listed);
  EXPECT_EQ(listed->find("entries")->items.size(), 1u);
  // The desktop is still the share's folder, answered at once, not some other folder.
  send_session(*next, msg::FileList{Uuid::random_v4(), "desktop:"});
  auto desktop = hub->next_session(*next, "FileListResult", std::chrono::seconds(5));
  ASSERT_TRUE(desktop) << hub->last_error();
  EXPECT_EQ(text_of(*desktop, "error"), "desktop:" + kTimedOut);

  mount.release();
  expect_clean_exit();
}

}  // namespace
}  // namespace vl_e2e
