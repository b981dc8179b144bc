/*
 * Checks the wiring of the shared stores that one factory call builds on a data directory: file
 * locations, password length rules, iteration counts and an unattended guard that starts with no
 * failures and no lock.
 */
#include "vl_agent/state/stores.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "support/temp_dir.hpp"

namespace vl_agent::net {
namespace {

TEST(SharedStores, BuiltOnTheDataDirectoryWithEachStoresRules) {
  vl_test::TempDir dir;
  auto stores = Stores::create(dir.path());
  EXPECT_EQ(stores.command_password->user_path(), dir / "command-password.json");
  EXPECT_EQ(stores.command_password->min_chars(), 8u);
  EXPECT_EQ(stores.unattended_password->user_path(), dir / "unattended-password.json");
  EXPECT_EQ(stores.unattended_password->min_chars(), 12u);
  for (const auto& store : {stores.command_password, stores.unattended_password}) {
    EXPECT_EQ(store->iterations(), 210000u);
    EXPECT_FALSE(store->machine_path());
  }
  EXPECT_EQ(stores.policy->path(), dir / "policy.json");
  // The guard is shared state beside its own mutex, so its fields are read with the lock held.
  std::lock_guard lock(stores.unattended_guard->mutex);
  EXPECT_EQ(stores.unattended_guard->guard.failures, 0u);
  EXPECT_FALSE(stores.unattended_guard->guard.first_failure);
  EXPECT_FALSE(stores.unattended_guard->guard.locked_until);
}

}  // namespace
}  // namespace vl_agent::net
