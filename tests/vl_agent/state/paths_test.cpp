#include "vl_agent/state/paths.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/fake_env.hpp"
#include "support/temp_dir.hpp"

namespace vl_agent::paths {
namespace {

namespace fs = std::filesystem;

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
    EXPECT_TRUE(fs::is_directory(c.expected)) << c.expected;
  }
}

TEST(MachineId, ReadsTrimmedContentOrCreatesTwelveUpperCaseDigits) {
  vl_test::TempDir dir;
  const auto uuid = *vl_protocol::Uuid::parse("0a1b2c3d-4e5f-4678-9abc-def012345678");
  auto fixed = [&] { return uuid; };
  std::ofstream(dir / "machine-id") << "  ab12 \n";
  EXPECT_EQ(machine_id(dir.path(), fixed), "ab12");
  EXPECT_EQ(slurp(dir / "machine-id"), "  ab12 \n");

  for (const char* content : {"", " \t\n"}) {
    std::ofstream(dir / "machine-id") << content;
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
  const std::string id = machine_id(dir / "missing");
  EXPECT_EQ(id.size(), 12u);
  EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos);
}

TEST(BundleFiles, ExecutableDirectoryThenItsParent) {
  vl_test::FakeEnv env;
  EXPECT_TRUE(bundle_files("config.json", env.get()).empty());
  env.executable = "/opt/agent/bin/vl-agent";
  EXPECT_EQ(bundle_files("config.json", env.get()),
            (std::vector<fs::path>{"/opt/agent/bin/config.json", "/opt/agent/config.json"}));
  env.executable = "/vl-agent";
  EXPECT_EQ(bundle_files("config.json", env.get()), (std::vector<fs::path>{"/config.json"}));
}

TEST(SessionLock, PathKeepsOnlySafeUserNameCharacters) {
  vl_test::FakeEnv env;
  EXPECT_FALSE(session_lock(env.get()));
  env.vars["ProgramData"] = "/pd";
  EXPECT_EQ(session_lock(env.get()), fs::path("/pd/Halven/Moor/session-user.lock"));
  env.vars["USERNAME"] = "a b!";
  EXPECT_EQ(session_lock(env.get()), fs::path("/pd/Halven/Moor/session-ab.lock"));
  env.vars["USERNAME"] = "J\xC3\xB6rg_x-1";
  EXPECT_EQ(session_lock(env.get()), fs::path("/pd/Halven/Moor/session-Jrg_x-1.lock"));
}

TEST(SessionLock, CreatedWithItsTimeAndRemovedOnlyWhenProgramDataIsSet) {
  vl_test::TempDir dir;
  vl_test::FakeEnv env{{{"ProgramData", (dir / "pd").string()}, {"USERNAME", "ann"}}};
  const auto lock = dir / "pd" / "Halven" / "Moor" / "session-ann.lock";
  set_session_lock(true, env.get(), {1735787045, 123000000});
  EXPECT_EQ(slurp(lock), "2025-01-02T03:04:05.123+00:00");
  set_session_lock(true, env.get(), {1735787045, 0});
  EXPECT_EQ(slurp(lock), "2025-01-02T03:04:05+00:00");
  set_session_lock(false, env.get(), {});
  EXPECT_FALSE(fs::exists(lock));
  set_session_lock(false, env.get(), {});  // already gone: harmless

  env.vars.erase("ProgramData");
  set_session_lock(true, env.get(), {1735787045, 0});
  EXPECT_EQ(std::distance(fs::recursive_directory_iterator(dir.path()), {}), 3);  // pd, Halven, Moor
}

}  // namespace
}  // namespace vl_agent::paths
