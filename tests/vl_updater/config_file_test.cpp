// config.json as the key rotation writes it and both readers read it back.
#include "vl_updater/config_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vl_protocol/json.hpp"

namespace vl_updater {
namespace {

// Gives the top-level keys in the order of the text, so callers can test the order as well. EXPECT
// is used because ASSERT needs a function returning void; the if below keeps a failed parse from
// being dereferenced.
std::vector<std::string> keys_of_text(const std::string& text) {
  auto tree = vl_protocol::json::parse(text);
  EXPECT_TRUE(tree) << text;
  std::vector<std::string> keys;
  if (tree)
    for (const auto& member : tree->members) keys.push_back(member.key);
  return keys;
}

// Values are given by position and so must follow the order in which ConfigFile declares its
// members.
ConfigFile full() {
  return ConfigFile{"wss://hub.example/hub/session",
                    "rel1:AAAA,rel2:BBBB",
                    "beta",
                    "tenant",
                    "https://updates.example",
                    {"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n", "sha256:AB:CD"},
                    "quick"};
}

TEST(ConfigFileText, EveryValueReadsBackEqual) {
  struct Case {
    const char* what;
    ConfigFile file;
  };
  ConfigFile odd_texts;
  // Empty and blank texts are values of their own: reading them back must not turn them into
  // defaults or absent entries. The quote, backslash and control character need escaping in JSON.
  odd_texts.server_url = "";
  odd_texts.update_pubkeys = " \t";
  odd_texts.channel = "quote \" back\\slash \u00e9 \x01";
  odd_texts.tenant_key = "";
  odd_texts.trusted_certs = {""};
  ConfigFile only_mode;
  only_mode.mode = "quick";
  ConfigFile only_update_url;
  only_update_url.update_url = "https://u.example";
  const Case cases[] = {
      {"defaults", ConfigFile{}},
      {"every key", full()},
      {"empty and escaped texts", odd_texts},
      {"one optional", only_mode},
      {"another optional", only_update_url},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto text = config_file_text(c.file);
    ASSERT_TRUE(text) << text.error();
    auto keys = keys_of_text(*text);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << *text;
    // Nothing follows the closing brace, not even a newline.
    EXPECT_EQ(text->back(), '}');

    vl_test::TempDir dir;
    vl_test::write_file(dir / "config.json", *text);
    auto read = read_config_file(dir / "config.json");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, c.file) << *text;
  }
}

// A key added to the table is written by the rotation without a change there.
TEST(ConfigFileText, AFullConfigurationWritesEveryKeyOfTheTable) {
  std::vector<std::string> table;
  // Unpacks the tuple of field descriptions and appends each one's key. The table is then sorted
  // because the text lists its keys in sorted order.
  std::apply([&](const auto&... f) { (table.emplace_back(f.key), ...); },
             vl_protocol::fields::Record<ConfigFile>::fields);
  std::sort(table.begin(), table.end());
  const auto text = config_file_text(full());
  ASSERT_TRUE(text);
  EXPECT_EQ(keys_of_text(*text), table) << "full() must give every key of the table a value: " << *text;

  // What a file may leave out is left out.
  const auto minimal = config_file_text(ConfigFile{});
  ASSERT_TRUE(minimal);
  EXPECT_EQ(keys_of_text(*minimal), (std::vector<std::string>{"channel", "serverUrl", "updatePubkeys"}));
}

TEST(ConfigFileRead, TheFirstCandidateThatReadsAndParsesWins) {
  vl_test::TempDir dir;
  vl_test::write_file(dir / "no-server.json", R"({"channel":"x"})");
  vl_test::write_file(dir / "good.json", R"({"serverUrl":"wss://good"})");
  vl_test::write_file(dir / "later.json", R"({"serverUrl":"wss://later"})");
  // A path that exists but cannot be read as a file must be passed over like a missing one.
  std::filesystem::create_directory(dir / "a-directory.json");
  const std::vector<std::filesystem::path> candidates = {dir / "missing.json", dir / "a-directory.json",
                                                         dir / "no-server.json", dir / "good.json",
                                                         dir / "later.json"};
  // The first three candidates fail in different ways: absent, a directory, and JSON without
  // serverUrl. The fourth wins, and the usable fifth is ignored.
  const auto file = first_config_file(candidates);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->server_url, "wss://good");
  EXPECT_EQ(file->channel, default_channel());
  // With only the three unusable candidates there is no result at all, rather than a file of
  // defaults.
  EXPECT_FALSE(first_config_file(std::span(candidates).first(3)));
}

}  // namespace
}  // namespace vl_updater
