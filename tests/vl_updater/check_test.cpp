// One whole update check against a loopback update service: no keys, unknown keys,
// an offer, key rotation, refused packages, one check at a time.
#include "vl_updater/check.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/stat.h>

#include <sstream>
#include <thread>

#include "support/files.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"
#include "update_fixtures.hpp"
#include "vl_protocol/json.hpp"

namespace {

namespace fs = std::filesystem;
using vl_test::HttpServer;
using vl_test::update::ManifestText;
using vl_test::update::Signer;

constexpr const char* kManifestPath = "/updates/agent/stable/linux-x64/manifest.json";

// Each test gets its own server, folders, signer and log. The usual order is to build a manifest
// text, change it, publish it and then run the check with settings() or an altered copy of it.
struct CheckFixture : ::testing::Test {
  // Held by pointer so that a test can swap in a new server or stop the running one halfway
  // through a check.
  std::unique_ptr<HttpServer> server = std::make_unique<HttpServer>();
  vl_test::TempDir data;
  vl_test::TempDir install;
  Signer signer;
  std::ostringstream log;
  std::string package = vl_test::update::zip_bytes({{"vl-agent", "new agent"}});

  // Reads the server's current address, so it must be called again after the server is replaced.
  // The base state is one accepted key, rel1, and a config file held in memory only; nothing named
  // config.json exists in the data folder until a rotation writes it.
  vl_updater::CheckSettings settings() {
    vl_updater::CheckSettings s;
    s.update_pubkeys = "rel1:" + signer.public_b64();
    s.channel = "stable";
    s.http_base = server->url("/");
    s.machine_id = "3F2A9C01B7DE";
    s.host_name = "pc";
    s.install_dir = install.path();
    s.data_dir = data.path();
    s.config_file = vl_updater::ConfigFile{};
    s.config_file->server_url = "wss://hub.example/hub/session";
    s.config_file->update_pubkeys = s.update_pubkeys;
    // The sink writes into the fixture's string stream, which lets a test search the log text or
    // require that it stayed empty.
    s.logger =
        std::make_shared<spdlog::logger>("test", std::make_shared<spdlog::sinks::ostream_sink_st>(log));
    return s;
  }
  // Address and digest both match what publish() serves, so an unchanged manifest leads to an
  // offer.
  ManifestText manifest_text() {
    ManifestText m;
    m.package_url = server->url("/pkg/agent-1.4.0.zip");
    m.sha256 = vl_test::update::sha256_hex(package);
    return m;
  }
  // The signature comes from the fixture's signer whatever key_id says; another id changes only
  // the name under which the check looks for the key.
  void publish(const ManifestText& m, const std::string& key_id = "rel1") {
    server->route(kManifestPath,
                  vl_test::HttpRoute::serving(vl_test::update::signed_envelope(signer, key_id, m.json())));
    server->route("/pkg/agent-1.4.0.zip", vl_test::HttpRoute::serving(package));
  }
};

TEST_F(CheckFixture, BlankKeysMeanNoCheckAtAll) {
  auto s = settings();
  // Whitespace alone counts as no keys. The check then succeeds with an empty notice before it
  // sends any request, which the empty request list proves.
  s.update_pubkeys = " \t\n";
  auto r = vl_updater::check(s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->offer);
  EXPECT_TRUE(server->requests().empty());
}

TEST_F(CheckFixture, OffersAVerifiedPackageFromThePrivateFolder) {
  // The blank lines around the version must not reach the request header compared at the end.
  vl_test::write_file(install / "version.txt", "\n0.2.0\n");
  publish(manifest_text());
  auto r = vl_updater::check(settings());
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->offer);
  EXPECT_EQ(r->offer->version, "1.4.0");
  EXPECT_EQ(r->offer->package, data / "updates" / "agent-1.4.0.zip");
  EXPECT_EQ(r->offer->sha256, vl_test::update::sha256_hex(package));
  EXPECT_EQ(vl_test::read_file(r->offer->package), package);
  struct stat st {};
  ASSERT_EQ(::stat((data / "updates").c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions: full access for the
  // owner, none for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const auto seen = server->requests();
  // Guards the seen[0] accesses below. The manifest has to be the first thing requested, since the
  // package address is only known from it.
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].target, kManifestPath);
  EXPECT_EQ(seen[0].header("x-vl-version"), "0.2.0");
}

TEST_F(CheckFixture, NothingToOfferGivesAnEmptyNotice) {
  auto m = manifest_text();
  // At 0 percent no rollout bucket is low enough, so the check ends well but without an offer, and
  // the package is not stored.
  m.rollout = 0;
  publish(m);
  auto r = vl_updater::check(settings());
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->offer);
  EXPECT_FALSE(fs::exists(data / "updates" / "agent-1.4.0.zip"));
}

TEST_F(CheckFixture, ErrorsAndTheirLogLines) {
  // Each row prepares the server and settings, then names the start of the expected error and a
  // piece of the log. Rejected signatures and packages are logged, while a manifest for another
  // platform and a failed fetch are only returned.
  struct Case {
    const char* what;
    std::function<void(CheckFixture&, vl_updater::CheckSettings&)> prepare;
    std::string error;
    std::string log_line;  // empty: nothing logged
  };
  const std::vector<Case> cases = {
      {"keys without a usable entry",
       [](CheckFixture& f, vl_updater::CheckSettings& s) {
         f.publish(f.manifest_text());
         // Neither entry yields a key, yet the text is not blank, so the check still fetches the
         // manifest and fails only when it looks up rel1.
         s.update_pubkeys = "nocolon,bad:AAAA";
       },
       "unknown signing key id rel1", "update manifest rejected: unknown signing key id rel1"},
      {"signed by a key the store does not hold",
       [](CheckFixture& f, vl_updater::CheckSettings&) { f.publish(f.manifest_text(), "rel9"); },
       "unknown signing key id rel9", "update manifest rejected: unknown signing key id rel9"},
      {"manifest for another platform",
       [](CheckFixture& f, vl_updater::CheckSettings&) {
         auto m = f.manifest_text();
         m.platform = "macos-x64";
         f.publish(m);
       },
       "manifest is for another product/platform/channel", ""},
      {"package digest differs",
       [](CheckFixture& f, vl_updater::CheckSettings&) {
         auto m = f.manifest_text();
         // Has the length of a real SHA-256 in hex, so the comparison itself fails and not the
         // form of the text.
         m.sha256 = std::string(64, '0');
         f.publish(m);
       },
       "package hash mismatch", "update package rejected: package hash mismatch"},
      {"package URL names no file",
       [](CheckFixture& f, vl_updater::CheckSettings&) {
         auto m = f.manifest_text();
         // An address ending in a slash has nothing after it that could name the stored package.
         m.package_url = f.server->url("/pkg/");
         f.publish(m);
       },
       "io: the package URL names no file: ", "update package rejected: io: the package URL names no file"},
      {"no manifest published", [](CheckFixture&, vl_updater::CheckSettings&) {}, "network: ", ""},
  };
  for (const auto& c : cases) {
    // A new server drops the routes of the row before; otherwise the last row would still find a
    // published manifest. It has to exist before settings() copies its address.
    server = std::make_unique<HttpServer>();
    log.str("");
    auto s = settings();
    c.prepare(*this, s);
    auto r = vl_updater::check(s);
    ASSERT_FALSE(r) << c.what;
    // rfind with position 0 matches only at the start, so this is a prefix test. Rows such as
    // "network: " leave the varying detail after it open.
    EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << c.what << ": " << r.error();
    if (c.log_line.empty())
      EXPECT_EQ(log.str(), "") << c.what;
    else
      EXPECT_NE(log.str().find(c.log_line), std::string::npos) << c.what << ": " << log.str();
  }
}

TEST_F(CheckFixture, KeyRotationRewritesConfigFromTheFileNotTheOverride) {
  Signer next;
  auto m = manifest_text();
  // The rotation is stored even though the decision then refuses the manifest.
  m.channel = "test";
  // The surrounding blanks must not end up in the stored key list.
  m.next_pubkeys = " rel2:" + next.public_b64() + " ";
  publish(m);
  // As the file had it: normalised, whatever --server said for this run.
  const fs::path file = data / "config.json";
  vl_test::write_file(
      file,
      R"({"serverUrl":" HTTPS://hub.example:9000// ","channel":"stable","updatePubkeys":"x","extra":1})");
  // The missing first candidate is passed over, and the values come from the second. They show
  // what loading normalises: https becomes wss, the host and port stay, and the trailing slashes
  // give way to /hub/session.
  const std::vector<fs::path> candidates = {data / "missing.json", file};
  auto s = settings();
  s.config_file = vl_updater::load_config_file(candidates);
  ASSERT_TRUE(s.config_file);

  auto r = vl_updater::check(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "manifest is for another product/platform/channel");
  // The new list joins the keys this run used with the announced ones. The file's own
  // updatePubkeys value, "x", plays no part, and its unknown key "extra" is not carried over.
  const std::string expected_keys = "rel1:" + signer.public_b64() + ",rel2:" + next.public_b64();
  const std::string written = vl_test::read_file(file);
  EXPECT_EQ(written,
            "{\n  \"channel\": \"stable\",\n  \"serverUrl\": \"wss://hub.example:9000/hub/session\",\n  "
            "\"updatePubkeys\": \"" +
                expected_keys + "\"\n}");
  // The temporary name must be gone once the new text is in place.
  EXPECT_FALSE(fs::exists(data / "config.json.tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(CheckFixture, RotationThatOnlyRepeatsKeysStillWritesTheSortedForm) {
  Signer other;
  auto m = manifest_text();
  m.next_pubkeys = "rel1:" + signer.public_b64();
  publish(m);
  auto s = settings();
  // The announced key is already held, so the set of keys stays the same. The text still differs
  // from its sorted form, in order and in the blank after the comma, and that difference alone
  // causes the write.
  s.update_pubkeys = "zz:" + other.public_b64() + ", rel1:" + signer.public_b64();
  // Gives the optional settings values too, so a rotation that lost one of them would show up in
  // the key list below.
  s.config_file->tenant_key = "tk";
  s.config_file->mode = "quick";
  s.config_file->update_url = "https://u.example";
  s.config_file->trusted_certs = {"c1", "c2"};
  ASSERT_TRUE(vl_updater::check(s));
  auto tree = vl_protocol::json::parse(vl_test::read_file(data / "config.json"));
  ASSERT_TRUE(tree);
  std::vector<std::string> keys;
  for (const auto& member : tree->members) keys.push_back(member.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"channel", "mode", "serverUrl", "tenantKey", "trustedCerts",
                                            "updatePubkeys", "updateUrl"}));
  EXPECT_EQ(tree->find("updatePubkeys")->text, "rel1:" + signer.public_b64() + ",zz:" + other.public_b64());
  EXPECT_EQ(tree->find("trustedCerts")->items.size(), 2u);
}

TEST_F(CheckFixture, UnchangedKeysAreNotWritten) {
  auto m = manifest_text();
  // The merged list equals the current text exactly, so no config.json appears.
  m.next_pubkeys = "rel1:" + signer.public_b64();
  publish(m);
  ASSERT_TRUE(vl_updater::check(settings()));
  EXPECT_FALSE(fs::exists(data / "config.json"));
}

TEST_F(CheckFixture, RotationWithoutALoadedFileIsLoggedAndTheCheckGoesOn) {
  Signer next;
  auto m = manifest_text();
  // A key that is really new is needed here, or there would be nothing to store and no failure to
  // log.
  m.next_pubkeys = "rel2:" + next.public_b64();
  publish(m);
  auto s = settings();
  s.config_file.reset();
  auto r = vl_updater::check(s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->offer);
  EXPECT_NE(log.str().find("could not store the rotated update key: "), std::string::npos) << log.str();
}

TEST_F(CheckFixture, ASecondCheckWhileOneRunsIsRefused) {
  // Keeps the first check waiting inside its manifest request, so it is certain to be still
  // running when the second one starts.
  server->route(kManifestPath, vl_test::HttpRoute::stalling());
  auto s = settings();
  // Stays empty until the thread stores its result. It is read only after join(), which makes the
  // thread's write visible here.
  std::optional<vl_protocol::Result<vl_updater::UpdateNotice, std::string>> first;
  std::thread running([&] { first = vl_updater::check(s); });
  // EXPECT rather than ASSERT: returning early would destroy a thread that is still joinable, and
  // that ends the whole test program.
  EXPECT_TRUE(server->wait_requests(1, std::chrono::seconds(30)));
  auto second = vl_updater::check(s);
  // Stopping the server ends the first check's stalled request.
  server.reset();
  running.join();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), vl_updater::kCheckRunningText);
  ASSERT_TRUE(first);
  // The interrupted check must return an error of its own, not hang or give a notice.
  EXPECT_FALSE(*first);
}

}  // namespace
