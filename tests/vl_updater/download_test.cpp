// The resumable verified download against a loopback server.
#include "vl_updater/download.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>

#include "support/files.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"
#include "update_fixtures.hpp"
#include "vl_updater/files.hpp"

namespace {

namespace fs = std::filesystem;
using vl_test::HttpRoute;
using vl_test::HttpServer;
using vl_updater::download_verified_resumable;
using Kind = vl_updater::UpdateError::Kind;

// 1000 bytes that differ along their length, so a wrong offset changes the digest.
std::string package_bytes() {
  std::string s;
  // The letters repeat every 26 bytes. Offset 400 holds 'a' + (400 * 7) % 26 = 's' while offset 0
  // holds 'a', so a body sent from the start and appended at 400 would spoil the digest.
  for (int i = 0; i < 1000; ++i) s.push_back(static_cast<char>('a' + (i * 7) % 26));
  return s;
}

// dir is declared before the two paths because members are initialised in that order and both
// paths are built from it. The downloader collects bytes under the destination's name plus
// ".part".
struct DownloadFixture : ::testing::Test {
  HttpServer server;
  vl_test::TempDir dir;
  std::string package = package_bytes();
  fs::path destination = dir / "agent.zip";
  fs::path partial = dir / "agent.zip.part";

  // Fills in just the address and digest, the two values that these tests vary.
  vl_protocol::manifest::UpdateManifest manifest() const {
    vl_protocol::manifest::UpdateManifest m;
    m.package_url = server.url("/pkg/agent.zip");
    m.sha256 = vl_test::update::sha256_hex(package);
    return m;
  }
  // Sets the package as the body of whatever route is given, so serve({}) is a plain working
  // server. A later call replaces the behaviour for the same address.
  void serve(HttpRoute route) {
    route.body = package;
    server.route("/pkg/agent.zip", std::move(route));
  }
  // One entry for each GET, in order: its Range header, or "-" when it had none. This shows
  // whether a transfer resumed or started over.
  std::vector<std::string> gets() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests())
      if (r.method == "GET") out.push_back(r.header("range").value_or("-"));
    return out;
  }
  std::size_t heads() const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.method == "HEAD";
    return n;
  }
};

TEST_F(DownloadFixture, FreshDownloadAsksNoRange) {
  serve({});
  auto r = download_verified_resumable(manifest(), destination);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(vl_test::read_file(destination), package);
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_EQ(gets(), std::vector<std::string>{"-"});
  // Without a partial file there is no length to compare, so no HEAD is sent.
  EXPECT_EQ(heads(), 0u);
}

TEST_F(DownloadFixture, ResumeTable) {
  // Each row starts from a given partial file and must end with the whole package; only the ranges
  // asked for differ. A partial file at least as long as the length from HEAD is started over, and
  // a length that cannot be read leads to a resume.
  struct Case {
    const char* what;
    std::string partial;
    HttpRoute route;
    std::vector<std::string> expected_gets;
  };
  // 400 of the 1000 bytes, so a resumed request asks for bytes=400-. In the row answered with 200
  // the first byte is spoilt, and the digest matches only if the held bytes are thrown away.
  const std::string head = package.substr(0, 400);
  const std::vector<Case> cases = {
      {"206 appends", head, {}, {"bytes=400-"}},
      {"200 restarts", "x" + head.substr(1), HttpRoute().ignoring_range(), {"bytes=400-"}},
      {"complete partial restarts", package, {}, {"-"}},
      {"longer partial restarts", package + "tail", {}, {"-"}},
      {"HEAD refused, 416 restarts once", package, HttpRoute().with_head_status(405), {"bytes=1000-", "-"}},
      {"no length, resumes", head, HttpRoute().with_head_length(""), {"bytes=400-"}},
      {"blank in length, resumes", head, HttpRoute().with_head_length("1 000"), {"bytes=400-"}},
      {"plus sign is a number", package, HttpRoute().with_head_length("+1000"), {"-"}},
  };
  for (const auto& c : cases) {
    // A server for each row keeps the recorded requests apart, so the list of ranges belongs to
    // this row alone.
    HttpServer fresh;
    // The row is const, so the body is set on a copy, made by a lambda that is called on the spot.
    fresh.route("/pkg/agent.zip", [&] {
      HttpRoute r = c.route;
      r.body = package;
      return r;
    }());
    vl_test::write_file(partial, c.partial);
    auto m = manifest();
    m.package_url = fresh.url("/pkg/agent.zip");
    auto r = download_verified_resumable(m, destination);
    ASSERT_TRUE(r) << c.what << ": " << r.error().display();
    EXPECT_EQ(vl_test::read_file(destination), package) << c.what;
    EXPECT_FALSE(fs::exists(partial)) << c.what;
    std::vector<std::string> seen;
    for (const auto& req : fresh.requests())
      if (req.method == "GET") seen.push_back(req.header("range").value_or("-"));
    EXPECT_EQ(seen, c.expected_gets) << c.what;
    // Otherwise the next row could pass on the file left by this one.
    fs::remove(destination);
  }
}

TEST_F(DownloadFixture, CutTransferKeepsThePartialFileAndTheNextOneResumes) {
  serve(HttpRoute().cut_after_bytes(300));
  auto first = download_verified_resumable(manifest(), destination);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, Kind::Network);
  // The 300 bytes that arrived stay on disk, and the destination appears only after a complete
  // transfer. The next call relies on these bytes to ask for bytes=300-.
  EXPECT_EQ(vl_test::read_file(partial), package.substr(0, 300));
  EXPECT_FALSE(fs::exists(destination));

  serve({});
  auto second = download_verified_resumable(manifest(), destination);
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(vl_test::read_file(destination), package);
  // The list also holds the first attempt's GET, so only the last entry is compared.
  EXPECT_EQ(gets().back(), "bytes=300-");
}

TEST_F(DownloadFixture, APackageLargerThanTheCapIsCutOffAndNotResumed) {
  serve({});
  vl_updater::DownloadLimits limits;
  // One byte less than the package.
  limits.max_bytes = 999;
  auto r = download_verified_resumable(manifest(), destination, limits);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Network);
  EXPECT_EQ(r.error().display(), "network: the package is larger than 999 bytes");
  EXPECT_FALSE(fs::exists(destination));
  // The partial file is emptied rather than kept at the limit, so the next attempt does not resume
  // a transfer that was already too large.
  EXPECT_EQ(vl_test::read_file(partial), "");
  // A resumed transfer counts the bytes already held.
  vl_test::write_file(partial, package.substr(0, 600));
  // Only 400 bytes are still to come, well below the cap, but 600 + 400 = 1000 exceeds 999.
  r = download_verified_resumable(manifest(), destination, limits);
  ASSERT_FALSE(r);
  EXPECT_EQ(gets().back(), "bytes=600-");
  EXPECT_EQ(vl_test::read_file(partial), "");
  // The cap is inclusive: a package of exactly max_bytes passes.
  limits.max_bytes = 1000;
  r = download_verified_resumable(manifest(), destination, limits);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(vl_test::read_file(destination), package);
}

TEST_F(DownloadFixture, ServerErrorLeavesThePartialFileAsItWas) {
  serve(HttpRoute::failing(503));
  // The error answer must neither be appended to these 10 bytes nor clear them, since a later
  // attempt can still resume from them.
  vl_test::write_file(partial, package.substr(0, 10));
  auto r = download_verified_resumable(manifest(), destination);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Network);
  EXPECT_EQ(vl_test::read_file(partial), package.substr(0, 10));
}

TEST_F(DownloadFixture, DigestMismatchDeletesThePackage) {
  serve({});
  auto m = manifest();
  m.sha256 = vl_test::update::sha256_hex("something else");
  auto r = download_verified_resumable(m, destination);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "package hash mismatch");
  // Both names must be gone: bytes with a wrong digest are no use for resuming either.
  EXPECT_FALSE(fs::exists(destination));
  EXPECT_FALSE(fs::exists(partial));
}

TEST_F(DownloadFixture, DigestTextIsTrimmedAndCaseBlind) {
  serve({});
  std::string upper = vl_test::update::sha256_hex(package);
  // toupper is undefined for negative values, hence the cast to unsigned char first.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The last text lacks one digit, which shows that a shortened digest is not accepted as a match.
  const std::vector<std::pair<std::string, bool>> cases = {
      {upper, true}, {vl_test::update::sha256_hex(package) + "\n", true}, {upper.substr(1), false}};
  for (const auto& [expected, ok] : cases) {
    auto m = manifest();
    m.sha256 = expected;
    EXPECT_EQ(static_cast<bool>(download_verified_resumable(m, destination)), ok) << expected;
  }
}

TEST_F(DownloadFixture, ExistingDestinationIsReplaced) {
  serve({});
  vl_test::write_file(destination, "old package");
  ASSERT_TRUE(download_verified_resumable(manifest(), destination));
  EXPECT_EQ(vl_test::read_file(destination), package);
}

TEST_F(DownloadFixture, PlantedLinkIsNotFollowed) {
  serve({});
  const fs::path victim = dir / "victim";
  vl_test::write_file(victim, "keep");
  // The link sits where the downloader writes its partial data. Opening it must fail with an Io
  // error; following it would overwrite the target's "keep".
  fs::create_symlink(victim, partial);
  auto r = download_verified_resumable(manifest(), destination);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Io);
  EXPECT_EQ(vl_test::read_file(victim), "keep");
}

TEST_F(DownloadFixture, FileUrlIsRefusedAndLeavesNoFile) {
  // Holds the right bytes, so the digest would match if the file were read. The refusal must
  // therefore come from the kind of address, which the Network error confirms.
  vl_test::write_file(dir / "local.zip", package);
  const std::string local = "file://" + (dir / "local.zip").string();
  // The first address is ordinary http here, so the rule has to hold for the redirect target as
  // well.
  server.route("/pkg/moved.zip", HttpRoute::redirecting(local));
  struct Row {
    const char* name;
    std::string url;
  };
  const Row rows[] = {{"file address", local}, {"redirect to one", server.url("/pkg/moved.zip")}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto m = manifest();
    m.package_url = row.url;
    auto r = download_verified_resumable(m, destination);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::Network);
    EXPECT_FALSE(fs::exists(destination));
    EXPECT_FALSE(fs::exists(partial));
  }
  // A partial file from an earlier run is kept for the next one.
  vl_test::write_file(partial, "");
  // In the loop above no partial file existed beforehand and none may be left. Here one did, and
  // even though it is empty it has to survive the refusal.
  auto m = manifest();
  m.package_url = local;
  EXPECT_FALSE(download_verified_resumable(m, destination));
  EXPECT_TRUE(fs::exists(partial));
}

TEST(PackagePathTest, FileNameIsTheTextAfterTheLastSlash) {
  EXPECT_EQ(vl_updater::package_file_name("https://h/a/b/agent-1.4.0.zip"), "agent-1.4.0.zip");
  EXPECT_EQ(vl_updater::package_file_name("agent.zip"), "agent.zip");
  // Nothing after the slash gives no name. "." and ".." are refused too, because joined to a
  // folder they mean the folder itself or its parent.
  EXPECT_FALSE(vl_updater::package_file_name("https://h/a/"));
  EXPECT_FALSE(vl_updater::package_file_name("https://h/a/.."));
  EXPECT_FALSE(vl_updater::package_file_name("https://h/."));
}

TEST(PrivateDirTest, PackageFolderIsMadePrivateAndALinkIsRefused) {
  vl_test::TempDir data;
  const fs::path dir = data / "updates";
  fs::create_directory(dir);
  // Starts wide open, so the test shows that an existing folder is tightened to 0700 and not
  // merely accepted.
  fs::permissions(dir, fs::perms::all);
  ASSERT_TRUE(vl_updater::files::ensure_private_dir(dir));
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);

  const fs::path linked = data / "linked";
  // 0755 differs from the 0700 that the call would set, so a permission change made through the
  // link would be visible on the target.
  fs::permissions(data.path(), fs::perms(0755));
  fs::create_directory_symlink(data.path(), linked);
  auto r = vl_updater::files::ensure_private_dir(linked);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Io);
  // Nothing was done through the link.
  EXPECT_EQ(fs::status(data.path()).permissions() & fs::perms::all, fs::perms(0755));
}

}  // namespace
