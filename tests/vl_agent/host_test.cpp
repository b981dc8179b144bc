/*
 * Checks that Host::prepare builds configuration, data directory and machine id from arguments and
 * an environment, and that it fails on an unusable server address.
 */
#include "vl_agent/host.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/fake_env.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vl_agent {
namespace {

namespace fs = std::filesystem;

struct HostPrepare : testing::Test {
  // Declared before `fake` and `data`, whose initializers use it; members are initialized in this
  // order.
  vl_test::TempDir root;
  vl_test::FakeEnv fake{{{"HOME", (root / "home").string()},
                         {"ProgramData", (root / "programdata").string()},
                         {"USERNAME", "ann"},
                         {"VL_SERVER_URL", "ws://127.0.0.1:1"}}};
  std::vector<std::string> args{"vl-agent"};
  fs::path data = root / "home" / ".local" / "share" / "halvenmoor";
};

TEST_F(HostPrepare, BuildsTheSharedStateAndClearsALockAnEarlierRunLeft) {
  const runtime::Environment env = fake.get();
  const auto lock = paths::session_lock(env);
  ASSERT_TRUE(lock);
  vl_test::write_file(*lock, "2026-01-01T00:00:00+00:00");

  auto host = Host::prepare(args, env);
  ASSERT_TRUE(host);
  EXPECT_FALSE(fs::exists(*lock));
  // The configured address had no path; prepare has added the hub's.
  EXPECT_EQ(host->config().server_url, "ws://127.0.0.1:1/hub/session");
  EXPECT_EQ(host->data_dir(), data);
  EXPECT_EQ(host->machine_id().size(), 12u);
  // The id is kept in this file, which is how the second prepare below arrives at the same one.
  EXPECT_EQ(vl_test::read_file(data / "machine-id"), host->machine_id());

  // A second start is the same machine.
  auto again = Host::prepare(args, env);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->machine_id(), host->machine_id());
}

TEST_F(HostPrepare, RefusesAServerAddressNoEngineCouldDial) {
  // Changed before fake.get(), so that the environment handed to prepare has the bad address.
  fake.vars["VL_SERVER_URL"] = "not a url";
  const runtime::Environment env = fake.get();
  EXPECT_FALSE(Host::prepare(args, env));
}

}  // namespace
}  // namespace vl_agent
