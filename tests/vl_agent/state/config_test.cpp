/*
 * Checks how the agent's configuration is found, read and adjusted: which JSON forms are accepted,
 * which candidate file wins, what overrides change, and how the HTTP base address is derived. The
 * ConfigLoad fixture lays out three candidate paths under a temporary root with a made-up
 * environment; a test writes some of them, calls load and compares the result. Parsing keeps the
 * server address as written, while load completes it with the path /hub/session, so the expected
 * values differ between the two. Loading also applies stored trust to the dialler's TLS settings,
 * which lie outside the returned configuration.
 */
#include "vl_agent/state/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/fake_env.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vl_protocol/dial/trust.hpp"
#include "vl_protocol/fingerprint.hpp"
#include "vl_updater/check.hpp"

namespace vl_agent::config {
namespace {

TEST(ConfigFile, FormRules) {
  struct Case {
    std::string text;
    bool accepted;
  };
  // Null stands for "not given" where a value is optional (tenantKey, updateUrl, mode) and is
  // refused for serverUrl, channel and trustedCerts. White space around the object is fine, but a
  // second value after it is not, and neither is a repeated key.
  const Case cases[] = {
      {R"({"serverUrl":"wss://h"})", true},
      {" \n{\"serverUrl\":\"wss://h\"}\n ", true},
      {R"({"serverUrl":"wss://h","unknown":{"x":[1]}})", true},
      {R"({"serverUrl":"wss://h","tenantKey":null,"updateUrl":null,"mode":null})", true},
      {R"({"updatePubkeys":"k"})", false},  // serverUrl is required
      {R"({"serverUrl":null})", false},
      {R"({"serverUrl":"wss://h","channel":null})", false},
      {R"({"serverUrl":"wss://h","trustedCerts":null})", false},
      {R"({"serverUrl":"wss://h","serverUrl":"wss://i"})", false},
      {R"({"serverUrl":"wss://h"} {})", false},
      {R"(["wss://h"])", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(static_cast<bool>(AgentConfig::parse(c.text)), c.accepted) << c.text;

  auto full = AgentConfig::parse(
      R"({"serverUrl":"wss://h","updatePubkeys":"id:AAAA","channel":"test","tenantKey":"t",)"
      R"("updateUrl":"https://u","trustedCerts":["a","b"],"mode":"quick"})");
  ASSERT_TRUE(full);
  // The inner braces hold the fields read from the file, in declaration order. The last member
  // does not come from the file, and parse leaves it unset.
  EXPECT_EQ(*full, (AgentConfig{{"wss://h", "id:AAAA", "test", "t", "https://u", {"a", "b"}, "quick"},
                                std::nullopt}));
  // A null tenantKey gives the same result as a missing one, and the other absent keys take their
  // defaults.
  auto minimal = AgentConfig::parse(R"({"serverUrl":"wss://h","tenantKey":null})");
  ASSERT_TRUE(minimal);
  EXPECT_EQ(*minimal, (AgentConfig{{"wss://h", "", "stable", std::nullopt, std::nullopt, {}, std::nullopt},
                                   std::nullopt}));
}

TEST(ConfigFile, AMissingChannelIsTheDefaultChannel) {
  EXPECT_EQ(default_channel(), "stable");
  // Ties three places together: the function, a default-constructed configuration and a parsed one
  // must agree on the channel.
  EXPECT_EQ(AgentConfig{}.channel, default_channel());
  auto parsed = AgentConfig::parse(R"({"serverUrl":"wss://h"})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->channel, default_channel());
}

struct ConfigLoad : testing::Test {
  // Must stay the first member, since the initialisers below build their paths from it.
  vl_test::TempDir root;
  vl_test::FakeEnv env{{{"HOME", (root / "home").string()}}, root / "app" / "bin" / "vl-agent"};
  // The executable is app/bin/vl-agent, so the two bundle candidates are its own folder, app/bin,
  // and the one above, app.
  std::filesystem::path beside = root / "app" / "bin" / "config.json";
  std::filesystem::path parent = root / "app" / "config.json";
  // Where the data directory falls when HOME is set and XDG_DATA_HOME is not.
  std::filesystem::path data = root / "home" / ".local" / "share" / "halvenmoor" / "config.json";
  std::vector<std::string> args{"vl-agent"};

  // The address is pasted in without escaping, so it must not contain quotes or backslashes.
  static std::string with_server(const std::string& url) { return R"({"serverUrl":")" + url + R"("})"; }
};

TEST_F(ConfigLoad, FirstCandidateThatParsesWins) {
  // With no file in place, load returns exactly the default configuration and does not fail.
  EXPECT_EQ(AgentConfig::load(args, env.get()), AgentConfig{});
  EXPECT_EQ(AgentConfig::load(args, env.get()).server_url, "wss://localhost/hub/session");

  // Files are added from the lowest priority up: the data directory, the folder above the
  // executable's, then the executable's own. A valid new file therefore overtakes the one that won
  // before.
  vl_test::write_file(data, with_server("wss://data"));
  EXPECT_EQ(AgentConfig::load(args, env.get()).server_url, "wss://data/hub/session");
  vl_test::write_file(parent, with_server("wss://parent"));
  EXPECT_EQ(AgentConfig::load(args, env.get()).server_url, "wss://parent/hub/session");
  vl_test::write_file(beside, R"({"channel":"test"})");  // lacks serverUrl: skipped
  EXPECT_EQ(AgentConfig::load(args, env.get()).server_url, "wss://parent/hub/session");
  vl_test::write_file(beside, with_server("wss://beside"));
  EXPECT_EQ(AgentConfig::load(args, env.get()).server_url, "wss://beside/hub/session");
}

TEST_F(ConfigLoad, AFileOthersMayWriteBesideTheExecutableIsSkippedWithAWarning) {
  vl_test::write_file(data, with_server("wss://mine"));
  vl_test::write_file(beside, with_server("wss://planted"));
  // chmod sets the mode exactly, whatever umask the file was created under. 0666 lets the group
  // and others write.
  ASSERT_EQ(::chmod(beside.c_str(), 0666), 0);
  EXPECT_EQ(AgentConfig::load(args, env.get()).server_url, "wss://mine/hub/session");
  // The content is unchanged, so the permissions alone decided that the file was skipped.
  ASSERT_EQ(::chmod(beside.c_str(), 0644), 0);
  EXPECT_EQ(AgentConfig::load(args, env.get()).server_url, "wss://planted/hub/session");
}

TEST_F(ConfigLoad, TheUpdateCheckReadsTheFileLoadTook) {
  vl_test::write_file(data, R"({"serverUrl":"wss://data","channel":"beta"})");
  // The channel tells the files apart: "evil" in either result would mean that this file had been
  // read.
  vl_test::write_file(beside, R"({"serverUrl":"wss://planted","channel":"evil"})");
  ASSERT_EQ(::chmod(beside.c_str(), 0666), 0);
  // A link in the data directory is read like a file, by both.
  std::filesystem::rename(data, data.parent_path() / "real.json");
  // The target is relative and is resolved from the link's own directory, where the renamed file
  // lies.
  std::filesystem::create_symlink("real.json", data);
  env.vars["VL_SERVER_URL"] = "wss://override";

  const auto loaded = AgentConfig::load(args, env.get());
  // The update check walks the same candidates as load, so both pass over the file beside the
  // executable and reach the link in the data directory.
  const auto checked = vl_updater::load_config_file(candidate_files(data.parent_path(), env.get()));
  ASSERT_TRUE(checked);
  EXPECT_EQ(loaded.channel, "beta");
  EXPECT_EQ(checked->channel, "beta");
  // The check keeps the file's address, not this run's override.
  EXPECT_EQ(loaded.server_url, "wss://override/hub/session");
  // This is load's completed form of the file's address; only the environment's value is left out.
  EXPECT_EQ(checked->server_url, "wss://data/hub/session");
}

TEST_F(ConfigLoad, StoredTrustIsAppliedEvenWithoutAConfigFile) {
  std::string pin;
  // Builds 32 pairs joined by colons, "AB:AB:...:AB", the text form of a 32-byte fingerprint.
  for (int i = 0; i < 32; ++i) pin += i ? ":AB" : "AB";
  vl_test::write_file(data.parent_path() / "trust.json", R"({"manual":")" + pin + R"(","learned":""})");
  // The returned configuration shows no trace of the pin, which is why the next check looks at the
  // TLS settings.
  EXPECT_EQ(AgentConfig::load(args, env.get()), AgentConfig{});
  EXPECT_EQ(vl_protocol::dial::tls_config()->verifier().pins(),
            std::vector{*vl_protocol::fingerprint::parse_fingerprint(pin)});
}

TEST_F(ConfigLoad, EnvironmentThenFirstServerArgumentOverride) {
  vl_test::write_file(data, with_server("wss://file"));
  struct Case {
    std::optional<std::string> env_url;
    std::vector<std::string> args;
    std::string expected;
  };
  // An argument beats the environment, which beats the file. The first --server wins over a second
  // one, a --server at the very end has no value and is ignored, and the option's case matters.
  const Case cases[] = {
      {std::nullopt, {"vl-agent"}, "wss://file/hub/session"},
      // Empty is still an override; it cannot be normalised and stays empty.
      {"", {"vl-agent"}, ""},
      {"wss://env", {"vl-agent"}, "wss://env/hub/session"},
      {"wss://env", {"vl-agent", "--server", "ws://x:8080"}, "ws://x:8080/hub/session"},
      {std::nullopt, {"vl-agent", "--server", "wss://a", "--server", "wss://b"}, "wss://a/hub/session"},
      {"wss://env", {"vl-agent", "x", "--server"}, "wss://env/hub/session"},
      {std::nullopt, {"vl-agent", "--Server", "wss://b"}, "wss://file/hub/session"},
  };
  for (const auto& c : cases) {
    if (c.env_url) {
      env.vars["VL_SERVER_URL"] = *c.env_url;
    } else {
      // Without this the address of an earlier case would still be set and would hide the file's.
      env.vars.erase("VL_SERVER_URL");
    }
    EXPECT_EQ(AgentConfig::load(c.args, env.get()).server_url, c.expected)
        << c.env_url.value_or("(unset)") << " " << testing::PrintToString(c.args);
  }
  // The argument after the first --server is taken whatever its form.
  env.vars.erase("VL_SERVER_URL");
  AgentConfig plain;
  // Called directly on a default configuration, so no file plays a part in the result.
  apply_overrides(plain, std::vector<std::string>{"vl-agent", "--server", "--server", "wss://b"}, env.get());
  EXPECT_EQ(plain.server_url, "--server");
  // An environment value that is not valid text counts as unset.
  env.vars["VL_SERVER_URL"] = "wss://\xFF";
  // The byte 0xFF cannot occur in UTF-8, so the value is passed over and the file's address
  // stands.
  EXPECT_EQ(AgentConfig::load(args, env.get()).server_url, "wss://file/hub/session");
}

TEST_F(ConfigLoad, AServerAddressTheDiallerCannotReadIsRefusedWithASentence) {
  struct Case {
    std::string typed;
    std::optional<std::string> refused;
  };
  const Case cases[] = {
      {"::1",
       R"(the server address "::1" cannot be dialled: an IPv6 address needs its brackets, as in [::1])"},
      {"::1:8080",
       R"(the server address "::1:8080" cannot be dialled: an IPv6 address needs its brackets, as in [::1]:8080)"},
      {"wss://fe80::1/x",
       R"(the server address "wss://fe80::1/x" cannot be dialled: an IPv6 address needs its brackets, as in [fe80::1])"},
      {"a:b:80", R"(the server address "a:b:80" cannot be dialled (HTTP format error: invalid authority))"},
      {"h/`", R"(the server address "h/`" cannot be dialled (HTTP format error: invalid uri character))"},
      {"not a url",
       R"(the server address "not a url" is not a hub address: give a host name or IP address with an optional )"
       "port, or a ws, wss, http or https URL"},
      {"", R"(the server address "" is not a hub address: give a host name or IP address with an optional )"
           "port, or a ws, wss, http or https URL"},
      // What the dialler reads is kept, normalised or not.
      {"relay:8443", std::nullopt},
      {"[2001:db8::1]:8080", std::nullopt},
      {"192.0.2.10:8080", std::nullopt},
      {"wss://user@relay", std::nullopt},
  };
  for (const auto& c : cases) {
    env.vars["VL_SERVER_URL"] = c.typed;
    // load still returns a configuration for an address it refuses. The sentence is in
    // server_refused, which stays unset when the address can be dialled.
    EXPECT_EQ(AgentConfig::load(args, env.get()).server_refused, c.refused) << c.typed;
  }
}

TEST(ConfigHttpBase, UpdateUrlWhenItNormalisesElseTheServerAddress) {
  struct Case {
    std::string server;
    std::optional<std::string> update;
    std::string expected;
  };
  const Case cases[] = {
      {"wss://hub.example/hub/session", std::nullopt, "https://hub.example"},
      {"ws://10.0.0.1:8080/hub/session", std::nullopt, "http://10.0.0.1:8080"},
      {"wss://hub.example/hub/session", "https://updates.example:8443/x/", "https://updates.example:8443"},
      {"wss://hub.example/hub/session", "   ", "https://hub.example"},
      {"wss://hub.example/hub/session", "ftp://updates.example", "https://hub.example"},
      {"ftp://hub.example", "ftp://updates.example", "ftp://hub.example"},
  };
  for (const auto& c : cases) {
    AgentConfig cfg;
    cfg.server_url = c.server;
    cfg.update_url = c.update;
    EXPECT_EQ(cfg.http_base(), c.expected) << c.server << " " << c.update.value_or("-");
  }
}

}  // namespace
}  // namespace vl_agent::config
