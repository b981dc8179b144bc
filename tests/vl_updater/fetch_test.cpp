// Fetching the signed manifest over loopback HTTP: path, header, refusals, redirects.
#include "vl_updater/fetch.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <span>
#include <vector>

#include "support/descriptors.hpp"
#include "support/http_server.hpp"
#include "support/loopback.hpp"
#include "vl_updater/http.hpp"

namespace {

using vl_test::HttpRoute;
using vl_test::HttpServer;
using vl_updater::fetch_manifest;
using Kind = vl_updater::UpdateError::Kind;

// The path the server must be asked for when product is "agent" and channel is "stable". Tests
// using it pass those same two words to fetch_manifest, so the registered route and the request
// meet only if the client builds exactly this text.
constexpr const char* kPath = "/updates/agent/stable/linux-x64/manifest.json";
// fetch_manifest is handed no key, so an envelope of the right shape is enough here; signatures
// are judged later, by TrustStore::verify.
const std::string kEnvelope = R"({"manifestB64":"e30=","ed25519SigBase64":"","keyId":"k"})";

TEST(FetchTest, AsksTheChannelPathWithTheVersionHeader) {
  HttpServer server;
  server.route(kPath, HttpRoute::serving(kEnvelope));
  // The untidy input is deliberate: the slashes must go before the path is joined, and the version
  // must be trimmed, because a newline left in it would end the header line early.
  auto m = fetch_manifest(server.url("///"), "agent", "stable", " 0.2.0\n");
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(m->key_id, "k");
  const auto seen = server.requests();
  // Asserted rather than expected, since the lines below index seen[0].
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, kPath);
  EXPECT_EQ(seen[0].header("x-vl-version"), "0.2.0");
}

TEST(FetchTest, ManifestUrlRemovesEveryTrailingSlash) {
  // Only slashes at the end are cut; the two after "https:" stay.
  EXPECT_EQ(vl_updater::manifest_url("https://h:8443//", "agent", "test"),
            "https://h:8443/updates/agent/test/linux-x64/manifest.json");
}

TEST(FetchTest, FollowsRedirectsOverHttp) {
  HttpServer server;
  server.route("/updates/agent/stable/linux-x64/manifest.json", HttpRoute::redirecting(server.url("/moved")));
  server.route("/moved", HttpRoute::serving(kEnvelope));
  auto m = fetch_manifest(server.url(), "agent", "stable", "0.1.0");
  ASSERT_TRUE(m) << m.error().display();
  // One request for the manifest path and one for the place it redirects to.
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(FetchTest, Failures) {
  HttpServer server;
  server.route("/updates/agent/gone/linux-x64/manifest.json", HttpRoute::failing(404));
  server.route("/updates/agent/junk/linux-x64/manifest.json", HttpRoute::serving("{\"manifestB64\":1}"));
  // One byte over the cap. Blank text would also fail as JSON, but with Malformed, so the expected
  // Network kind shows that the size is refused before any parsing.
  server.route("/updates/agent/huge/linux-x64/manifest.json",
               HttpRoute::serving(std::string(vl_updater::kMaxManifestBytes + 1, ' ')));
  // The byte 0xff never occurs in UTF-8. The expected kind is Network and not Malformed, so such a
  // body is turned down before it is read as JSON.
  server.route("/updates/agent/binary/linux-x64/manifest.json", HttpRoute::serving("\xff\xfe"));
  // A redirect must not lead out of HTTP. Had the local file been read, its text would have failed
  // as Malformed, so the kind tells a refused hop from a followed one.
  server.route("/updates/agent/tofile/linux-x64/manifest.json", HttpRoute::redirecting("file:///etc/passwd"));
  server.route("/updates/agent/loop/linux-x64/manifest.json",
               HttpRoute::redirecting(server.url("/updates/agent/loop/linux-x64/manifest.json")));
  const std::vector<std::pair<std::string, Kind>> cases = {
      {"gone", Kind::Network},   {"junk", Kind::Malformed}, {"huge", Kind::Network},
      {"binary", Kind::Network}, {"tofile", Kind::Network}, {"loop", Kind::Network},
  };
  for (const auto& [channel, kind] : cases) {
    auto m = fetch_manifest(server.url(), "agent", channel, "0.1.0");
    ASSERT_FALSE(m) << channel;
    EXPECT_EQ(m.error().kind, kind) << channel << ": " << m.error().display();
  }
  // The loop above has already shown that this channel fails, so error() can be read without
  // another check. The status code has to reach the message, as the kind alone does not carry it.
  auto gone = fetch_manifest(server.url(), "agent", "gone", "0.1.0");
  EXPECT_NE(gone.error().display().find("404"), std::string::npos) << gone.error().display();
  // A redirect loop stops after the limit of hops.
  std::size_t loops = 0;
  for (const auto& r : server.requests())
    if (r.target.find("/loop/") != std::string::npos) ++loops;
  // The first request is not a redirect, so a limit of N hops makes N + 1 requests. The filter on
  // "/loop/" leaves out the other channels, which share this server.
  EXPECT_EQ(loops, static_cast<std::size_t>(vl_updater::http::kMaxRedirects + 1));
}

TEST(FetchTest, RefusesAFileUrlAndANonHttpBase) {
  auto file = fetch_manifest("file:///tmp", "agent", "stable", "0.1.0");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().kind, Kind::Network);
  // The scheme is acceptable this time, so the failure comes from connecting and not from the
  // check of the URL.
  auto closed = fetch_manifest("http://127.0.0.1:" + std::to_string(vl_test::closed_port()), "agent",
                               "stable", "0.1.0");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind, Kind::Network);
}

TEST(FetchTest, AServerThatNeverAnswersRunsIntoTheRequestLimit) {
  HttpServer server;
  server.route(kPath, HttpRoute::stalling());
  vl_updater::http::Limits limits;
  // The route never answers, so this limit is what ends the call; a short one keeps the test
  // quick.
  limits.total = std::chrono::milliseconds(200);
  auto m = fetch_manifest(server.url(), "agent", "stable", "0.1.0", limits);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind, Kind::Network);
}

// A process started while an update is fetched, by the agent or by a library in it, does not
// keep the connection to the update server.
TEST(FetchTest, TheConnectionToTheServerIsClosedOnExec) {
  HttpServer server;
  server.route("/file", HttpRoute::serving("body"));
  std::vector<int> flags;
  vl_updater::http::Sink sink;
  sink.start = [](long) { return true; };
  // The descriptors are looked at inside the callback because the connection is certainly open
  // while body data arrives; after get_stream returns it may be gone.
  sink.data = [&](std::span<const char>) {
    for (int fd : vl_test::connected_to(server.port())) flags.push_back(::fcntl(fd, F_GETFD));
    return true;
  };
  ASSERT_TRUE(vl_updater::http::get_stream(server.url("/file"), {}, {}, sink));
  // Without this, a run that found no connection would pass the loop below with nothing checked.
  ASSERT_FALSE(flags.empty());
  for (int f : flags) EXPECT_NE(f & FD_CLOEXEC, 0);
}

// The HTTP library and what it brings stay out of memory until an update is looked for.
TEST(FetchTest, TheHttpLibraryIsLoadedByTheFirstRequest) {
  // The "threadsafe" style runs the test program afresh for the child. A plain fork would inherit
  // the library if an earlier test in this process had already loaded it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto fresh_process = [] {
    // RTLD_NOLOAD gives a handle only if the library is already in memory and never loads it, so
    // asking does not disturb the answer.
    const auto loaded = [] { return ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_NOLOAD) != nullptr; };
    // The exit status names the step that failed: 1 the library was there before any request, 2
    // the fetch failed, 3 the fetch worked without this library being loaded. _Exit skips
    // destructors and exit handlers, so nothing can change the status on the way out.
    if (loaded()) std::_Exit(1);
    HttpServer server;
    server.route(kPath, HttpRoute::serving(kEnvelope));
    if (!fetch_manifest(server.url(), "agent", "stable", "0.1.0")) std::_Exit(2);
    std::_Exit(loaded() ? 0 : 3);
  };
  EXPECT_EXIT(fresh_process(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
