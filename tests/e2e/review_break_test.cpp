// The real vl-agent uploading to two names that differ only in letter case while the first
// upload is open. On a folder that ignores case they are one file: the second is refused and
// the first lands its bytes. On one that tells case apart, as the user's home does, they are
// two files: each lands its own bytes and no partial file is left behind.
#include "agent_over_channel.hpp"

namespace vl_e2e {
namespace {

namespace fs = std::filesystem;
namespace msg = vl_protocol::messages;
using vl_protocol::Uuid;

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

}  // namespace
}  // namespace vl_e2e
