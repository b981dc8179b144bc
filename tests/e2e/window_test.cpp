// The real vl-agent with its window, on a private X server managed by openbox: the idle
// screen and its Copy button, a technician's session from the consent prompt to its end,
// closing the window, and an update from the offer to the new executable running. Clicks
// are placed with xdotool from the window's widget trace.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agent.hpp"
#include "support/fake_hub.hpp"
#include "support/files.hpp"
#include "support/http_server.hpp"
#include "support/tech_peer.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"
#include "vl_protocol/b64.hpp"
#include "vl_protocol/messages.hpp"
#include "vl_protocol/uuid.hpp"
#include "vl_updater/update_fixtures.hpp"

namespace vl_e2e {
namespace {

namespace fs = std::filesystem;
namespace msg = vl_protocol::messages;
using Clock = std::chrono::steady_clock;

constexpr auto kWait = std::chrono::seconds(20);
// The apply script gives the old agent 3 s to end before it swaps the executable.
constexpr auto kUpdateWait = std::chrono::seconds(30);
const char* kSessionText = "0f6a3c55-2d7e-4b8a-9c1d-5e4f3a2b1c0d";

struct Widget {
  std::string label;
  float x = 0, y = 0, w = 0, h = 0;
  bool enabled = true;
};

// One frame of the widget trace: every widget drawn, in drawing order.
struct Frame {
  std::uint64_t number = 0;
  std::vector<Widget> widgets;

  const Widget* find(std::string_view label) const {
    for (const auto& w : widgets)
      if (w.label == label) return &w;
    return nullptr;
  }
  bool has(std::string_view label) const { return find(label) != nullptr; }
  // The one-time code as drawn ("12 345"), without its blank; "" when none is shown.
  std::string code() const {
    for (const auto& w : widgets) {
      const auto& l = w.label;
      if (l.size() == 6 && l[2] == ' ' &&
          (l.substr(0, 2) + l.substr(3)).find_first_not_of("0123456789") == std::string::npos)
        return l.substr(0, 2) + l.substr(3);
    }
    return "";
  }
  std::string describe() const {
    std::string out = "frame " + std::to_string(number) + ":";
    for (const auto& w : widgets) out += " [" + w.label + "]";
    return out;
  }
};

// Reads the trace file as the window appends to it.
class TraceReader {
 public:
  explicit TraceReader(fs::path path) : path_(std::move(path)) {}

  // The newest whole frame.
  const Frame& latest() {
    std::ifstream in(path_, std::ios::binary);
    if (!in) return last_;
    in.seekg(static_cast<std::streamoff>(offset_));
    std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    offset_ += chunk.size();
    partial_ += chunk;
    std::size_t start = 0;
    for (std::size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1)
      line(partial_.substr(start, nl - start));
    partial_.erase(0, start);
    return last_;
  }

 private:
  void line(const std::string& text) {
    std::vector<std::string> fields;
    std::stringstream ss(text);
    for (std::string f; std::getline(ss, f, '\t');) fields.push_back(f);
    if (fields.size() == 2 && fields[0] == "frame") {
      building_ = Frame{std::stoull(fields[1]), {}};
    } else if (text == "end") {
      last_ = building_;
    } else if (fields.size() == 6) {
      building_.widgets.push_back(Widget{fields[0], std::stof(fields[1]), std::stof(fields[2]),
                                         std::stof(fields[3]), std::stof(fields[4]), fields[5] == "on"});
    }
  }

  fs::path path_;
  std::size_t offset_ = 0;
  std::string partial_;
  Frame building_;
  Frame last_;
};

// Xvfb with openbox managing its windows, each in its own process group.
class Desktop {
 public:
  static std::unique_ptr<Desktop> start(const fs::path& home, std::string* error) {
    std::unique_ptr<Desktop> d(new Desktop());
    d->xvfb_ = vl_test::Xvfb::start({1280, 800, 24}, error);
    if (!d->xvfb_) return nullptr;
    // Openbox reads its default configuration and keeps its files in the test's home.
    d->wm_ = vl_test::Background::start(
        {"openbox", "--sm-disable"},
        {"DISPLAY=" + d->display(), "HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
         "XDG_CACHE_HOME=" + (home / "cache").string()},
        error);
    if (!d->wm_) return nullptr;
    const bool managing = eventually([&] {
      return d->x({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).output.find("window id") !=
             std::string::npos;
    });
    if (!managing) {
      if (error != nullptr) *error = "openbox did not start managing windows";
      return nullptr;
    }
    return d;
  }

  const std::string& display() const { return xvfb_->display(); }
  vl_test::Xvfb::Run x(const std::vector<std::string>& argv) const { return xvfb_->run(argv); }

 private:
  Desktop() = default;
  std::unique_ptr<vl_test::Xvfb> xvfb_;
  // Declared after the server, so it stops first.
  std::unique_ptr<vl_test::Background> wm_;
};

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Ends what the apply script of an update started (the script and the new agent share
// their own process group): found by the script's path on its command line.
void stop_apply_script(const fs::path& script) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return;
  while (const dirent* e = ::readdir(proc)) {
    const std::string name = e->d_name;
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = vl_test::read_file(fs::path("/proc") / name / "cmdline");
    if (cmdline.find(script.string()) == std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    const pid_t group = ::getpgid(pid);
    if (group > 0) ::kill(-group, SIGKILL);
  }
  ::closedir(proc);
}

class AgentWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    desktop = Desktop::start(home.path(), &error);
    ASSERT_NE(desktop, nullptr) << error;
    hub_server = vl_test::FakeHub::start_ws();
    ASSERT_NE(hub_server, nullptr);
  }
  void TearDown() override {
    if (!apply_script.empty()) stop_apply_script(apply_script);
  }

  void start_agent(const fs::path& binary = agent_binary(), bool server_from_env = true) {
    std::map<std::string, std::string> env{
        {"HOME", home.path().string()},   {"XDG_DATA_HOME", (home.path() / "data").string()},
        {"TMPDIR", home.path().string()}, {"DISPLAY", desktop->display()},
        {"LIBGL_ALWAYS_SOFTWARE", "1"},   {"VL_UI_TRACE", trace_path.string()}};
    // The toolkit unloads its GL driver and X libraries before the leak report, whose
    // allocations then cannot be told apart; the window's own code is leak-checked by its
    // unit tests.
    env["ASAN_OPTIONS"] = "detect_leaks=0";
    if (server_from_env) env["VL_SERVER_URL"] = hub_server->url();
    agent.emplace(binary, std::vector<std::string>{}, env);
    ASSERT_TRUE(agent->started());
  }

  // The first frame for which `ok` holds; none (the test fails) when none comes in time.
  std::optional<Frame> frame_where(const std::function<bool(const Frame&)>& ok,
                                   std::chrono::milliseconds timeout = kWait) {
    std::optional<Frame> found;
    eventually(
        [&] {
          const Frame& f = trace.latest();
          if (f.number == 0 || !ok(f)) return false;
          found = f;
          return true;
        },
        timeout);
    if (!found)
      ADD_FAILURE() << "no such frame; last " << trace.latest().describe() << "\n" << agent->unread_output();
    return found;
  }
  std::optional<Frame> frame_with(std::string_view label, std::chrono::milliseconds timeout = kWait) {
    return frame_where([label](const Frame& f) { return f.has(label); }, timeout);
  }

  // The agent's window: the one whose class the window sets.
  std::string window() {
    if (!window_id.empty()) return window_id;
    eventually([&] {
      auto found = desktop->x({"xdotool", "search", "--class", "Halvenmoor"});
      std::stringstream ss(found.output);
      std::string first;
      if (found.status == 0 && std::getline(ss, first)) window_id = first;
      return !window_id.empty();
    });
    EXPECT_FALSE(window_id.empty()) << "the window never appeared";
    return window_id;
  }

  // Where the window's inside is on the screen (inside the window manager's frame); none
  // when xwininfo cannot tell.
  std::optional<std::pair<int, int>> window_corner() {
    const auto info = desktop->x({"xwininfo", "-id", window()}).output;
    const auto value = [&](const std::string& key) {
      const auto at = info.find(key);
      return at == std::string::npos ? -1 : std::stoi(info.substr(at + key.size()));
    };
    const int left = value("Absolute upper-left X:");
    const int top = value("Absolute upper-left Y:");
    if (left < 0 || top < 0) return std::nullopt;
    return std::pair{left, top};
  }

  // Moves the pointer onto the widget and clicks once a frame has seen the pointer there
  // with the window and the widget still in place (the window manager may still be
  // placing or sizing the window).
  bool click(std::string_view label) {
    const auto deadline = Clock::now() + kWait;
    while (Clock::now() < deadline) {
      auto shown = frame_where([label](const Frame& f) {
        const Widget* w = f.find(label);
        return w != nullptr && w->enabled;
      });
      if (!shown) return false;
      const Widget& w = *shown->find(label);
      const auto corner = window_corner();
      if (!corner) continue;
      const int x = corner->first + static_cast<int>(w.x + w.w / 2);
      const int y = corner->second + static_cast<int>(w.y + w.h / 2);
      if (desktop->x({"xdotool", "mousemove", std::to_string(x), std::to_string(y)}).status != 0)
        return false;
      auto seen = frame_where([&](const Frame& f) { return f.number > shown->number; });
      if (!seen) return false;
      const Widget* still = seen->find(label);
      if (window_corner() != corner || still == nullptr || still->x != w.x || still->y != w.y) continue;
      return desktop->x({"xdotool", "click", "1"}).status == 0;
    }
    ADD_FAILURE() << "the window never kept still to be clicked";
    return false;
  }

  struct WmState {
    bool iconic = false;
    bool above = false;
  };
  WmState wm_state() {
    const auto out = desktop->x({"xprop", "-id", window(), "WM_STATE", "_NET_WM_STATE"}).output;
    return WmState{out.find("window state: Iconic") != std::string::npos,
                   out.find("_NET_WM_STATE_ABOVE") != std::string::npos};
  }

  // Closes the window as a user does: Alt+F4 to the window manager while it has the focus.
  // Alt+F4 as the user presses it. The manager closes the window it has focused, and on a
  // loaded machine the key can come before the focus does: pressed again while the window
  // stays.
  void close_window() {
    const std::string wid = window();
    const auto gone = [&] { return desktop->x({"xdotool", "getwindowname", wid}).status != 0; };
    for (int attempt = 0; attempt < 5; ++attempt) {
      desktop->x({"xdotool", "windowactivate", wid});
      ASSERT_TRUE(eventually([&] {
        return gone() || trimmed(desktop->x({"xdotool", "getactivewindow"}).output) == wid;
      }));
      if (gone()) return;
      ASSERT_EQ(desktop->x({"xdotool", "key", "alt+F4"}).status, 0);
      if (eventually(gone, std::chrono::seconds(3))) return;
    }
    ADD_FAILURE() << "the window stayed after alt+F4";
  }

  // Accepts the agent's connection and answers its registration.
  void register_agent(bool quick) {
    hub = vl_test::accept_registration(*hub_server, quick);
    ASSERT_TRUE(hub);
  }

  vl_test::TempDir home;
  fs::path trace_path = home.path() / "trace.txt";
  TraceReader trace{trace_path};
  std::unique_ptr<Desktop> desktop;
  std::unique_ptr<vl_test::FakeHub> hub_server;
  std::optional<vl_test::HubLink> hub;
  std::optional<AgentProcess> agent;
  std::string window_id;
  fs::path apply_script;  // set by a test that installs an update
};

TEST_F(AgentWindow, IdleScreenShowsTheSupportIdCopiesItAndClosesWithStatusZero) {
  start_agent();
  register_agent(true);
  ASSERT_TRUE(frame_where([](const Frame& f) { return f.has("Your support ID:") && f.has("123 456 789"); }));
  EXPECT_TRUE(trace.latest().has("Ready"));
  EXPECT_TRUE(
      trace.latest().has("Give this ID to your support contact. It changes when you restart the app."));

  ASSERT_TRUE(click("Copy"));
  std::string pasted;
  EXPECT_TRUE(eventually([&] {
    pasted = desktop->x({"xclip", "-o", "-selection", "clipboard"}).output;
    return pasted == "123456789";
  })) << pasted;

  close_window();
  EXPECT_EQ(agent->wait_exit(kWait), 0) << agent->error_output();
}

TEST_F(AgentWindow, AClosedStandardOutputDoesNotEndIt) {
  start_agent();
  agent->close_output();  // every log line now meets a closed pipe
  register_agent(true);
  ASSERT_TRUE(frame_with("123 456 789"));
  close_window();
  EXPECT_EQ(agent->wait_exit(kWait), 0) << agent->error_output();
}

TEST_F(AgentWindow, AWindowDestroyedFromOutsideEndsItAsACloseDoes) {
  start_agent();
  register_agent(true);
  ASSERT_TRUE(frame_with("123 456 789"));
  ASSERT_EQ(desktop->x({"xdotool", "windowclose", window()}).status, 0);
  EXPECT_EQ(agent->wait_exit(kWait), 0) << agent->error_output();
}

TEST_F(AgentWindow, ConsentRaisesTheMinimisedWindowAndTheSessionRunsToItsEnd) {
  start_agent();
  register_agent(false);
  ASSERT_TRUE(frame_with("Your computer ID:"));
  ASSERT_EQ(desktop->x({"xdotool", "windowminimize", window()}).status, 0);
  ASSERT_TRUE(eventually([&] { return wm_state().iconic; })) << "the window manager did not minimise it";

  hub->send(
      std::string(R"({"type":"ConsentRequest","sessionId":")") + kSessionText +
      R"(","techName":"Ann","reason":"printer","expiresAt":"2030-01-01T00:00:00Z","unattended":false})");
  ASSERT_TRUE(frame_with("Ann wants to view and control this computer."));
  EXPECT_TRUE(eventually([&] {
    const auto s = wm_state();
    return !s.iconic && s.above;
  })) << "the prompt must come up on top";

  ASSERT_TRUE(click("Accept"));
  auto response = hub->next_control<msg::ConsentResponse>();
  ASSERT_TRUE(response);
  ASSERT_TRUE(response->accepted);
  ASSERT_TRUE(response->agent_share);
  auto shown = frame_where([](const Frame& f) { return !f.code().empty(); });
  ASSERT_TRUE(shown);
  const std::string code = shown->code();

  const auto session = *vl_protocol::Uuid::parse(kSessionText);
  auto tech = vl_test::TechPeer::with_code(session.bytes, code);
  auto attempt = tech.attempt(*response->agent_share);
  ASSERT_TRUE(attempt);
  hub->send(std::string(R"({"type":"CodeAttempt","sessionId":")") + kSessionText + R"(","techShare":")" +
            vl_protocol::b64::encode(attempt->share) + R"(","confirm":")" +
            vl_protocol::b64::encode(attempt->confirmation) + "\"}");
  auto verdict = hub->next_control<msg::CodeVerdict>();
  ASSERT_TRUE(verdict);
  ASSERT_TRUE(verdict->ok) << "the code read from the window did not pair";
  ASSERT_TRUE(tech.confirm(*verdict->confirm));
  hub->send(std::string(R"({"type":"SessionStarted","sessionId":")") + kSessionText +
            R"(","techName":"Ann","machineId":"123456789","allowWindowsUpdate":false})");
  ASSERT_TRUE(frame_with("REMOTE SESSION ACTIVE"));
  EXPECT_TRUE(wm_state().above);

  ASSERT_TRUE(click("Disconnect"));
  auto end = hub->next_control<msg::EndSession>();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->session_id, session);
  EXPECT_EQ(end->reason, msg::EndReason::UserEnded);
  ASSERT_TRUE(frame_with("You ended the session"));
  EXPECT_TRUE(eventually([&] { return !wm_state().above; })) << "an ended session leaves the window on top";

  close_window();
  EXPECT_EQ(agent->wait_exit(kWait), 0) << agent->error_output();
}

TEST_F(AgentWindow, ClosingTheWindowDuringAPromptEndsTheRequestAtTheHub) {
  start_agent();
  register_agent(false);
  ASSERT_TRUE(frame_with("Your computer ID:"));
  hub->send(
      std::string(R"({"type":"ConsentRequest","sessionId":")") + kSessionText +
      R"(","techName":"Ann","reason":"printer","expiresAt":"2030-01-01T00:00:00Z","unattended":false})");
  ASSERT_TRUE(frame_with("Ann wants to view and control this computer."));

  close_window();
  // The technician is not left waiting: the request ends before the agent does.
  auto end = hub->next_control<msg::EndSession>();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->session_id, *vl_protocol::Uuid::parse(kSessionText));
  EXPECT_EQ(end->reason, msg::EndReason::UserEnded);
  EXPECT_EQ(agent->wait_exit(kWait), 0) << agent->error_output();
}

TEST_F(AgentWindow, InstallNowReplacesTheExecutableAndStartsTheNewVersion) {
  namespace upd = vl_test::update;
  const fs::path app = home.path() / "app";
  fs::create_directories(app);
  const fs::path exe = app / "vl-agent";
  std::error_code ec;
  fs::create_hard_link(agent_binary(), exe, ec);
  if (ec) fs::copy_file(agent_binary(), exe);

  // The new version: a script that notes where it runs, its version file, its arguments and
  // what its descriptors lead to.
  const std::string new_agent =
      "#!/bin/sh\n"
      "cd \"$(dirname \"$0\")\" || exit 1\n"
      "{ pwd; cat version.txt; echo; echo \"args:$#\"; } > started.tmp\n"
      "readlink /proc/$$/fd/* > fds.txt; mv started.tmp started\n";
  const std::string package = upd::zip_bytes({{"vl-agent", new_agent}, {"version.txt", "1.0.0"}});
  vl_test::HttpServer updates;
  updates.route("/pkg/agent-1.0.0.zip", vl_test::HttpRoute::serving(package));
  upd::Signer signer;
  upd::ManifestText manifest;
  manifest.version = "1.0.0";
  manifest.package_url = updates.url("/pkg/agent-1.0.0.zip");
  manifest.sha256 = upd::sha256_hex(package);
  updates.route("/updates/agent/stable/linux-x64/manifest.json",
                vl_test::HttpRoute::serving(upd::signed_envelope(signer, "k1", manifest.json())));
  vl_test::write_file(app / "config.json", R"({"serverUrl":")" + hub_server->url() +
                                               R"(","updatePubkeys":"k1:)" + signer.public_b64() +
                                               R"(","updateUrl":")" + updates.url() + "\"}");

  apply_script = app / ".update-apply.sh";
  start_agent(exe, false);
  ASSERT_TRUE(frame_with("Update 1.0.0 is available (signature verified)."));
  ASSERT_TRUE(click("Install now"));
  EXPECT_EQ(agent->wait_exit(kWait), 0) << agent->error_output();

  const fs::path started = app / "started";
  ASSERT_TRUE(eventually([&] { return fs::exists(started); }, kUpdateWait))
      << "the new version never started";
  EXPECT_EQ(vl_test::read_file(started), app.string() + "\n1.0.0\nargs:0\n");
  EXPECT_EQ(vl_test::read_file(exe), new_agent);
  EXPECT_FALSE(fs::exists(app / ".update-stage"));
  // The old agent's connections ended with it: the new one holds no socket of them.
  const std::string fds = vl_test::read_file(app / "fds.txt");
  EXPECT_EQ(fds.find("socket:"), std::string::npos) << fds;
}

}  // namespace
}  // namespace vl_e2e
