#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>

#include "support/async.hpp"
#include "vl_protocol/dial/internal.hpp"

namespace vl_protocol::dial {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;
using vl_test::run_task;

// Documentation addresses: the injected steps never dial them.
Endpoint v4(int n) {
  return {asio::ip::make_address("192.0.2." + std::to_string(n)), 443};
}
Endpoint v6(int n) {
  return {asio::ip::make_address("2001:db8::" + std::to_string(n)), 443};
}

TEST(Interleave, AlternatesFamiliesStartingWithTheFirst) {
  struct Case {
    std::vector<Endpoint> in, out;
  };
  const Case cases[] = {
      {{v4(1), v4(2), v4(3), v6(1)}, {v4(1), v6(1), v4(2), v4(3)}},
      {{v6(1), v6(2), v4(1), v4(2)}, {v6(1), v4(1), v6(2), v4(2)}},
      {{v6(1), v4(1), v4(2), v4(3)}, {v6(1), v4(1), v4(2), v4(3)}},
      {{v4(1), v4(2)}, {v4(1), v4(2)}},
      {{v4(1), v6(1), v6(2), v6(3), v4(2)}, {v4(1), v6(1), v4(2), v6(2), v6(3)}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(interleave(c.in), c.out);
}

// A connect step that follows a plan per address and logs what happened.
struct Plan {
  std::chrono::milliseconds delay;  // before the result; hours mean "hangs"
  error_code result;
  bool throws = false;
};
constexpr auto kHang = std::chrono::hours(1);

struct Attempt {
  Endpoint ep;
  bool cancelled = false;
  int handle = -1;                 // the socket opened by a successful attempt
  std::size_t others_running = 0;  // attempts still under way when this one started
};

struct Script {
  std::map<Endpoint, Plan> plans;
  std::vector<Attempt> log;
  std::size_t ended = 0;
};

ConnectStep scripted(std::shared_ptr<Script> script) {
  return [script](tcp::socket& socket, Endpoint ep) -> asio::awaitable<error_code> {
    const std::size_t i = script->log.size();
    script->log.push_back({ep, false, -1, i - script->ended});
    const Plan plan = script->plans.at(ep);
    asio::steady_timer timer(co_await asio::this_coro::executor, plan.delay);
    error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    ++script->ended;
    if (ec) {
      script->log[i].cancelled = true;
      co_return ec;
    }
    if (plan.throws) throw std::runtime_error("attempt blew up");
    if (!plan.result) {
      socket.open(ep.protocol());
      script->log[i].handle = socket.native_handle();
    }
    co_return plan.result;
  };
}

// What a race gave; the socket itself goes with the test's io_context.
struct RaceRun {
  bool ok = false;
  int handle = -1;
  IoError error;
};

RaceRun run_race(const std::shared_ptr<Script>& script, std::vector<Endpoint> addrs,
                 std::chrono::milliseconds stagger) {
  RaceRun out;
  // The closure outlives the run: the coroutine reaches its captures through it.
  auto body = [&]() -> asio::awaitable<void> {
    auto result = co_await race(std::move(addrs), scripted(script), stagger);
    out.ok = static_cast<bool>(result);
    if (result) {
      out.handle = result->native_handle();
    } else {
      out.error = result.error();
    }
  };
  auto run = run_task(body(), 5s);
  EXPECT_TRUE(run.done);
  EXPECT_TRUE(run.drained) << "attempts were left running";
  return out;
}

TEST(Race, NextAddressStartsAfterTheStaggerAndTheHangingOneIsCancelled) {
  auto script = std::make_shared<Script>();
  script->plans = {{v6(1), {kHang, {}}}, {v4(1), {0ms, {}}}};
  auto run = run_race(script, {v6(1), v4(1)}, 60ms);
  ASSERT_TRUE(run.ok);
  ASSERT_EQ(script->log.size(), 2u);
  // The second began beside the hanging first: the stagger, not a failure, started it.
  EXPECT_EQ(script->log[1].others_running, 1u);
  EXPECT_TRUE(script->log[0].cancelled);
  EXPECT_EQ(run.handle, script->log[1].handle);
}

TEST(Race, FailureStartsTheNextAddressAtOnce) {
  auto script = std::make_shared<Script>();
  script->plans = {{v4(1), {0ms, asio::error::connection_refused}}, {v4(2), {0ms, {}}}};
  // A stagger far longer than the test: only an immediate start can finish in time.
  auto run = run_race(script, {v4(1), v4(2)}, std::chrono::hours(1));
  ASSERT_TRUE(run.ok);
  ASSERT_EQ(script->log.size(), 2u);
  EXPECT_EQ(script->log[1].others_running, 0u);
}

TEST(Race, FirstSuccessWinsWhateverItsPosition) {
  auto script = std::make_shared<Script>();
  script->plans = {{v4(1), {kHang, {}}}, {v4(2), {300ms, {}}}, {v4(3), {10ms, {}}}};
  auto run = run_race(script, {v4(1), v4(2), v4(3)}, 20ms);
  ASSERT_TRUE(run.ok);
  ASSERT_EQ(script->log.size(), 3u);
  EXPECT_EQ(run.handle, script->log[2].handle);
  EXPECT_TRUE(script->log[0].cancelled);
  EXPECT_TRUE(script->log[1].cancelled);
  EXPECT_FALSE(script->log[2].cancelled);
}

TEST(Race, AllFailedGivesTheLastError) {
  auto script = std::make_shared<Script>();
  script->plans = {{v4(1), {0ms, asio::error::connection_refused}}, {v6(1), {5ms, asio::error::timed_out}}};
  auto run = run_race(script, {v4(1), v6(1)}, 1h);
  ASSERT_FALSE(run.ok);
  EXPECT_EQ(run.error.kind, IoKind::TimedOut);

  auto none = run_race(script, {}, 1h);
  ASSERT_FALSE(none.ok);
  EXPECT_EQ(none.error, (IoError{IoKind::Other, "no address for host"}));
}

TEST(Race, AnAttemptThatThrowsBecomesTheLastError) {
  auto script = std::make_shared<Script>();
  script->plans = {{v4(1), {0ms, {}, true}}};
  auto run = run_race(script, {v4(1)}, 1h);
  ASSERT_FALSE(run.ok);
  EXPECT_EQ(run.error, (IoError{IoKind::Other, "attempt blew up"}));
}

TEST(Race, CancellingTheRaceCancelsEveryAttempt) {
  using namespace asio::experimental::awaitable_operators;
  auto script = std::make_shared<Script>();
  script->plans = {{v4(1), {kHang, {}}}, {v4(2), {kHang, {}}}, {v4(3), {kHang, {}}}};
  bool timer_won = false;
  std::vector<Endpoint> addrs = {v4(1), v4(2), v4(3)};
  auto body = [&]() -> asio::awaitable<void> {
    asio::steady_timer limit(co_await asio::this_coro::executor, 150ms);
    auto winner =
        co_await (race(std::move(addrs), scripted(script), 10ms) || limit.async_wait(asio::use_awaitable));
    timer_won = winner.index() == 1;
  };
  auto run = run_task(body());
  EXPECT_TRUE(run.done);
  EXPECT_TRUE(run.drained);
  EXPECT_TRUE(timer_won);
  ASSERT_EQ(script->log.size(), 3u);
  for (const auto& a : script->log) EXPECT_TRUE(a.cancelled);
}

TEST(ParseWsUrl, ReadsWhatTheUpgradeRequestNeeds) {
  struct Case {
    std::string_view url;
    bool tls;
    std::string host;
    std::uint16_t port;
    std::string host_header, target;
  };
  const Case cases[] = {
      {"wss://relay/hub/session", true, "relay", 443, "relay", "/hub/session"},
      {"ws://relay", false, "relay", 80, "relay", "/"},
      {"wss://[2001:db8::1]:8443/hub/session", true, "2001:db8::1", 8443, "[2001:db8::1]:8443",
       "/hub/session"},
      {"wss://relay:+443/x?y=1#part", true, "relay", 443, "relay:+443", "/x?y=1"},
      {"ws://user@relay:81/p", false, "relay", 81, "relay:81", "/p"},
      {"wss://relay?x=1", true, "relay", 443, "relay", "/?x=1"},
      {"wss://Relay.LAN:0443/hub/session", true, "Relay.LAN", 443, "Relay.LAN:0443", "/hub/session"},
  };
  for (const auto& c : cases) {
    auto u = parse_ws_url(c.url);
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(u->tls, c.tls) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->host_header, c.host_header) << c.url;
    EXPECT_EQ(u->target, c.target) << c.url;
    EXPECT_EQ(display_host(c.url), c.host);
  }
}

TEST(ParseWsUrl, RefusalsAreTheClientsErrors) {
  struct Case {
    std::string_view url;
    WsError error;
  };
  const Case cases[] = {
      {"", OtherError{"HTTP format error: empty string"}},
      {"relay hub", OtherError{"HTTP format error: invalid uri character"}},
      {"wss://r\xC3\xA9lay", OtherError{"HTTP format error: invalid uri character"}},
      {"/hub/session", UrlError{"No host name in the URL"}},
      {"relay", UrlError{"URL scheme not supported"}},
      {"ftp://relay", UrlError{"URL scheme not supported"}},
      {"WSS://relay", UrlError{"URL scheme not supported"}},
      {"wss://:443/x", UrlError{"URL contains empty host name"}},
      {"wss:///hub", UrlError{"URL contains empty host name"}},
      {"wss://a:b:443", OtherError{"HTTP format error: invalid authority"}},
      {"wss://[::1", OtherError{"HTTP format error: invalid authority"}},
      // What the address normaliser keeps as written after a bracketed host.
      {"wss://[2001:db8::1]x/hub/session", OtherError{"HTTP format error: invalid authority"}},
      {"wss://relay:99999", OtherError{"HTTP format error: invalid port"}},
      {"1ws://relay", OtherError{"HTTP format error: invalid scheme"}},
  };
  for (const auto& c : cases) {
    auto u = parse_ws_url(c.url);
    ASSERT_FALSE(u) << c.url;
    EXPECT_EQ(u.error(), c.error) << c.url;
    EXPECT_EQ(display_host(c.url), std::nullopt);
  }
}

}  // namespace
}  // namespace vl_protocol::dial
