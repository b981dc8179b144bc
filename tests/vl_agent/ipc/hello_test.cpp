/*
 * Checks hello_snapshot, which gathers the state a front end is shown when it connects from the
 * configuration, the stores and the files in the data directory. The first test takes one snapshot
 * of an empty directory and another after changing the state on disk; the second looks at cached
 * branding alone.
 */
#include "vl_agent/ipc/hello.hpp"

#include <gtest/gtest.h>

#include "support/fake_env.hpp"
#include "support/files.hpp"
#include "support/hostile_branding.hpp"
#include "support/temp_dir.hpp"
#include "vl_agent/state/audit.hpp"

namespace vl_agent::ipc {
namespace {

TEST(IpcHello, SnapshotReadsTheStateOfThisMoment) {
  vl_test::TempDir home;
  vl_test::FakeEnv env;
  env.vars["XDG_DATA_HOME"] = home.path().string();
  const auto data_dir = paths::data_dir(env.get());
  auto stores = net::Stores::create(data_dir, 1000);
  config::AgentConfig config;
  config.server_url = "ws://127.0.0.1:9/hub/session";
  // Makes the first snapshot quick. The configuration is not changed afterwards, yet the second is
  // not quick, because an enrollment file exists by then.
  config.mode = "quick";

  // Nothing has been stored yet, so this shows the defaults: no passwords, default branding and
  // policy, no history and no company.
  auto hello = hello_snapshot(config, "ABCDEF012345", data_dir, stores, env.get());
  EXPECT_EQ(hello.machine_id, "ABCDEF012345");
  EXPECT_EQ(hello.version, "0.1.0");
  EXPECT_FALSE(hello.command_password_set);
  EXPECT_FALSE(hello.unattended_set);
  EXPECT_EQ(hello.branding, vl_protocol::messages::Branding::default_branding());
  EXPECT_TRUE(hello.history.empty());
  EXPECT_EQ(hello.server_url, "ws://127.0.0.1:9/hub/session");
  EXPECT_EQ(hello.policy, vl_protocol::messages::Features{});
  EXPECT_TRUE(hello.quick);
  EXPECT_EQ(hello.company, "");

  // Everything but the configuration and machine id is read afresh.
  ASSERT_TRUE(stores.command_password->set(std::nullopt, "eight-chars"));
  ASSERT_TRUE(stores.unattended_password->set(std::nullopt, "twelve-chars-long"));
  // Differs from the default policy, so the second snapshot can match it only by reading the saved
  // one.
  auto policy = vl_protocol::messages::Features::all_off();
  ASSERT_TRUE(stores.policy->save(policy));
  auto branding = vl_protocol::messages::Branding::default_branding();
  branding.company_name = "Acme";
  // Written straight to disk, past the stores, to show that the snapshot looks at the files
  // themselves.
  vl_test::write_file(data_dir / "branding.json", branding.to_json());
  vl_test::write_file(data_dir / "enrollment.json", R"({"tenantKey":"k","company":"Acme"})");
  vl_protocol::json::Value data = vl_protocol::json::Value::object();
  data.add("tech", vl_protocol::json::Value::from_string("Ann"));
  // A session event, so it comes back as the one item of the history.
  audit::AuditLog(data_dir).log("session.started", data);

  hello = hello_snapshot(config, "ABCDEF012345", data_dir, stores, env.get());
  EXPECT_TRUE(hello.command_password_set);
  EXPECT_TRUE(hello.unattended_set);
  EXPECT_EQ(hello.policy, policy);
  EXPECT_EQ(hello.branding, branding);
  EXPECT_FALSE(hello.quick);
  EXPECT_EQ(hello.company, "Acme");
  ASSERT_EQ(hello.history.size(), 1u);
  EXPECT_EQ(hello.history[0].tech, "Ann");
}

TEST(IpcHello, CachedBrandingIsShownCleaned) {
  vl_test::TempDir home;
  vl_test::FakeEnv env;
  env.vars["XDG_DATA_HOME"] = home.path().string();
  const auto data_dir = paths::data_dir(env.get());
  auto stores = net::Stores::create(data_dir, 1000);
  const auto b = vl_test::hostile_branding();
  // The file holds the branding as it was sent, so the cleaning must happen when the snapshot
  // reads it.
  vl_test::write_file(data_dir / "branding.json", b.sent.to_json());
  const auto hello = hello_snapshot(config::AgentConfig{}, "ABCDEF012345", data_dir, stores, env.get());
  EXPECT_EQ(hello.branding, b.shown);
}

}  // namespace
}  // namespace vl_agent::ipc
