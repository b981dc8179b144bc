// The real vl-agent behind a hub that stops reading while a Remote Desktop tunnel's target
// keeps sending: the agent stops reading the target, and its memory stays put.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "agent.hpp"
#include "support/fake_hub.hpp"
#include "support/tcp_target.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

namespace vl_e2e {
namespace {

namespace msg = vl_protocol::messages;
using namespace std::chrono_literals;

const char* kSessionText = "5e1b7c3a-9d2f-4a60-b8e4-1c7d3f9a2b6e";
// What the agent may grow by while the hub is stalled: its outgoing queue's bound with room
// for the sanitizers' bookkeeping; the unbounded queue grew by tens of megabytes a second.
constexpr std::size_t kGrowthBound = std::size_t{64} << 20;
constexpr std::size_t kWarmBytes = std::size_t{8} << 20;
// Less than this sent by the target in a second counts as at rest.
constexpr std::size_t kStillBytes = std::size_t{256} << 10;

// The resident memory of `pid` in bytes (VmRSS), 0 when unreadable.
std::size_t resident_bytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      std::size_t kib = 0;
      in >> kib;
      return kib * 1024;
    }
    std::string rest;
    std::getline(in, rest);
  }
  return 0;
}

// A flooding target on the Remote Desktop port of a loopback address of its own, so that
// tests running side by side do not meet on one port.
std::unique_ptr<vl_test::TcpTarget> flood_target(std::string& address) {
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> octet(1, 254);
  for (int attempt = 0; attempt < 20; ++attempt) {
    address = "127." + std::to_string(octet(rng)) + "." + std::to_string(octet(rng)) + "." +
              std::to_string(octet(rng));
    try {
      return std::make_unique<vl_test::TcpTarget>(vl_test::TcpTarget::Mode::Flood, address, 3389);
    } catch (const std::exception&) {
    }
  }
  return nullptr;
}

TEST(AgentStalledHub, TunnelReadingStopsAndMemoryStaysBounded) {
  std::string error;
  auto xvfb = vl_test::Xvfb::start({320, 240, 24}, &error);
  ASSERT_NE(xvfb, nullptr) << error;
  std::string address;
  auto target = flood_target(address);
  ASSERT_NE(target, nullptr) << "no loopback address free on port 3389";

  auto hub = vl_test::FakeHub::start_ws();
  ASSERT_NE(hub, nullptr);
  vl_test::TempDir home;
  std::map<std::string, std::string> env{{"HOME", home.path().string()},
                                         {"XDG_DATA_HOME", (home.path() / "data").string()},
                                         {"TMPDIR", home.path().string()},
                                         {"VL_SERVER_URL", hub->url()},
                                         {"DISPLAY", xvfb->display()}};
  // Freed memory that AddressSanitizer holds back would read as the agent's own.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":quarantine_size_mb=1";
  AgentProcess agent(agent_binary(), {"--ipc"}, env);
  ASSERT_TRUE(agent.started());
  auto session = vl_test::start_code_session(*hub, agent, kSessionText);
  ASSERT_TRUE(session) << session.error() << agent.error_output();

  session->hub.send_session(session->tech, msg::TunnelOpen{1, address});
  ASSERT_TRUE(session->hub.next_session(session->tech, "TunnelOpened")) << session->hub.last_error();
  // Some megabytes through first, so the allocator's own caches have filled.
  std::size_t through = 0;
  while (through < kWarmBytes) {
    auto data = session->hub.next_session(session->tech, "TunnelData");
    ASSERT_TRUE(data) << session->hub.last_error();
    through += text_of(*data, "data").size() / 4 * 3;  // base64
  }

  const std::size_t before = resident_bytes(agent.pid());
  ASSERT_GT(before, 0u);
  session->hub.peer().stop_reading();
  // Once the queues are full the agent reads no more: the target's sending comes to rest
  // against full socket buffers, and the agent's memory with it.
  std::size_t most = before;
  std::size_t sent_then = target->sent();
  auto quiet_since = std::chrono::steady_clock::now();
  const auto deadline = quiet_since + 20s;
  bool rested = false;
  while (!rested && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    most = std::max(most, resident_bytes(agent.pid()));
    if (target->sent() - sent_then >= kStillBytes) {
      sent_then = target->sent();
      quiet_since = std::chrono::steady_clock::now();
    } else {
      rested = std::chrono::steady_clock::now() - quiet_since >= 1s;
    }
  }
  EXPECT_TRUE(rested) << "the agent still reads the target: " << target->sent() << " bytes sent";
  EXPECT_LT(most - before, kGrowthBound) << "resident " << before << " then at most " << most;
  RecordProperty("resident_growth_bytes", std::to_string(most - before));

  session->hub.peer().drop();
  agent.close_input();
  EXPECT_EQ(agent.wait_exit(vl_test::kAgentPatience), 0) << agent.error_output();
}

}  // namespace
}  // namespace vl_e2e
