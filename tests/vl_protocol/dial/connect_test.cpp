/*
 * Dials real loopback servers and checks what connect gives back: a working WebSocket connection
 * or a failure with an exact sentence and kind. FakeHub plays a full hub, while LoopbackServer
 * misbehaves in a chosen way. DialSteps lets a test replace the name lookup. Coroutine bodies run
 * through run_task, which reports whether the body finished and whether its work drained. Trust is
 * set through set_extra_trust and not passed to the dial, so a test whose result depends on it
 * must set it first. The last tests stop a dial halfway and look for leftover sockets and work.
 */
#include "vl_protocol/dial/connect.hpp"

#include <dirent.h>
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "support/async.hpp"
#include "support/certs.hpp"
#include "support/fake_hub.hpp"
#include "support/loopback.hpp"
#include "vl_protocol/dial/internal.hpp"
#include "vl_protocol/dial/trust.hpp"

namespace vl_protocol::dial {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using vl_test::Behaviour;
using vl_test::CertSpec;
using vl_test::FakeHub;
using vl_test::LoopbackServer;
using vl_test::mint_cert;
using vl_test::run_task;
using vl_test::TestCert;
using vl_test::Validity;

// In the expected messages this sentence follows "host:port: ", while the reset and closed
// sentences below stand alone.
constexpr std::string_view kRefused =
    "connection refused - nothing listens on that port (wrong port, or the server/proxy is not running)";
constexpr std::string_view kReset =
    "the connection was reset - a firewall or proxy may block it, or the port expects a different protocol "
    "(ws:// vs wss://)";
constexpr std::string_view kEof =
    "the server closed the connection during the handshake - the port may expect a different protocol (ws:// "
    "vs "
    "wss://)";

std::string port_url(std::string_view scheme, std::string_view host, std::uint16_t port) {
  return std::string(scheme) + "://" + std::string(host) + ":" + std::to_string(port) + "/hub/session";
}

// Counts the directory entries, which include "." and ".." and the descriptor that opendir itself
// holds. The surplus is the same on each call, so the number is good for comparing two moments and
// not as a true total.
std::size_t open_fds() {
  std::size_t n = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir)) ++n;
    closedir(dir);
  }
  return n;
}

// Polls `done` on the io_context's own time, never blocking it.
asio::awaitable<bool> eventually(std::function<bool()> done, std::chrono::milliseconds limit = 5s) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Counts the sleeps and not the clock: 5s in steps of 10ms makes 500 polls, and slow checks
  // stretch the real time beyond the limit.
  for (auto waited = 0ms; waited < limit; waited += 10ms) {
    if (done()) co_return true;
    timer.expires_after(10ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  // One more look after the last sleep, so a change during that sleep still counts.
  co_return done();
}

// The failure of one dial (none when it connected).
std::optional<DialError> dial_error(const std::string& url, DialSteps steps = {}, std::stop_token stop = {}) {
  std::optional<DialError> out;
  bool finished = false;
  // The lambda refers to the locals of this function, so run_task has to be finished with the
  // coroutine before they go out of scope.
  auto body = [&]() -> asio::awaitable<void> {
    auto r = co_await connect_with(url, stop, steps);
    // Set before the early return for a connected dial, so an empty result means "connected" only
    // when this flag is also true.
    finished = true;
    if (r) co_return;
    // Each failure in these tests also checks that display() is the message with "IO error: " in
    // front.
    EXPECT_EQ(r.error().display(), "IO error: " + r.error().message);
    out = r.error();
  };
  auto run = run_task(body());
  EXPECT_TRUE(run.done);
  EXPECT_TRUE(run.drained);
  EXPECT_TRUE(finished);
  return out;
}

// The failure sentence of one dial ("" when it connected).
std::string dial_failure(const std::string& url, DialSteps steps = {}) {
  auto error = dial_error(url, std::move(steps));
  // A dial that never finished would also give "", but dial_error has then already recorded a
  // failure.
  return error ? error->message : "";
}

// What one successful session with the hub showed on both sides.
struct Exchange {
  std::string error;
  bool tls = false;
  unsigned status = 0;
  std::string target, host_header, user_agent, version, server_name, alpn;
  bool frames_ok = false;
  std::optional<std::uint16_t> close_code;
};

// Plays one fixed conversation: upgrade, text and binary in both directions, ping, close. The hub
// calls are ordinary calls without co_await, so they hold the current thread and the hub has to
// make progress without it.
Exchange session_with(FakeHub& hub, const std::string& url) {
  Exchange out;
  auto body = [&]() -> asio::awaitable<void> {
    auto conn = co_await connect(url);
    if (!conn) {
      // The other fields keep their defaults, so a failed dial shows up as status 0 and frames_ok
      // false besides the error text.
      out.error = conn.error().message;
      co_return;
    }
    out.tls = conn->is_tls();
    out.status = conn->response().status;
    auto peer = hub.accept();
    if (!peer) co_return;
    out.target = peer->target();
    out.host_header = peer->header("Host");
    out.user_agent = peer->header("User-Agent");
    out.version = peer->header("Sec-WebSocket-Version");
    out.server_name = peer->server_name();
    out.alpn = peer->alpn();

    // Once ok is false, the && skips the later sends, the ping and the close, so frames_ok is true
    // only if each step worked.
    bool ok = static_cast<bool>(co_await conn->send_text("hello"));
    auto f1 = peer->next_frame();
    ok = ok && f1 && f1->kind == FrameKind::Text && f1->payload == "hello";
    Bytes three(3);
    three[1] = 1;
    three[2] = 0xFF;
    ok = ok && static_cast<bool>(co_await conn->send_binary(std::move(three)));
    auto f2 = peer->next_frame();
    // The length 3 is needed because the payload starts with a zero byte, where a plain C string
    // would end.
    ok = ok && f2 && f2->kind == FrameKind::Binary && f2->payload == std::string("\x00\x01\xFF", 3);
    peer->send_text("welcome");
    auto r1 = co_await conn->read();
    ok = ok && r1 && r1->kind == FrameKind::Text && r1->payload == "welcome";
    peer->send_binary(Bytes(2, 7));
    auto r2 = co_await conn->read();
    ok = ok && r2 && r2->kind == FrameKind::Binary && r2->payload == "\x07\x07";
    ok = ok && static_cast<bool>(co_await conn->ping());
    ok = ok && static_cast<bool>(co_await conn->close());
    // The close code is read after waiting for the hub to see the close, since before that there
    // may be none.
    out.frames_ok = ok && peer->wait_closed();
    out.close_code = peer->close_code();
  };
  auto run = run_task(body());
  EXPECT_TRUE(run.done);
  EXPECT_TRUE(run.drained);
  return out;
}

TestCert make_ca(std::string name = "Test Root") {
  CertSpec spec;
  // The certificate test further down forges a CA under this same subject, so the names here and
  // there must stay equal.
  spec.subject = {{"O", "Test CA"}, {"CN", std::move(name)}};
  spec.ca = true;
  return mint_cert(spec);
}

CertSpec relay_spec(Validity v = Validity::current()) {
  CertSpec s;
  s.subject = {{"CN", "relay.test"}};
  // relay.test is not a name the loopback tests dial, so this certificate fails any check of the
  // host name.
  s.dns_names = {"relay.test"};
  s.validity = v;
  return s;
}

std::string key_pin(const TestCert& c) {
  // Hashes only the public key structure, not the whole certificate, so a certificate renewed with
  // the same key would keep its pin.
  return "spki:" + fingerprint::cert_fingerprint(c.key.spki_der());
}

TEST(Connect, ReachesWsAndWssHubsUnderEachTrustRule) {
  const TestCert ca = make_ca();
  const TestCert by_ca = mint_cert(vl_test::loopback_spec(), &ca);
  const TestCert self_signed = mint_cert(vl_test::loopback_spec());
  // Expired and made out to another name, so only a rule that skips both checks can accept it. The
  // fingerprint pin below is that rule.
  const TestCert expired_elsewhere = mint_cert(relay_spec(Validity::expired()));
  const TestCert other_name = mint_cert(relay_spec());
  CertSpec mid_spec;
  mid_spec.subject = {{"CN", "Test Intermediate"}};
  mid_spec.ca = true;
  const TestCert mid = mint_cert(mid_spec, &ca);
  // Signed by the intermediate, which is not in the trust list. The client can link it to the CA
  // only if the hub sends the intermediate along, which is what the chain field is for.
  const TestCert by_mid = mint_cert(vl_test::loopback_spec(), &mid);

  struct Case {
    const char* what;
    std::optional<TestCert> cert;  // none: ws
    std::vector<TestCert> chain;
    std::vector<std::string> trust;
    std::string host;
    std::string server_name;  // SNI the hub saw
  };
  // The expected server name is empty for address hosts, because the TLS server name extension
  // carries DNS names and not IP addresses.
  const Case cases[] = {
      {"ws by address", std::nullopt, {}, {}, "127.0.0.1", ""},
      {"ws by name", std::nullopt, {}, {}, "localhost", ""},
      {"wss, test CA, by name", by_ca, {}, {ca.pem}, "localhost", "localhost"},
      {"wss, test CA, by address", by_ca, {}, {ca.pem}, "127.0.0.1", ""},
      {"wss, intermediate sent by the hub", by_mid, {mid}, {ca.pem}, "127.0.0.1", ""},
      {"wss, pasted self-signed", self_signed, {}, {self_signed.pem}, "127.0.0.1", ""},
      {"wss, fingerprint pin of an expired certificate for another name",
       expired_elsewhere,
       {},
       {fingerprint::cert_fingerprint(expired_elsewhere.der)},
       "127.0.0.1",
       ""},
      {"wss, key pin", other_name, {}, {key_pin(other_name)}, "localhost", "localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Set anew for each case, before the dial, so that a case cannot pass on the trust of the one
    // before it.
    ASSERT_TRUE(set_extra_trust(c.trust));
    FakeHub::Options options;
    options.tls = c.cert.has_value();
    options.cert = c.cert;
    options.chain = c.chain;
    auto hub = FakeHub::start(options);
    ASSERT_TRUE(hub);
    const Exchange ex = session_with(*hub, hub->url(c.host));
    EXPECT_EQ(ex.error, "");
    EXPECT_TRUE(ex.frames_ok);
    // 1000 is the WebSocket code for a normal closure.
    EXPECT_EQ(ex.close_code, 1000);
    EXPECT_EQ(ex.tls, options.tls);
    EXPECT_EQ(ex.status, 101u);
    EXPECT_EQ(ex.target, "/hub/session");
    // The port is part of the Host header here because the hub does not listen on the default port
    // of the scheme.
    EXPECT_EQ(ex.host_header, c.host + ":" + std::to_string(hub->port()));
    EXPECT_EQ(ex.user_agent, "");
    EXPECT_EQ(ex.version, "13");
    EXPECT_EQ(ex.server_name, c.server_name);
    // Over TLS the client must settle on HTTP/1.1, which the WebSocket upgrade with its 101 answer
    // belongs to.
    EXPECT_EQ(ex.alpn, options.tls ? "http/1.1" : "");
  }
}

TEST(Connect, ReachesAHubOnIpv6Loopback) {
  // Machines without IPv6 loopback skip the test instead of failing it.
  if (!vl_test::ipv6_loopback_available()) GTEST_SKIP() << "::1 cannot be bound here";
  const TestCert cert = mint_cert(vl_test::loopback_spec());
  ASSERT_TRUE(set_extra_trust({cert.pem}));
  for (bool tls : {false, true}) {
    FakeHub::Options options;
    options.tls = tls;
    options.cert = cert;
    options.address = "::1";
    auto hub = FakeHub::start(options);
    ASSERT_TRUE(hub);
    const Exchange ex = session_with(*hub, hub->url("::1"));
    EXPECT_EQ(ex.error, "");
    EXPECT_TRUE(ex.frames_ok);
    // The Host header puts brackets around the address, as the URL does, so that its colons are
    // not mixed up with the one before the port.
    EXPECT_EQ(ex.host_header, "[::1]:" + std::to_string(hub->port()));
  }
  const std::uint16_t port = vl_test::closed_port();
  // The failure sentence drops the brackets: a dial to [::1] on port 5000 would read "::1:5000: "
  // and then the reason.
  EXPECT_EQ(dial_failure(port_url("ws", "[::1]", port)),
            "::1:" + std::to_string(port) + ": " + std::string(kRefused));
}

TEST(Connect, FailuresOfTheTransportReadAsTheirSentence) {
  const std::uint16_t closed = vl_test::closed_port();
  // Both schemes must give the same sentences, although with wss the reset or close arrives during
  // the TLS handshake and with ws during the HTTP upgrade.
  for (auto scheme : {"ws", "wss"}) {
    SCOPED_TRACE(scheme);
    EXPECT_EQ(dial_failure(port_url(scheme, "127.0.0.1", closed)),
              "127.0.0.1:" + std::to_string(closed) + ": " + std::string(kRefused));
    // localhost may stand for several addresses. The sentence must still name the host as written
    // and appear once, not once per address tried.
    EXPECT_EQ(dial_failure(port_url(scheme, "localhost", closed)),
              "localhost:" + std::to_string(closed) + ": " + std::string(kRefused));

    auto reset = LoopbackServer::start(Behaviour::Reset);
    EXPECT_EQ(dial_failure(port_url(scheme, "127.0.0.1", reset->port())), kReset);
    auto closing = LoopbackServer::start(Behaviour::Close);
    EXPECT_EQ(dial_failure(port_url(scheme, "127.0.0.1", closing->port())), kEof);
  }
}

TEST(Connect, PlainHttpPortAnsweringATlsClient) {
  auto web = LoopbackServer::start(Behaviour::Http, 200);
  const std::string sentence = dial_failure(port_url("wss", "127.0.0.1", web->port()));
  // Only the start and the end are fixed; the detail between the brackets may vary.
  EXPECT_TRUE(sentence.starts_with("TLS handshake failed (")) << sentence;
  EXPECT_TRUE(sentence.ends_with(") - the port may not speak TLS (try ws:// instead of wss://)")) << sentence;
}

TEST(Connect, PlainClientOnATlsPortNamesTheMixUp) {
  auto hub = FakeHub::start_wss(mint_cert(vl_test::loopback_spec()));
  const std::string sentence = dial_failure(port_url("ws", "127.0.0.1", hub->port()));
  EXPECT_TRUE(sentence == kReset || sentence == kEof) << sentence;
}

TEST(Connect, HttpAnswersToTheUpgrade) {
  for (unsigned status : {400u, 401u, 403u, 404u, 418u, 426u, 500u, 502u, 503u, 504u}) {
    auto web = LoopbackServer::start(Behaviour::Http, status);
    // The wording is taken from http_status_text, so this checks the "HTTP 502: ..." form and that
    // the right status gets through, not the texts themselves.
    EXPECT_EQ(dial_failure(port_url("ws", "127.0.0.1", web->port())),
              "HTTP " + std::to_string(status) + ": " + std::string(http_status_text(status)));
  }
}

TEST(Connect, UntrustedCertificateIsRecordedAndCanThenBeTrusted) {
  // With an empty trust list the sentence speaks of an unknown issuer. Once anything is trusted,
  // the wording changes to a certificate that changed, as the next two tests show.
  ASSERT_TRUE(set_extra_trust({}));
  auto hub = FakeHub::start_wss(mint_cert(vl_test::loopback_spec()));
  const std::string fp = fingerprint::cert_fingerprint(hub->cert().der);
  EXPECT_EQ(
      dial_failure(hub->url()),
      "certificate not trusted (unknown issuer). Server fingerprint: " + fp +
          " (subject O=Loopback Test, CN=localhost, issuer O=Loopback Test, CN=localhost) - add it under "
          "Trusted certificate to connect");
  // The failed dial leaves a record of the certificate behind, so it has to be read after that
  // dial.
  auto rec = last_untrusted_cert();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->host, "127.0.0.1");
  EXPECT_EQ(rec->spki, key_pin(hub->cert()));
  EXPECT_EQ(hub->failed_handshakes(1), 1u);

  // Feeding the recorded entries back as trust is the whole recovery: the same hub with the same
  // certificate then connects.
  ASSERT_TRUE(set_extra_trust(rec->trust_entries()));
  EXPECT_EQ(dial_failure(hub->url()), "");
}

TEST(Connect, CertificateFailuresThroughTheStandardVerification) {
  const TestCert ca = make_ca();
  const std::string ca_fp = fingerprint::cert_fingerprint(ca.der);
  ASSERT_TRUE(set_extra_trust({ca.pem}));
  CertSpec forged_ca_spec;
  // Same names as the real CA but a different key. With key identifiers switched off on this CA
  // and on its leaf, nothing but the name links the leaf to an issuer, so it is matched to the
  // trusted CA and fails on the signature.
  forged_ca_spec.subject = {{"O", "Test CA"}, {"CN", "Test Root"}};
  forged_ca_spec.ca = true;
  forged_ca_spec.key_ids = false;
  const TestCert forged_ca = mint_cert(forged_ca_spec);
  CertSpec forged_leaf = vl_test::loopback_spec();
  forged_leaf.key_ids = false;

  CertSpec expired = vl_test::loopback_spec();
  expired.validity = Validity::expired();
  CertSpec future = vl_test::loopback_spec();
  future.validity = Validity::future();
  struct Case {
    TestCert cert;
    std::string reason;
  };
  // One fault per certificate: the first three are signed by the trusted CA, so each can fail only
  // for its dates or its name, and the fourth only for its signature.
  const Case cases[] = {
      {mint_cert(expired, &ca), "expired"},
      {mint_cert(future, &ca), "not valid yet - check the device clock"},
      {mint_cert(relay_spec(), &ca), "issued for a different host name"},
      {mint_cert(forged_leaf, &forged_ca), "bad signature"},
  };
  for (const auto& c : cases) {
    auto hub = FakeHub::start_wss(c.cert);
    // Something is already trusted, so the sentence sets its fingerprint, here that of the CA,
    // beside the one the server now shows.
    EXPECT_EQ(
        dial_failure(hub->url()),
        "certificate not trusted: the server certificate changed since you trusted it (" + c.reason +
            "). Trusted before: " + ca_fp + ". Now: " + fingerprint::cert_fingerprint(c.cert.der) +
            " (subject " + cert_names(c.cert.der).subject +
            ", issuer O=Test CA, CN=Test Root) - compare the "
            "new fingerprint with the one your administrator gives you (Admin \u2192 Server address) before "
            "trusting it");
  }
}

TEST(Connect, ReplacedPinnedCertificate) {
  // Minted from the same spec as the hub's certificate below, so the names match and the two
  // differ in key and fingerprint.
  const TestCert trusted = mint_cert(vl_test::loopback_spec());
  ASSERT_TRUE(set_extra_trust({trusted.pem}));
  auto hub = FakeHub::start_wss(mint_cert(vl_test::loopback_spec()));
  const std::string sentence = dial_failure(hub->url());
  EXPECT_TRUE(
      sentence.starts_with("certificate not trusted: the server certificate changed since you trusted it "
                           "(unknown issuer). Trusted before: " +
                           fingerprint::cert_fingerprint(trusted.der) +
                           ". Now: " + fingerprint::cert_fingerprint(hub->cert().der)))
      << sentence;
}

TEST(Connect, AddressErrorsNeedNoNetwork) {
  const std::pair<std::string, std::string> cases[] = {
      {"wss://:443/hub/session", "invalid address: URL contains empty host name"},
      {"/hub/session", "invalid address: No host name in the URL"},
      {"ftp://relay", "invalid address: URL scheme not supported"},
      {"relay hub", "HTTP format error: invalid uri character"},
  };
  DialSteps no_lookup;
  no_lookup.resolve = [](std::string,
                         std::uint16_t) -> asio::awaitable<Result<std::vector<Endpoint>, std::string>> {
    // Bad addresses must be refused while the URL is read. Reaching the lookup is a failure in
    // itself, and the empty list then ends the dial without touching the network.
    ADD_FAILURE() << "no lookup expected";
    co_return std::vector<Endpoint>{};
  };
  for (const auto& [url, sentence] : cases) EXPECT_EQ(dial_failure(url, no_lookup), sentence);
}

// A lookup that gives `result` and notes what it was asked.
DialSteps lookup(Result<std::vector<Endpoint>, std::string> result, std::shared_ptr<std::string> asked) {
  DialSteps steps;
  // Captures by value, with asked as a shared pointer, so the test can read what was asked after
  // the dial has ended.
  steps.resolve = [result, asked](
                      std::string host,
                      std::uint16_t port) -> asio::awaitable<Result<std::vector<Endpoint>, std::string>> {
    *asked = host + " " + std::to_string(port);
    co_return result;
  };
  return steps;
}

Endpoint loopback(std::uint16_t port) {
  return {asio::ip::make_address("127.0.0.1"), port};
}

TEST(Connect, LookupAndRaceSentencesNameHostAndPort) {
  auto asked = std::make_shared<std::string>();
  // The URL has no port, so the lookup is asked for 443, the default of wss. The ws case below
  // gets 80 in the same way.
  EXPECT_EQ(
      dial_failure("wss://relay.test/hub/session",
                   lookup(err(std::string("Name or service not known")), asked)),
      "cannot resolve host name 'relay.test' (DNS lookup failed: Name or service not known) - check the "
      "address and the device's internet/DNS");
  EXPECT_EQ(*asked, "relay.test 443");

  // A lookup that succeeds with no addresses is a separate failure from one that fails, with its
  // own sentence.
  EXPECT_EQ(dial_failure("ws://relay.test/hub/session", lookup(std::vector<Endpoint>{}, asked)),
            "relay.test:80: no address for host");
  EXPECT_EQ(*asked, "relay.test 80");

  const std::uint16_t closed = vl_test::closed_port();
  // The lookup swaps in a closed loopback port, yet the sentence must name the host and port of
  // the URL, not the endpoint that was really tried. The lookup itself gets the address without
  // brackets.
  EXPECT_EQ(
      dial_failure("wss://[2001:db8::1]:8443/hub/session", lookup(std::vector{loopback(closed)}, asked)),
      "2001:db8::1:8443: " + std::string(kRefused));
  EXPECT_EQ(*asked, "2001:db8::1 8443");
}

TEST(Connect, HostThatIsNoServerNameFailsBeforeTls) {
  auto hub = FakeHub::start_wss(mint_cert(vl_test::loopback_spec()));
  auto asked = std::make_shared<std::string>();
  // The leading hyphen makes this an invalid DNS name. The lookup points at a running TLS hub, so
  // the TCP connection can succeed and the name is the only thing left to fail.
  EXPECT_EQ(dial_failure(port_url("wss", "-relay.test", hub->port()),
                         lookup(std::vector{loopback(hub->port())}, asked)),
            "TLS error: Invalid DNS name");
}

TEST(Connect, EachFailureCarriesItsKind) {
  ASSERT_TRUE(set_extra_trust({}));
  auto untrusted = FakeHub::start_wss(mint_cert(vl_test::loopback_spec()));
  auto web = LoopbackServer::start(Behaviour::Http, 502);
  auto reset = LoopbackServer::start(Behaviour::Reset);
  std::stop_source stopped;
  // Requested before any dial starts, so the last case checks a token that is already stopped on
  // entry.
  stopped.request_stop();
  struct Case {
    std::string url;
    DialErrorKind kind;
    unsigned status = 0;
    std::stop_token stop = {};
  };
  // The same web server gives three kinds: Http with 502 over ws, Protocol over wss where its
  // answer is no TLS, and Cancelled with the stopped token. The kind thus depends on the dial and
  // not only on the server.
  const Case cases[] = {
      {port_url("ws", "127.0.0.1", vl_test::closed_port()), DialErrorKind::Network},
      {port_url("ws", "127.0.0.1", reset->port()), DialErrorKind::Network},
      {untrusted->url(), DialErrorKind::Untrusted},
      {port_url("ws", "127.0.0.1", web->port()), DialErrorKind::Http, 502},
      {port_url("wss", "127.0.0.1", web->port()), DialErrorKind::Protocol},
      {"ftp://relay", DialErrorKind::Protocol},
      {port_url("ws", "127.0.0.1", web->port()), DialErrorKind::Cancelled, 0, stopped.get_token()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto error = dial_error(c.url, {}, c.stop);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, c.kind) << error->message;
    EXPECT_EQ(error->http_status, c.status);
    // Checks both directions: the phrase must be there for Untrusted and must be missing for each
    // other kind.
    EXPECT_EQ(error->message.find("certificate not trusted") != std::string::npos,
              c.kind == DialErrorKind::Untrusted);
  }
  EXPECT_EQ(dial_error(port_url("ws", "127.0.0.1", web->port()), {}, stopped.get_token())->message,
            kCancelledText);
}

TEST(ConnectionApi, CloseFromTheHubAbortAndOversizedMessages) {
  auto hub = FakeHub::start_ws();
  std::optional<LinkError> closed, oversized;
  bool exact_limit_ok = false, peer_saw_abort = false;
  auto body = [&]() -> asio::awaitable<void> {
    {
      // Each block has its own connection and peer, which are gone before the next block starts,
      // so the three parts cannot affect each other.
      auto conn = co_await connect(hub->url());
      auto peer = hub->accept();
      if (!conn || !peer) co_return;
      peer->close(4000, "bye");
      auto r = co_await conn->read();
      if (!r) closed = r.error();
    }
    {
      auto conn = co_await connect(hub->url());
      auto peer = hub->accept();
      if (!conn || !peer) co_return;
      // Exactly 16 MiB, or 16,777,216 bytes, is still accepted. One byte more, sent below on the
      // same connection, makes the read fail.
      peer->send_binary(Bytes(16 * 1024 * 1024, 0x5A));
      auto ok = co_await conn->read();
      exact_limit_ok = ok && ok->payload.size() == 16u * 1024 * 1024;
      peer->send_binary(Bytes(16 * 1024 * 1024 + 1, 0x5A));
      auto r = co_await conn->read();
      if (!r) oversized = r.error();
    }
    {
      auto conn = co_await connect(hub->url());
      auto peer = hub->accept();
      if (!conn || !peer) co_return;
      // Unlike close, abort is not awaited; the hub must still notice that the connection ended.
      conn->abort();
      peer_saw_abort = peer->wait_closed();
    }
  };
  // Two 16 MiB messages through the sanitizers take a while on a busy machine.
  auto run = run_task(body(), 120s);
  EXPECT_TRUE(run.done);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->kind, LinkError::Kind::Closed);
  EXPECT_EQ(closed->close_code, 4000);
  EXPECT_EQ(closed->text, "bye");
  EXPECT_TRUE(exact_limit_ok);
  ASSERT_TRUE(oversized);
  // Failed and not Closed: the limit is enforced on the reading side, whereas in the first block
  // the hub ended the connection with a code and a text.
  EXPECT_EQ(oversized->kind, LinkError::Kind::Failed);
  EXPECT_TRUE(peer_saw_abort);
}

TEST(ConnectionApi, OneReaderAndOneWriterAtOnce) {
  using namespace asio::experimental::awaitable_operators;
  auto hub = FakeHub::start_ws();
  std::string echoed;
  bool sent = false;
  auto body = [&]() -> asio::awaitable<void> {
    auto conn = co_await connect(hub->url());
    auto peer = hub->accept();
    if (!conn || !peer) co_return;
    // The hub answers only after it got the frame written while the read waits.
    std::thread echo([&] {
      // Runs on its own thread because next_frame is a plain call that waits; made in the
      // coroutine it would hold up the read and the write.
      if (auto f = peer->next_frame()) peer->send_text("echo:" + f->payload);
    });
    // The && starts both and finishes when both are done. If the pending read held back the write,
    // the hub would never get a frame to answer and neither would finish.
    auto [read, write] = co_await (conn->read() && conn->send_text("ping-pong"));
    // The thread refers to peer, a local of this coroutine, so it has to be joined before the
    // coroutine ends.
    echo.join();
    sent = static_cast<bool>(write);
    if (read) echoed = read->payload;
  };
  auto run = run_task(body());
  EXPECT_TRUE(run.done);
  EXPECT_TRUE(sent);
  EXPECT_EQ(echoed, "echo:ping-pong");
}

// Messages larger than the write buffer, and one that fills it exactly, leave in one masked
// piece or several and must reach the hub byte for byte, over ws and over wss.
TEST(ConnectionApi, LargeMessagesReachTheHubIntact) {
  const TestCert cert = mint_cert(vl_test::loopback_spec());
  ASSERT_TRUE(set_extra_trust({cert.pem}));
  // The sizes are chosen around 1 MiB: far below it, exactly on it, one byte over, and three full
  // pieces with 77 bytes left.
  const std::size_t sizes[] = {1, 1024 * 1024, 1024 * 1024 + 1, 3 * 1024 * 1024 + 77};
  for (bool tls : {false, true}) {
    FakeHub::Options options;
    options.tls = tls;
    options.cert = cert;
    auto hub = FakeHub::start(options);
    ASSERT_TRUE(hub);
    std::vector<std::string> received;
    std::vector<std::string> sent;
    auto body = [&]() -> asio::awaitable<void> {
      auto conn = co_await connect(hub->url());
      auto peer = hub->accept();
      if (!conn || !peer) co_return;
      for (std::size_t size : sizes) {
        Bytes data(size);
        // Neighbouring bytes differ by 131 modulo 256, so data shifted by a byte, or unmasked with
        // the wrong part of the four-byte key, no longer matches. Adding the size changes the
        // starting value between messages.
        for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 131 + size);
        // Stored before the send, so a send or receive that fails leaves received shorter and the
        // size check after the run catches it.
        sent.emplace_back(data.begin(), data.end());
        if (!co_await conn->send_binary(std::move(data))) co_return;
        auto f = peer->next_frame(20s);
        if (!f || f->kind != FrameKind::Binary) co_return;
        received.push_back(std::move(f->payload));
      }
      std::string text(2 * 1024 * 1024 + 5, 'x');
      // Each 97th character becomes a letter, such as "t" at index 97 since 97 % 26 is 19. The
      // text stays plain ASCII and so remains the valid UTF-8 that a text message must be.
      for (std::size_t i = 0; i < text.size(); i += 97) text[i] = 'a' + static_cast<char>(i % 26);
      sent.push_back(text);
      if (!co_await conn->send_text(text)) co_return;
      auto f = peer->next_frame(20s);
      if (f && f->kind == FrameKind::Text) received.push_back(std::move(f->payload));
    };
    auto run = run_task(body(), 60s);
    EXPECT_TRUE(run.done);
    ASSERT_EQ(received.size(), sent.size()) << (tls ? "wss" : "ws");
    // Compares with == inside EXPECT_TRUE, so a mismatch reports the index and not megabytes of
    // payload.
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_TRUE(received[i] == sent[i]) << i;
  }
}

// --- a caller that stops waiting ----------------------------------------------

struct Abandoned {
  // What is seen after the caller gave up: the text it got, whether the server saw the socket
  // close, whether the descriptor count came back down, and whether run_task found no work left.
  std::string result;
  bool client_gone = false;
  bool fds_back = false;
  bool drained = false;
};

// Token stops the dial through a std::stop_token from another thread; Cancellation drops it
// through asio's own cancellation when a competing timer wins.
enum class StopBy { Token, Cancellation };

// Dials a listener that accepts and never answers, then stops waiting once
// the handshake is under way.
Abandoned abandon_stalled(bool tls, StopBy how, int threads) {
  const TestCert cert = mint_cert(vl_test::loopback_spec());
  EXPECT_TRUE(set_extra_trust({cert.pem}));
  auto silent = LoopbackServer::start(Behaviour::Silent);
  const std::string url = port_url(tls ? "wss" : "ws", "127.0.0.1", silent->port());
  Abandoned out;
  std::stop_source stop;
  std::thread stopper;
  auto body = [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    // The io_context opens its own descriptors on first use; count from after that.
    asio::steady_timer warm_up(co_await asio::this_coro::executor);
    // Taken before the dial but after the timer exists, so the descriptors of the io_context
    // itself are not counted as leaked.
    const std::size_t fds_before = open_fds();
    if (how == StopBy::Token) {
      stopper = std::thread([&] {
        // Waiting for the accept puts the stop into the handshake phase. Stopping earlier could
        // end the dial during the TCP connect, which is a different case.
        silent->wait_accepted(1, 5s);
        stop.request_stop();
      });
      auto r = co_await connect(url, stop.get_token());
      out.result = r ? "connected" : r.error().message;
    } else {
      asio::steady_timer limit(co_await asio::this_coro::executor, 300ms);
      // The || cancels the loser and waits for it to end, so the dial has unwound by the time this
      // line returns. Index 1 is the timer, the expected winner since the server never answers.
      auto first = co_await (connect(url) || limit.async_wait(asio::use_awaitable));
      out.result = first.index() == 1 ? "caller gave up" : "dial ended first";
    }
    // Asks for an accepted connection as well, because a dial that never reached the server would
    // prove nothing about closing its socket.
    out.client_gone =
        co_await eventually([&] { return silent->accepted() >= 1 && silent->client_gone() >= 1; });
    // Uses <= and not ==, since other descriptors may have been closed in the meantime. A leaked
    // socket would keep the count above the start value.
    out.fds_back = co_await eventually([&] { return open_fds() <= fds_before; });
  };
  auto run = run_task(body(), 10s, 2s, threads);
  // The thread exists only for Token. It refers to stop and silent, so it must end before this
  // function returns.
  if (stopper.joinable()) stopper.join();
  EXPECT_TRUE(run.done);
  out.drained = run.drained;
  return out;
}

TEST(Connect, AbandonedDialClosesItsSocketAtOnce) {
  struct Case {
    bool tls;
    StopBy how;
    int threads;
  };
  // Both schemes are stopped in both ways on one thread. The runs with three threads repeat the
  // TLS cases, where the stop can meet a handler running on another thread.
  const Case cases[] = {
      {false, StopBy::Token, 1},       {true, StopBy::Token, 1}, {false, StopBy::Cancellation, 1},
      {true, StopBy::Cancellation, 1}, {true, StopBy::Token, 3}, {true, StopBy::Cancellation, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tls ? "wss" : "ws") + (c.how == StopBy::Token ? " token" : " cancellation") +
                 " threads " + std::to_string(c.threads));
    const Abandoned a = abandon_stalled(c.tls, c.how, c.threads);
    EXPECT_EQ(a.result, c.how == StopBy::Token ? std::string(kCancelledText) : "caller gave up");
    EXPECT_TRUE(a.client_gone) << "the stalled socket stayed open";
    EXPECT_TRUE(a.fds_back) << "descriptors were left behind";
    EXPECT_TRUE(a.drained) << "work was left running";
  }
}

TEST(Connect, AbandonedDialDoesNotGoOnToConnect) {
  auto silent = LoopbackServer::start(Behaviour::Silent);
  const std::uint16_t port = silent->port();
  // A lookup that ignores cancellation and answers only when the test lets it.
  struct Gate {
    // Optional because a timer needs an executor, which is known only once the lookup coroutine
    // runs.
    std::optional<asio::steady_timer> release;
    bool asked = false;
    bool answered = false;
  };
  auto gate = std::make_shared<Gate>();
  DialSteps steps;
  steps.resolve = [port, gate](std::string,
                               std::uint16_t) -> asio::awaitable<Result<std::vector<Endpoint>, std::string>> {
    // The expiry lies at the end of time, so in practice only the cancel() further down lets this
    // lookup answer.
    gate->release.emplace(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    gate->asked = true;
    boost::system::error_code ec;
    // The empty slot cuts the wait off from the dial's own cancellation, which makes this lookup
    // deaf to being abandoned. redirect_error puts the outcome of cancel() into ec, where it would
    // otherwise be thrown and the lookup would not get to its answer.
    co_await gate->release->async_wait(asio::bind_cancellation_slot(
        asio::cancellation_slot(), asio::redirect_error(asio::use_awaitable, ec)));
    gate->answered = true;
    // A real listening address, so a dial that wrongly carried on would show up in the accepted
    // count at the end.
    co_return std::vector<Endpoint>{loopback(port)};
  };
  std::string result;
  bool answered_before_return = true;
  bool answered_late = false;
  auto body = [&]() -> asio::awaitable<void> {
    std::stop_source stop;
    auto stopper = [&]() -> asio::awaitable<void> {
      // Stops only after the lookup has begun. An earlier stop could end the dial before the
      // lookup, and the case would not be tested.
      co_await eventually([&] { return gate->asked; });
      stop.request_stop();
    };
    asio::co_spawn(co_await asio::this_coro::executor, stopper(), asio::detached);
    auto r = co_await connect_with("ws://relay.test/hub/session", stop.get_token(), steps);
    result = r ? "connected" : r.error().message;
    // Read straight after the dial returns and before the lookup is released, so false proves that
    // the dial did not wait for it.
    answered_before_return = gate->answered;
    // Only now does the lookup answer; the abandoned dial must not use it.
    gate->release->cancel();
    // Gives the released lookup time to run to its end, which shows that the late answer was
    // really delivered and then ignored.
    answered_late = co_await eventually([&] { return gate->answered; });
    // The timer goes with the io_context, before the test's own copy of the gate.
    gate->release.reset();
  };
  auto run = run_task(body());
  EXPECT_TRUE(run.done);
  EXPECT_TRUE(run.drained);
  EXPECT_EQ(result, kCancelledText);
  EXPECT_FALSE(answered_before_return) << "the dial waited for the lookup";
  EXPECT_TRUE(answered_late);
  // Checked after the run has drained, when a late connection attempt would already have happened.
  EXPECT_EQ(silent->accepted(), 0u);
}

}  // namespace
}  // namespace vl_protocol::dial
