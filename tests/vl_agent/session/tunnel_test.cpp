/*
 * Drives the tunnel between a caller and a Remote Desktop target over loopback connections, after
 * two tables that check how targets are parsed and which addresses count as private. The tunnel
 * works on the thread of an IoThread and hands its events to a sink, which stores them under a
 * lock. The test thread sends bytes, sleeps on a condition variable until the stored events
 * satisfy a predicate, then compares the whole list. Tests that need a live connection wait for
 * the first event before they send or drop the tunnel.
 */
#include "vl_agent/session/tunnel.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/async.hpp"
#include "support/descriptors.hpp"
#include "support/loopback.hpp"
#include "support/tcp_target.hpp"
#include "vl_agent/session/recorder.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using vl_agent::tunnel::Closed;
using vl_agent::tunnel::Data;
using vl_agent::tunnel::Opened;
using vl_agent::tunnel::TunnelEvent;

using Target = vl_test::TcpTarget;

// Written from the tunnel's thread and read from the test's, so each access to the list takes the
// mutex. The sink captures `this`, so the object has to outlive a tunnel that can still report.
class Events {
 public:
  vl_agent::tunnel::EventSink sink() {
    return [this](TunnelEvent e) {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(e));
      changed_.notify_all();
    };
  }
  bool wait(const std::function<bool(const std::vector<TunnelEvent>&)>& done) { return wait_for(done, 20s); }
  // `done` runs with mutex_ held, so it must look at the vector it is given; calling all() or
  // data() from it would lock the same non-recursive mutex twice. That is why data_of() is static
  // and takes the events as an argument.
  bool wait_for(const std::function<bool(const std::vector<TunnelEvent>&)>& done,
                std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(events_); });
  }
  // Looks at the last event only, so tests that need the full course of events compare all()
  // afterwards.
  bool wait_closed() {
    return wait(
        [](const auto& ev) { return !ev.empty() && std::holds_alternative<Closed>(ev.back().value); });
  }
  std::vector<TunnelEvent> all() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::string data() { return data_of(all()); }
  static std::string data_of(const std::vector<TunnelEvent>& events) {
    std::string out;
    for (const auto& e : events)
      if (auto* d = std::get_if<Data>(&e.value)) out.append(d->data.begin(), d->data.end());
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<TunnelEvent> events_;
};

vl_protocol::Bytes bytes(std::string_view s) {
  return vl_protocol::Bytes(s.begin(), s.end());
}

TEST(TunnelSplit, Table) {
  using vl_agent::tunnel::split_host_port;
  struct Case {
    const char* text;
    std::string host;
    std::uint16_t port;
    std::string error;
  };
  // A missing port gives 3389. Text with several colons and no brackets is taken whole as the
  // host, so "fe80::1" is not read as host "fe80:" with port 1. After a closing bracket anything
  // but a valid port is a port error, while a missing bracket is an address error.
  const Case cases[] = {
      {"pc1", "pc1", 3389, ""},
      {"pc1:3390", "pc1", 3390, ""},
      {"pc1:+3389", "pc1", 3389, ""},
      {"pc1:", "", 0, "invalid port in pc1:"},
      {"pc1:+", "", 0, "invalid port in pc1:+"},
      {"pc1:65536", "", 0, "invalid port in pc1:65536"},
      {"pc1:-1", "", 0, "invalid port in pc1:-1"},
      {"[fe80::1]", "fe80::1", 3389, ""},
      {"[fe80::1]:3389", "fe80::1", 3389, ""},
      {"[fe80::1]:x", "", 0, "invalid port in [fe80::1]:x"},
      {"[fe80::1]x", "", 0, "invalid port in [fe80::1]x"},
      {"[fe80::1", "", 0, "invalid address [fe80::1"},
      {"fe80::1", "fe80::1", 3389, ""},
  };
  for (const auto& c : cases) {
    auto r = split_host_port(c.text);
    // An empty error text marks a row that has to parse.
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(r->first, c.host) << c.text;
      EXPECT_EQ(r->second, c.port) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(TunnelPrivate, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"10.1.2.3", true},    {"172.16.0.1", true},   {"172.31.255.255", true}, {"172.32.0.1", false},
      {"192.168.1.1", true}, {"192.169.1.1", false}, {"127.0.0.1", true},      {"169.254.9.9", true},
      {"8.8.8.8", false},    {"::1", true},          {"fd00::5", true},        {"fc00::1", true},
      {"fe80::1", true},     {"fec0::1", false},     {"2001:db8::1", false},   {"::ffff:10.0.0.1", false},
      {"0.0.0.0", false},
  };
  for (auto [text, want] : cases)
    EXPECT_EQ(vl_agent::tunnel::is_private(asio::ip::make_address(text)), want) << text;
}

class TunnelTest : public ::testing::Test {
 protected:
  // Opens a tunnel with the id 7, which the expected events repeat. `port` is the one port the
  // tunnel may reach, so tests pass the port of their own listener here.
  vl_agent::tunnel::Tunnel open(std::optional<std::string> target, std::uint16_t port) {
    vl_agent::tunnel::Options options;
    options.port = port;
    // A fixed loopback address keeps the tests independent of the network setup of the machine
    // they run on.
    options.own_address = [] { return asio::ip::make_address("127.0.0.1"); };
    options.on_checked = [this] { ++checked_; };
    options.congested = [this] { return congested_.load(); };
    return vl_agent::tunnel::open_rdp(io_.executor(), 7, std::move(target), events_.sink(), options);
  }

  // Members are destroyed in reverse order, so io_ goes first and joins its thread before the
  // list, the counter and the flag used by callbacks on that thread disappear. Keep io_ last.
  Events events_;
  std::atomic<int> checked_{0};
  std::atomic<bool> congested_{false};
  vl_test::IoThread io_;
};

TEST_F(TunnelTest, RefusedTargetsCloseWithTheirReasonAndNeverConnect) {
  // Nothing listens on this port, so a target that got past the checks would end with a "not
  // reachable" text and fail the comparison.
  const std::uint16_t port = vl_test::closed_port();
  const std::string p = std::to_string(port);
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1:3390", "only Remote Desktop (port " + p + ") can be tunneled"},
      {"10.0.0.1:1", "only Remote Desktop (port " + p + ") can be tunneled"},
      {"  bad host ", "invalid host bad host"},
      {"a/b", "invalid host a/b"},
      {"[::1", "invalid address [::1"},
      {"[::1]x", "invalid port in [::1]x"},
      {"8.8.8.8", "8.8.8.8 is not on a private network: only PCs on the same local network can be reached"},
      {"[::ffff:127.0.0.1]",
       "::ffff:127.0.0.1 is not on a private network: only PCs on the same local network can be reached"},
  };
  for (const auto& [target, error] : cases) {
    Events events;
    vl_agent::tunnel::Options options;
    options.port = port;
    options.on_checked = [this] { ++checked_; };
    auto t = vl_agent::tunnel::open_rdp(io_.executor(), 3, target, events.sink(), options);
    ASSERT_TRUE(events.wait_closed()) << target;
    // Equality with a one-element list also shows that no Opened came before the refusal.
    EXPECT_EQ(events.all(), (std::vector<TunnelEvent>{Closed{3, error}})) << target;
  }
  // Counts over all the rows: none of them got as far as the on_checked callback.
  EXPECT_EQ(checked_, 0);
}

TEST_F(TunnelTest, NothingListeningIsReportedWithTheAddress) {
  const std::uint16_t port = vl_test::closed_port();
  auto t = open("127.0.0.1", port);
  ASSERT_TRUE(events_.wait_closed());
  EXPECT_EQ(events_.all(), (std::vector<TunnelEvent>{
                               Closed{7, "Remote Desktop not reachable at 127.0.0.1:" + std::to_string(port) +
                                             " (RDP not enabled, firewall, or PC off)."}}));
  EXPECT_EQ(checked_, 1);  // the target itself was fine
}

TEST_F(TunnelTest, CarriesDataBothWaysAndClosesWhenTheTargetDoes) {
  Target target(Target::Mode::Echo);
  // The two words sent below make 5 + 5 = 10 bytes, so the target hangs up only after the second
  // one.
  target.close_after(10);
  auto t = open("127.0.0.1:" + std::to_string(target.port()), target.port());
  // Any first event ends this wait, a failure included, so the next check has to confirm that it
  // is Opened.
  ASSERT_TRUE(events_.wait([](const auto& ev) { return !ev.empty(); }));
  EXPECT_EQ(events_.all().front(), TunnelEvent(Opened{7}));
  EXPECT_EQ(checked_, 1);
  ASSERT_TRUE(t.send(bytes("hello")));
  // Compares the joined bytes, because a stream may deliver one echo in several Data events.
  ASSERT_TRUE(events_.wait([](const auto& ev) { return Events::data_of(ev) == "hello"; }));
  ASSERT_TRUE(t.send(bytes("world")));
  ASSERT_TRUE(events_.wait_closed());
  EXPECT_EQ(events_.data(), "helloworld");
  // No reason text means an ordinary end by the target, unlike the refusals, which carry one.
  EXPECT_EQ(events_.all().back(), TunnelEvent(Closed{7, std::nullopt}));
  // The task marks itself finished right after its last event.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!t.finished() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(t.finished());
  auto after = t.send(bytes("late"));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), vl_agent::tunnel::kClosed);
}

TEST_F(TunnelTest, NoTargetUsesThisMachineWithoutChecks) {
  Target target(Target::Mode::Echo);
  auto t = open(std::nullopt, target.port());
  ASSERT_TRUE(events_.wait([](const auto& ev) { return !ev.empty(); }));
  EXPECT_EQ(events_.all().front(), TunnelEvent(Opened{7}));
  // With no target given, the on_checked callback is not run at all.
  EXPECT_EQ(checked_, 0);
}

// A process started while the tunnel is open, by the agent or a library in it, does not
// keep the connection to the target.
TEST_F(TunnelTest, TheConnectionToTheTargetIsClosedOnExec) {
  Target target(Target::Mode::Stall);
  auto t = open("127.0.0.1", target.port());
  ASSERT_TRUE(events_.wait([](const auto& ev) { return !ev.empty(); }));
  ASSERT_EQ(events_.all().front(), TunnelEvent(Opened{7}));
  const auto fds = vl_test::connected_to(target.port());
  // Exactly one match is required, so that the flag read below is that of the tunnel's own socket.
  ASSERT_EQ(fds.size(), 1u);
  EXPECT_NE(::fcntl(fds.front(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(TunnelTest, DroppingTheTunnelClosesTheConnectionSilently) {
  Target target(Target::Mode::Echo);
  {
    auto t = open("127.0.0.1", target.port());
    // The connection has to exist before the scope ends, or its closing would prove nothing.
    ASSERT_TRUE(events_.wait([](const auto& ev) { return !ev.empty(); }));
  }
  EXPECT_TRUE(target.wait_client_gone());
  // No Closed follows, because the owner dropped the tunnel itself.
  EXPECT_EQ(events_.all(), (std::vector<TunnelEvent>{Opened{7}}));
}

TEST_F(TunnelTest, AStalledTargetClosesTheTunnelAtTheQueueLimit) {
  Target target(Target::Mode::Stall);
  auto t = open("127.0.0.1", target.port());
  ASSERT_TRUE(events_.wait([](const auto& ev) { return !ev.empty(); }));
  // With 100'000 sends of 16 KiB the loop stops after about 1.5 GiB, so a queue without a limit
  // fails the test instead of running on forever.
  const vl_protocol::Bytes chunk(16 * 1024, 0x55);
  std::optional<std::string> error;
  // Socket buffers take some megabytes; after them the queue fills.
  for (int i = 0; i < 100'000 && !error; ++i)
    if (auto r = t.send(chunk); !r) error = r.error();
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, vl_agent::tunnel::kNotKeepingUp);
}

TEST_F(TunnelTest, AStalledTargetClosesTheTunnelOnceMegabytesWait) {
  Target target(Target::Mode::Stall);
  auto t = open("127.0.0.1", target.port());
  ASSERT_TRUE(events_.wait([](const auto& ev) { return !ev.empty(); }));
  // Few large chunks: the socket's buffers take some, then the queue's byte bound is met
  // long before its count of chunks.
  const vl_protocol::Bytes chunk(1024 * 1024, 0x55);
  std::optional<std::string> error;
  int accepted = 0;
  // The refused call is counted too: with 20 chunks taken and the 21st refused, `accepted` ends at
  // 21. Staying below 64 therefore means that fewer than 63 MiB were taken.
  for (; accepted < 1000 && !error; ++accepted)
    if (auto r = t.send(chunk); !r) error = r.error();
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, vl_agent::tunnel::kNotKeepingUp);
  EXPECT_LT(accepted, 64);
}

TEST_F(TunnelTest, ReadingFromTheTargetWaitsWhileTheWayToTheTechnicianIsFull) {
  Target target(Target::Mode::Echo);
  // Set before opening, so that the first read from the target is already held back; Opened still
  // arrives, and sending to the target still works.
  congested_ = true;
  auto t = open("127.0.0.1", target.port());
  ASSERT_TRUE(events_.wait([](const auto& ev) { return !ev.empty(); }));
  ASSERT_TRUE(t.send(bytes("hello")));
  // The echo is there to read, but nothing is read while the queue is long.
  EXPECT_FALSE(events_.wait_for([](const auto& ev) { return !Events::data_of(ev).empty(); }, 200ms));
  // Nothing tells the tunnel of this change, so the echo can arrive only if it asks `congested`
  // again by itself.
  congested_ = false;
  ASSERT_TRUE(events_.wait([](const auto& ev) { return Events::data_of(ev) == "hello"; }));

  // Dropped while held: the connection closes and nothing more is reported.
  congested_ = true;
  const auto before = events_.all().size();
  { auto gone = std::move(t); }
  EXPECT_TRUE(target.wait_client_gone());
  EXPECT_EQ(events_.all().size(), before);
}

}  // namespace
