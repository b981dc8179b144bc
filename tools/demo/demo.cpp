// vl-demo: the agent's screen path end to end on one machine, without a hub. Starts a loopback
// hub, a private X server with a test card when no display is set, and the real vl-agent in
// its local-message-channel mode with a temporary data directory; accepts the technician's
// request as the user, lets the test technician pair by the code shown, receives the screen
// for a few seconds and writes the technician's picture as PNG. Everything it starts runs in
// its own process group and is stopped before it exits (also on Ctrl-C).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "support/agent_process.hpp"
#include "support/fake_hub.hpp"
#include "support/frame_canvas.hpp"
#include "support/technician.hpp"
#include "support/temp_dir.hpp"
#include "support/test_card.hpp"
#include "support/xvfb.hpp"

namespace {

namespace msg = vl_protocol::messages;
using namespace std::chrono_literals;

constexpr const char* kSessionId = "0d3c5e2a-7f41-4b6e-9c1d-5a8b2e4f6071";
// The private X server's screen: small enough to stream quickly, large enough to look at.
constexpr std::uint32_t kWidth = 1280;
constexpr std::uint32_t kHeight = 800;
// The progress bar drawn while the screen streams: its place and how often it grows.
constexpr std::int16_t kBarLeft = 40;
constexpr std::int16_t kBarTop = kHeight - 28;
constexpr std::uint16_t kBarHeight = 12;
constexpr std::chrono::milliseconds kBarStep{200};

// Process groups to stop when the demo is interrupted; -1 when unused.
std::atomic<pid_t> g_groups[2] = {-1, -1};
std::atomic<bool> g_interrupted{false};

// Stops what the demo started at once; the demo then unwinds (removing its temporary data
// directory) as soon as its current wait notices. A second signal ends it on the spot.
extern "C" void on_signal(int sig) {
  for (auto& g : g_groups) {
    const pid_t pid = g.load();
    if (pid > 0) ::kill(-pid, SIGKILL);
  }
  if (g_interrupted.exchange(true)) ::_exit(128 + sig);
}

void say(const std::string& text) {
  std::printf("vl-demo: %s\n", text.c_str());
  std::fflush(stdout);
}

int fail(const std::string& text, vl_test::AgentProcess* agent = nullptr) {
  if (g_interrupted) {
    std::fprintf(stderr, "vl-demo: interrupted; everything it started is stopped\n");
    return 130;
  }
  std::fprintf(stderr, "vl-demo: %s\n", text.c_str());
  if (agent != nullptr) {
    const std::string errors = agent->error_output();
    if (!errors.empty()) std::fprintf(stderr, "--- the agent's standard error ---\n%s\n", errors.c_str());
  }
  return 1;
}

void usage() {
  std::printf(
      "Usage: vl-demo [--out FILE] [--seconds N] [--agent PATH]\n"
      "  --out FILE     where the technician's picture goes (default vl-demo.png)\n"
      "  --seconds N    how long to receive the screen (default 3)\n"
      "  --agent PATH   the vl-agent to run (default: the one built beside vl-demo)\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path out = "vl-demo.png";
  int seconds = 3;
  std::filesystem::path binary = VL_AGENT_BINARY;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--out" && has_value) {
      out = argv[++i];
    } else if (arg == "--seconds" && has_value) {
      seconds = std::atoi(argv[++i]);
      if (seconds < 1 || seconds > 600) return fail("--seconds takes 1 to 600");
    } else if (arg == "--agent" && has_value) {
      binary = argv[++i];
    } else if (arg == "--help" || arg == "-h") {
      usage();
      return 0;
    } else {
      usage();
      return 2;
    }
  }
  out = std::filesystem::absolute(out);
  struct sigaction action {};
  action.sa_handler = on_signal;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &action, nullptr);

  std::map<std::string, std::string> env;
  std::unique_ptr<vl_test::Xvfb> xvfb;
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((display == nullptr || *display == '\0') && (wayland == nullptr || *wayland == '\0')) {
    std::string error;
    xvfb = vl_test::Xvfb::start({kWidth, kHeight, 24}, &error);
    if (!xvfb) return fail(error);
    g_groups[0] = xvfb->pid();
    if (auto shown =
            vl_test::show_on_root(xvfb->display(), vl_test::test_card(kWidth, kHeight), kWidth, kHeight);
        !shown)
      return fail("cannot draw the test card: " + shown.error());
    env["DISPLAY"] = xvfb->display();
    say("no display set: started Xvfb on " + xvfb->display() + " (" + std::to_string(kWidth) + "x" +
        std::to_string(kHeight) + ") with a test card on its root window");
  } else {
    for (const char* name :
         {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "XDG_SESSION_TYPE"})
      if (const char* value = std::getenv(name)) env[name] = value;
    say(std::string("showing your own display ") +
        (wayland != nullptr && *wayland != '\0' ? wayland : display));
  }

  auto hub = vl_test::FakeHub::start_ws();
  if (!hub) return fail("cannot start the loopback hub");
  say("loopback hub listening on " + hub->url());

  vl_test::TempDir home;
  env["HOME"] = home.path().string();
  env["XDG_DATA_HOME"] = (home.path() / "data").string();
  env["TMPDIR"] = home.path().string();
  env["VL_SERVER_URL"] = hub->url();
  vl_test::AgentProcess agent(binary, {"--ipc"}, env);
  if (!agent.started()) return fail("cannot start " + binary.string());
  g_groups[1] = agent.pid();
  if (!agent.next_of_type("Hello", nullptr, vl_test::kAgentPatience))
    return fail("the agent did not greet on its channel", &agent);
  say("started " + binary.string() + " --ipc with the data directory under " + home.path().string());

  auto session = vl_test::start_code_session(*hub, agent, kSessionId);
  if (!session) return fail(session.error(), &agent);
  say("the user accepted, the technician paired by the code shown, the session runs");

  vl_test::FrameCanvas canvas;
  int frames = 0;
  std::size_t tiles = 0;
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::seconds(seconds);
  std::int16_t bar_end = kBarLeft;
  for (auto now = start; now < deadline && !g_interrupted; now = std::chrono::steady_clock::now()) {
    // On our own X server a progress bar grows along the bottom, so that the stream carries
    // changes: each shows up as a small frame, let out by the technician's acknowledgements.
    if (xvfb) {
      const auto done = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
      const auto grown =
          static_cast<std::int16_t>(kBarLeft + (kWidth - 2 * kBarLeft) * done / (seconds * 1000));
      if (grown > bar_end) {
        (void)vl_test::paint_root(xvfb->display(), bar_end, kBarTop,
                                  static_cast<std::uint16_t>(grown - bar_end), kBarHeight, 0x40C040);
        bar_end = grown;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    auto m = session->hub.next_session_msg(session->tech, std::min(left, kBarStep));
    if (!m) {
      if (!session->hub.last_error().empty()) say(session->hub.last_error());
      continue;
    }
    if (auto drawn = canvas.apply(*m); !drawn) say("a tile the technician cannot draw: " + drawn.error());
    if (const auto* info = m->get_if<msg::ScreenInfo>()) {
      say("ScreenInfo " + std::to_string(info->width) + "x" + std::to_string(info->height) + ", " +
          std::to_string(info->monitor_count) + " monitor(s)");
    } else if (const auto* frame = m->get_if<msg::ScreenFrame>()) {
      ++frames;
      tiles += frame->tiles.size();
      // The first frames, then every tenth: enough to see the stream go on.
      if (frame->frame_no <= 3 || frame->frame_no % 10 == 0)
        say("ScreenFrame " + std::to_string(frame->frame_no) + " with " +
            std::to_string(frame->tiles.size()) + " tile(s), acknowledged");
      session->hub.send_session(session->tech, msg::FrameAck{frame->frame_no});
    }
  }

  if (g_interrupted) return fail("");
  agent.send_line(R"({"type":"Disconnect"})");
  agent.close_input();
  if (!agent.wait_exit(10s)) say("the agent did not end by itself; stopping it");
  if (frames == 0) return fail("no frame arrived", &agent);
  if (auto written = canvas.write_png(out); !written) return fail(written.error());
  say(std::to_string(frames) + " frame(s), " + std::to_string(tiles) + " tile(s) received");
  say("the technician's picture: " + out.string());
  return 0;
}
