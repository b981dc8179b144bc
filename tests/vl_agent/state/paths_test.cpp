/*
 * Checks where the agent keeps its state and which files it is willing to use: the data directory,
 * the machine id, the files shipped beside the executable, and the session lock. Ownership,
 * permission and link cases are set up on the real file system under a temporary root, with
 * variables, home and executable path supplied by a fake environment. Cases that need another
 * owner run only as root and are skipped otherwise. data_dir and checked_data_dir judge the same
 * directory, but the first replaces a refused one with a private directory for the run, while the
 * second returns the reason.
 */
#include "vl_agent/state/paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "support/fake_env.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vl_agent/state/bundle_trust.hpp"

namespace vl_agent::paths {
namespace {

namespace fs = std::filesystem;

// A missing file reads as an empty string, so a check that a file exists has to be made
// separately.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(DataDir, FollowsTheXdgRuleAndFallsBackToTheTemporaryDirectory) {
  vl_test::TempDir root;
  struct Case {
    std::map<std::string, std::string> vars;
    std::optional<fs::path> account_home;
    fs::path expected;
  };
  // The order is an absolute XDG_DATA_HOME, then HOME, then the account's home, and last the
  // temporary directory, where the .local/share part is left out.
  const Case cases[] = {
      {{{"XDG_DATA_HOME", (root / "xdg").string()}, {"HOME", (root / "home").string()}},
       std::nullopt,
       root / "xdg" / "halvenmoor"},
      // A relative XDG_DATA_HOME is ignored.
      {{{"XDG_DATA_HOME", "relative"}, {"HOME", (root / "home").string()}},
       std::nullopt,
       root / "home" / ".local" / "share" / "halvenmoor"},
      {{{"HOME", ""}, {"TMPDIR", (root / "tmp").string()}},
       root / "account",
       root / "account" / ".local" / "share" / "halvenmoor"},
      {{{"TMPDIR", (root / "tmp").string()}}, std::nullopt, root / "tmp" / "halvenmoor"},
  };
  for (const auto& c : cases) {
    vl_test::FakeEnv env{c.vars, std::nullopt, c.account_home};
    EXPECT_EQ(data_dir(env.get()), c.expected);
    // None of these directories existed before, so asking for the path is also what creates it.
    EXPECT_TRUE(fs::is_directory(c.expected)) << c.expected;
  }
}

TEST(DataDir, CreatedForTheUserAlone) {
  vl_test::TempDir root;
  vl_test::FakeEnv env{{{"TMPDIR", root.path().string()}}};
  // With no mask in force, 0700 can come only from the code that creates the directory. The mask
  // is restored before the first assertion, as it affects the whole process.
  const mode_t old_mask = ::umask(0);
  const auto dir = checked_data_dir(env.get());
  ::umask(old_mask);
  ASSERT_TRUE(dir) << dir.error();
  struct stat st {};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // Once made, it is found again as it is.
  const auto again = checked_data_dir(env.get());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *dir);
}

TEST(DataDir, ADirectoryOthersControlIsRefusedAndNothingInItIsUsed) {
  vl_test::TempDir root;
  vl_test::FakeEnv env{{{"TMPDIR", root.path().string()}}};
  // The path the code will choose with just TMPDIR set, so whatever is put here is what it finds.
  const fs::path planted = root / "halvenmoor";
  const bool root_user = ::geteuid() == 0;
  struct Case {
    const char* name;
    std::function<bool()> plant;  // false when only root can set it up and this is not root
    std::string reason;
  };
  const Case cases[] = {
      {"our link to a directory others may write to",
       [&] {
         std::error_code ec;
         fs::create_directory(root / "open", ec);
         fs::create_directory_symlink(root / "open", planted);
         // The mode is judged on the directory behind the link, and it is refused. A plain
         // directory of ours with the same mode is tightened instead, as a later test shows.
         return ::chmod((root / "open").c_str(), 0777) == 0;
       },
       "other users may write to it (mode 777); remove their write access"},
      {"another user's",
       [&] {
         fs::create_directory(planted);
         return root_user && ::chown(planted.c_str(), 65534, 65534) == 0 &&
                ::chmod(planted.c_str(), 0755) == 0;
       },
       "it belongs to another user (uid 65534)"},
      {"another user's link to a directory of ours",
       [&] {
         std::error_code ec;
         fs::create_directory(root / "ours", ec);
         fs::create_directory_symlink(root / "ours", planted);
         // lchown changes the link and not its target, so the target is still ours and the link's
         // owner alone causes the refusal.
         return root_user && ::lchown(planted.c_str(), 65534, 65534) == 0;
       },
       "it is a link made by another user (uid 65534)"},
      {"a file", [&] { return static_cast<bool>(std::ofstream(planted) << "x"); }, "it is not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For a link this removes the link itself and leaves its target, which is why the targets may
    // already exist when a case is set up.
    fs::remove_all(planted);
    if (!c.plant()) {
      // A failed set-up is excused for ordinary users, who cannot give files away. For root it is
      // a real failure.
      EXPECT_FALSE(root_user) << "setting up failed";
      continue;
    }
    // is_directory follows links, so the file is placed behind a link as well. Only the case of a
    // plain file goes without it.
    if (fs::is_directory(planted)) std::ofstream(planted / "config.json") << R"({"server":"wss://planted"})";
    const auto checked = checked_data_dir(env.get());
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), "refusing the data directory " + planted.string() + ": " + c.reason);
    // data_dir does not fail on a refusal but moves to another directory, which must not contain
    // the planted configuration.
    const fs::path used = data_dir(env.get());
    EXPECT_NE(used, planted);
    EXPECT_FALSE(fs::exists(used / "config.json"));
  }
}

TEST(DataDir, OurOwnDirectoryThatOthersMayWriteToIsMadePrivateAndKept) {
  // The modes let in the group alone (0775, 0770), everyone (0777), or others but not the group
  // (0757).
  for (const mode_t mode : {0775u, 0770u, 0777u, 0757u}) {
    SCOPED_TRACE(mode);
    vl_test::TempDir root;
    vl_test::FakeEnv env{{{"TMPDIR", root.path().string()}}};
    const fs::path dir = root / "halvenmoor";
    fs::create_directory(dir);
    // Set by chmod because the umask would have trimmed the mode given at creation.
    ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
    std::ofstream(dir / "machine-id") << "KEPT";
    const auto checked = checked_data_dir(env.get());
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(*checked, dir);
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(data_dir(env.get()), dir);
    // The existing id is read back. Had the contents been lost, an id made from the generator's
    // value would appear instead of "KEPT".
    EXPECT_EQ(machine_id(dir, [] { return vl_protocol::Uuid{}; }), "KEPT");
  }
}

TEST(DataDir, ARefusalIsSaidOnStandardError) {
  // The threadsafe style starts the test program anew for the child, so nothing done earlier in
  // this process carries over to it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fresh process: the run's private directory is made, and said, once per process.
  const auto refused_run = [] {
    vl_test::TempDir root;
    vl_test::FakeEnv env{{{"TMPDIR", root.path().string()}}};
    fs::create_directory(root / "open");
    // A link to an open directory is used because a plain directory of ours would be repaired and
    // not refused.
    fs::create_directory_symlink(root / "open", root / "halvenmoor");
    ::chmod((root / "open").c_str(), 0777);
    (void)data_dir(env.get());
    // _Exit runs no destructors and flushes no streams, so the message is flushed and the
    // temporary directory removed by hand.
    std::fflush(stderr);
    fs::remove_all(root.path());  // the private directory was made inside it
    std::_Exit(0);
  };
  EXPECT_EXIT(
      refused_run(), ::testing::ExitedWithCode(0),
      "refusing the data directory .*/halvenmoor: other users may write to it \\(mode 777\\); remove their "
      "write access; this run keeps its state in .*/halvenmoor-");
}

TEST(MachineId, ReadsTrimmedContentOrCreatesTwelveUpperCaseDigits) {
  vl_test::TempDir dir;
  const auto uuid = *vl_protocol::Uuid::parse("0a1b2c3d-4e5f-4678-9abc-def012345678");
  auto fixed = [&] { return uuid; };
  // White space around the id is dropped from the result, but the next check shows that the file
  // itself is not rewritten.
  std::ofstream(dir / "machine-id") << "  ab12 \n";
  EXPECT_EQ(machine_id(dir.path(), fixed), "ab12");
  EXPECT_EQ(slurp(dir / "machine-id"), "  ab12 \n");

  // A file that is blank after trimming counts as having no id, so a new one is made and written
  // over it.
  for (const char* content : {"", " \t\n"}) {
    std::ofstream(dir / "machine-id") << content;
    // The id is the first twelve hex digits without hyphens, in upper case: 0a1b2c3d-4e5f becomes
    // 0A1B2C3D4E5F.
    EXPECT_EQ(machine_id(dir.path(), fixed), "0A1B2C3D4E5F");
    EXPECT_EQ(slurp(dir / "machine-id"), "0A1B2C3D4E5F");
  }
  fs::remove(dir / "machine-id");
  EXPECT_EQ(machine_id(dir.path(), fixed), "0A1B2C3D4E5F");
  // Once written, the id is read back rather than made again.
  EXPECT_EQ(machine_id(dir.path(), [] { return vl_protocol::Uuid{}; }), "0A1B2C3D4E5F");
}

TEST(MachineId, UnwritableDirectoryStillYieldsAnId) {
  vl_test::TempDir dir;
  // The directory does not exist, so the id cannot be stored, and it is returned all the same.
  const std::string id = machine_id(dir / "missing");
  EXPECT_EQ(id.size(), 12u);
  EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos);
}

TEST(BundleFiles, ExecutableDirectoryThenItsParent) {
  vl_test::FakeEnv env;
  // Without a known executable path there are no folders to look in, so the list is empty.
  EXPECT_TRUE(bundle_files("config.json", env.get()).empty());
  env.executable = "/opt/agent/bin/vl-agent";
  EXPECT_EQ(bundle_files("config.json", env.get()),
            (std::vector<fs::path>{"/opt/agent/bin/config.json", "/opt/agent/config.json"}));
  // The parent of the root folder is the root folder itself, so it is listed once and not twice.
  env.executable = "/vl-agent";
  EXPECT_EQ(bundle_files("config.json", env.get()), (std::vector<fs::path>{"/config.json"}));
}

TEST(BundleFiles, OnlyTheUsersOwnFilesInFoldersOthersCannotWriteAreTrusted) {
  vl_test::TempDir root;
  const fs::path app = root / "app";
  const fs::path file = app / "config.json";
  const bool root_user = ::geteuid() == 0;
  // Writes the file and then sets its mode exactly, so the umask of the test run has no influence.
  const auto own_file = [&](mode_t mode) {
    vl_test::write_file(file, R"({"serverUrl":"wss://x"})");
    return ::chmod(file.c_str(), mode) == 0;
  };
  struct Case {
    const char* name;
    std::function<bool()> plant;  // false when only root can set it up and this is not root
    std::optional<std::string> refusal;
  };
  // A folder that others may write to matters only if it belongs to someone else: ours with mode
  // 777 passes, another user's with 1777 is refused although its sticky bit is set.
  const Case cases[] = {
      {"ours, in our folder", [&] { return own_file(0644); }, std::nullopt},
      {"ours, in our folder others may write to",
       [&] { return ::chmod(app.c_str(), 0777) == 0 && own_file(0644); }, std::nullopt},
      {"writable by others", [&] { return own_file(0666); }, "other users may write to it (mode 666)"},
      {"writable by the group", [&] { return own_file(0664); }, "other users may write to it (mode 664)"},
      {"another user's",
       [&] { return own_file(0644) && root_user && ::chown(file.c_str(), 65534, 65534) == 0; },
       "it belongs to another user (uid 65534)"},
      {"in another user's folder others may write to, like /tmp",
       [&] {
         return own_file(0644) && root_user && ::chown(app.c_str(), 65534, 65534) == 0 &&
                ::chmod(app.c_str(), 01777) == 0;
       },
       "its folder " + app.string() + " is writable by other users (mode 1777)"},
      {"another user's link to a file of ours",
       [&] {
         vl_test::write_file(root / "ours.json", "{}");
         fs::create_symlink(root / "ours.json", file);
         return root_user && ::lchown(file.c_str(), 65534, 65534) == 0;
       },
       "it is a link made by another user (uid 65534)"},
      {"our link to a file in a folder others may write to",
       [&] {
         fs::create_directories(root / "shared");
         vl_test::write_file(root / "shared" / "c.json", "{}");
         // For a link it is the target's folder that counts. The expected text names "shared" and
         // not "app", where the link lies.
         fs::create_symlink(root / "shared" / "c.json", file);
         return root_user && ::chown((root / "shared").c_str(), 65534, 65534) == 0 &&
                ::chmod((root / "shared").c_str(), 0777) == 0;
       },
       "its folder " + (root / "shared").string() + " is writable by other users (mode 777)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case with a new folder, which also undoes any mode or owner an earlier case gave
    // it.
    fs::remove_all(app);
    fs::remove_all(root / "shared");
    fs::create_directories(app);
    if (!c.plant()) {
      EXPECT_FALSE(root_user) << "setting up failed";
      continue;
    }
    EXPECT_EQ(bundle_file_refusal(file), c.refusal);
    vl_test::FakeEnv env;
    // Puts the program in app/bin, so app/config.json, the file under test, is the second of the
    // two candidates.
    env.executable = app / "bin" / "vl-agent";
    const auto trusted = trusted_bundle_files("config.json", env.get());
    // The missing one beside the executable stays: reading it simply fails.
    std::vector<fs::path> expected{app / "bin" / "config.json"};
    // A refused file is left out of the list, and an accepted one keeps its place after the one
    // beside the executable.
    if (!c.refusal) expected.push_back(file);
    EXPECT_EQ(trusted, expected);
  }
  EXPECT_EQ(bundle_file_refusal(root / "missing.json"), std::nullopt) << "a missing file fails on reading";
}

TEST(SessionLock, PathKeepsOnlySafeUserNameCharacters) {
  vl_test::FakeEnv env;
  // Without ProgramData there is no path at all, and a missing USERNAME is replaced by "user" in
  // the check below.
  EXPECT_FALSE(session_lock(env.get()));
  env.vars["ProgramData"] = "/pd";
  EXPECT_EQ(session_lock(env.get()), fs::path("/pd/Halven/Moor/session-user.lock"));
  env.vars["USERNAME"] = "a b!";
  // Characters outside the allowed set are dropped, not replaced: "a b!" becomes "ab".
  EXPECT_EQ(session_lock(env.get()), fs::path("/pd/Halven/Moor/session-ab.lock"));
  env.vars["USERNAME"] = "J\xC3\xB6rg_x-1";
  // Both bytes of the accented letter disappear, while the underscore and the hyphen are kept.
  EXPECT_EQ(session_lock(env.get()), fs::path("/pd/Halven/Moor/session-Jrg_x-1.lock"));
}

TEST(SessionLock, CreatedWithItsTimeAndRemovedOnlyWhenProgramDataIsSet) {
  vl_test::TempDir dir;
  vl_test::FakeEnv env{{{"ProgramData", (dir / "pd").string()}, {"USERNAME", "ann"}}};
  const auto lock = dir / "pd" / "Halven" / "Moor" / "session-ann.lock";
  // The time is given as seconds and nanoseconds: 123000000 is written as .123, and a zero
  // fraction is left out altogether.
  set_session_lock(true, env.get(), {1735787045, 123000000});
  EXPECT_EQ(slurp(lock), "2025-01-02T03:04:05.123+00:00");
  // The folders and the lock already exist now, and the second call replaces the time in the file.
  set_session_lock(true, env.get(), {1735787045, 0});
  EXPECT_EQ(slurp(lock), "2025-01-02T03:04:05+00:00");
  set_session_lock(false, env.get(), {});
  EXPECT_FALSE(fs::exists(lock));
  set_session_lock(false, env.get(), {});  // already gone: harmless

  env.vars.erase("ProgramData");
  // With ProgramData gone this call must do nothing. The count below is still the three folders,
  // so no lock was written.
  set_session_lock(true, env.get(), {1735787045, 0});
  EXPECT_EQ(std::distance(fs::recursive_directory_iterator(dir.path()), {}), 3);  // pd, Halven, Moor
}

}  // namespace
}  // namespace vl_agent::paths
