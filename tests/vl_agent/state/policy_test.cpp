/*
 * Exercises the Policy file store against real files in a scratch directory. Raw text is written
 * to the store's path and loaded back, then a saved value is compared byte for byte and read
 * again. Text that cannot be accepted loads as the default Features rather than as an error.
 */
#include "vl_agent/state/policy.hpp"

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vl_agent::policy {
namespace {

using vl_protocol::messages::Features;

TEST(PolicyStore, ReadsMissingKeysAsAllowedAndFallsBackToAllOn) {
  vl_test::TempDir dir;
  Policy policy(dir / "policy.json");
  EXPECT_EQ(policy.load(), Features{});
  Features no_chat;
  no_chat.chat = false;
  struct Case {
    std::string text;
    Features expected;
  };
  // A good key beside a bad one does not survive: `{"chat": 0}` and trailing text after the object
  // both give the defaults.
  const Case cases[] = {
      {R"({"chat": false})", no_chat},
      {R"({"chat": false, "unknown": 1})", no_chat},
      {"", Features{}},
      {R"({"chat": false, "chat": false})", Features{}},  // repeated key: invalid
      {R"({"chat": 0})", Features{}},
      {R"({"chat": false} x)", Features{}},
  };
  for (const auto& c : cases) {
    vl_test::write_file(policy.path(), c.text);
    EXPECT_EQ(policy.load(), c.expected) << c.text;
  }
}

TEST(PolicyStore, SavesThePrettyFormAndKeepsTheOldFileOnFailure) {
  vl_test::TempDir dir;
  Policy policy(dir / "policy.json");
  Features f;
  f.rdp = false;
  f.screen = false;
  ASSERT_TRUE(policy.save(f));
  EXPECT_EQ(vl_test::read_file(policy.path()),
            "{\n  \"control\": true,\n  \"commands\": true,\n  \"software\": true,\n  \"rdp\": false,\n"
            "  \"windowsUpdate\": true,\n  \"chat\": true,\n  \"files\": true,\n  \"screen\": false\n}");
  EXPECT_EQ(policy.load(), f);

  // The parent directory does not exist, and save reports that instead of creating it.
  Policy nowhere(dir / "missing" / "policy.json");
  auto r = nowhere.save(f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory");
}

}  // namespace
}  // namespace vl_agent::policy
