// The real vl-agent's resident memory around hub frames near the 16 MiB limit: at rest,
// right after a burst of them has been handled and after some seconds of idling. Two
// bursts: control frames of no known type (read and dropped) while the agent waits for
// its user, and file-upload chunks in a running session, which then ends. Prints VmRSS
// at each point and VmHWM, the peak since the phase began. Everything it starts runs in
// its own process group and is stopped before it exits.
//
//   agent_memory_bench [--frames N] [--idle-seconds S] [--agent PATH]
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "support/agent_process.hpp"
#include "support/fake_hub.hpp"
#include "support/technician.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"
#include "vl_protocol/uuid.hpp"

namespace {

namespace msg = vl_protocol::messages;
using namespace std::chrono_literals;

constexpr const char* kSessionId = "3c9d1e7a-52b4-4f0e-a6c8-0d2b7e4f9a15";
// The hub's frame limit is 16 MiB; a little below it leaves room for the seal.
constexpr std::size_t kFrameBytes = (std::size_t{16} << 20) - 4096;

std::atomic<pid_t> g_groups[2] = {-1, -1};

extern "C" void on_signal(int sig) {
  for (auto& g : g_groups)
    if (const pid_t pid = g.load(); pid > 0) ::kill(-pid, SIGKILL);
  ::_exit(128 + sig);
}

struct Memory {
  double rss_mb = 0;
  double hwm_mb = 0;
};

Memory memory_of(pid_t pid) {
  Memory m;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) m.rss_mb = std::stod(line.substr(6)) / 1024.0;
    if (line.rfind("VmHWM:", 0) == 0) m.hwm_mb = std::stod(line.substr(6)) / 1024.0;
  }
  return m;
}

// Starts a new peak: VmHWM falls back to the present VmRSS.
void reset_peak(pid_t pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

void row(const char* phase, const Memory& m) {
  std::printf("%-40s %10.1f %10.1f\n", phase, m.rss_mb, m.hwm_mb);
  std::fflush(stdout);
}

int fail(const std::string& text) {
  std::fprintf(stderr, "agent_memory_bench: %s\n", text.c_str());
  return 1;
}

// A file-upload chunk whose sealed frame fills `kFrameBytes` as nearly as base64 allows.
msg::FileUpload largest_chunk(vl_test::TechPeer& tech, const std::string& path) {
  msg::FileUpload chunk{
      *vl_protocol::Uuid::parse("9e4b2a61-0c3d-4e8f-b7a5-1d6c3f2e8b90"), path, 0, {}, false};
  chunk.data.assign(kFrameBytes / 4 * 3, 0x5A);
  for (;;) {
    std::string text;
    msg::SessionMsg(chunk).serialize(text);
    // Sealing moves the technician's number, so only the size is asked of a copy.
    const std::size_t sealed = vl_test::TechPeer(tech).seal(vl_test::bytes_of(text)).size();
    if (sealed <= kFrameBytes) return chunk;
    chunk.data.resize(chunk.data.size() - ((sealed - kFrameBytes + 3) / 4 + 1) * 3);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int frames = 8;
  int idle_seconds = 5;
  std::string binary = VL_AGENT_BINARY;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--frames" && i + 1 < argc) {
      frames = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--idle-seconds" && i + 1 < argc) {
      idle_seconds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--agent" && i + 1 < argc) {
      binary = argv[++i];
    } else {
      std::printf("Usage: agent_memory_bench [--frames N] [--idle-seconds S] [--agent PATH]\n");
      return arg == "--help" ? 0 : 2;
    }
  }
  const auto idle = std::chrono::seconds(idle_seconds);
  struct sigaction action {};
  action.sa_handler = on_signal;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &action, nullptr);

  std::string error;
  auto xvfb = vl_test::Xvfb::start({1920, 1080, 24}, &error);
  if (!xvfb) return fail(error);
  g_groups[0] = xvfb->pid();
  auto server = vl_test::FakeHub::start_ws();
  if (!server) return fail("cannot start the loopback hub");
  vl_test::TempDir home;
  std::map<std::string, std::string> env{{"DISPLAY", xvfb->display()},
                                         {"HOME", home.path().string()},
                                         {"XDG_DATA_HOME", (home.path() / "data").string()},
                                         {"TMPDIR", home.path().string()},
                                         {"VL_SERVER_URL", server->url()}};
  vl_test::AgentProcess agent(binary, {"--ipc"}, env);
  if (!agent.started()) return fail("cannot start " + binary);
  const pid_t pid = agent.pid();
  g_groups[1] = pid;
  if (!agent.next_of_type("Hello", nullptr, vl_test::kAgentPatience)) return fail("the agent did not greet");
  auto hub = vl_test::accept_registration(*server);
  if (!hub) return fail("the agent did not connect to the hub and register");
  if (!agent.next_of_type("Registered", nullptr, vl_test::kAgentPatience))
    return fail("the agent did not say Registered");

  std::printf("%d frames of %.2f MiB in each burst, idle %d s\n", frames,
              static_cast<double>(kFrameBytes) / (1 << 20), idle_seconds);
  std::printf("%-40s %10s %10s\n", "phase", "VmRSS MB", "VmHWM MB");
  std::this_thread::sleep_for(idle);
  row("registered, at rest", memory_of(pid));

  // Control frames the agent reads and drops; the consent request behind them tells when
  // it has handled them all, and the agent then waits for its user.
  reset_peak(pid);
  const std::string pad_head = R"({"type":"NoSuchMessage","pad":")";
  const std::string dropped = pad_head + std::string(kFrameBytes - pad_head.size() - 2, 'x') + "\"}";
  for (int i = 0; i < frames; ++i) hub->send(dropped);
  if (auto asked = vl_test::ask_consent(*hub, agent, kSessionId); !asked) return fail(asked.error());
  row("control burst handled", memory_of(pid));
  std::this_thread::sleep_for(idle);
  row("control burst, then idle", memory_of(pid));

  auto session = vl_test::accept_code_session(std::move(*hub), agent, kSessionId);
  if (!session) return fail(session.error());
  reset_peak(pid);
  std::this_thread::sleep_for(idle);
  row("session started, at rest", memory_of(pid));

  // Upload chunks, each answered once read whole: a code session keeps files locked, so the
  // answer is a refusal, but the frame has been received, opened and read like any other.
  reset_peak(pid);
  auto chunk = largest_chunk(session->tech, (home.path() / "upload.bin").string());
  const std::size_t chunk_bytes = chunk.data.size();
  for (int i = 0; i < frames; ++i) {
    chunk.offset = static_cast<std::uint64_t>(i) * chunk_bytes;
    chunk.eof = i + 1 == frames;
    session->hub.send_session(session->tech, chunk);
  }
  for (int i = 0; i < frames; ++i) {
    auto result = session->hub.next_session(session->tech, "FileUploadResult");
    if (!result) return fail("an upload chunk had no answer");
  }
  row("upload burst handled", memory_of(pid));
  std::this_thread::sleep_for(idle);
  row("upload burst, then idle", memory_of(pid));

  reset_peak(pid);
  session->hub.send(std::string(R"({"type":"SessionEnded","sessionId":")") + kSessionId +
                    R"(","reason":"TechEnded"})");
  if (!agent.next_of_type("Ended", nullptr, vl_test::kAgentPatience)) return fail("the session did not end");
  row("session ended", memory_of(pid));
  std::this_thread::sleep_for(idle);
  row("session ended, then idle", memory_of(pid));

  agent.send_line(R"({"type":"Disconnect"})");
  agent.close_input();
  if (!agent.wait_exit(10s)) ::kill(-pid, SIGKILL);
  return 0;
}
