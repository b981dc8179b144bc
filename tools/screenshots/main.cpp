// Renders every screen and dialog of the window into PNG files, for the README.
// Usage: vl_ui_screenshots OUT_DIR (needs an X display; scripts/screenshots provides one).
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "vl_agent/ui/window.hpp"

namespace {

using namespace vl_agent::ui;
using vl_agent::net::UiEvent;
using vl_protocol::Uuid;
using vl_protocol::messages::Branding;
using vl_protocol::messages::EndReason;

// Puts the real agent window into a series of scripted states and saves a picture of each. A
// scene's setup fills two queues and may also edit the app directly; the Ports callbacks then hand
// the queued items over one by one, in the order pushed. Each scene gets fresh queues, a new
// AgentApp and a new View, while the window and the scratch directory are shared, so the window is
// reset before the next app is built. Time is frozen for the whole run. A picture that cannot be
// saved is counted and the remaining scenes still run.
struct Scene {
  const char* file;
  std::function<void(AgentApp&, std::deque<UiEvent>&, std::deque<UpdateNotice>&)> setup;
};

// The host, key and fingerprint are the same for both values of changed. When it is true, labels
// also holds one fingerprint that differs from the certificate's own, which is the whole
// difference between the inputs of trust.png and trust-changed.png.
vl_protocol::dial::UntrustedCert example_cert(bool changed) {
  vl_protocol::dial::UntrustedCert c;
  c.host = "support.example.net";
  c.fingerprint =
      "3A:91:0C:5D:E2:47:B8:16:9F:20:C4:7E:55:A3:08:D1:6B:F2:39:84:0E:CA:71:5B:92:2D:E6:48:0F:B7:13:6C";
  c.spki = "spki:q1Vb8kT3x0mR2zA5Yw7cN9pL4sD6fH8jK0gE2uI3oXY=";
  c.subject = "CN=support.example.net";
  c.issuer = "CN=Example Internal CA, O=Example Ltd";
  if (changed) {
    c.labels = {
        "9D:42:7A:10:C3:58:E1:06:4F:B9:22:8E:75:D0:13:AA:6C:F4:01:97:3B:E8:52:0D:C6:19:84:7F:2E:B5:60:DA"};
  }
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
    return 2;
  }
  const std::filesystem::path out = argv[1];
  std::error_code ec;
  // The error_code overload does not throw, and a directory that already exists is not an error.
  std::filesystem::create_directories(out, ec);
  // mkdtemp overwrites the X characters in place, so this has to be a writable array; scratch
  // points into it afterwards.
  char scratch_template[] = "/tmp/vl-screenshots-XXXXXX";
  const char* scratch = mkdtemp(scratch_template);
  if (scratch == nullptr) return 1;

  auto opened = GlfwWindow::open();
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().c_str());
    return 1;
  }
  // The window stays owned by opened, which therefore has to live until the last scene is done.
  auto& window = *opened.value();
  const auto start = std::chrono::steady_clock::now();
  // Read once and captured by value, so the expiry times in the scenes and the clock given to the
  // app start from the same instant.
  const vl_protocol::time::Timestamp now = vl_agent::audit::system_now();
  // Dereferenced without a check, so the literal must remain a well-formed UUID.
  const Uuid session = *Uuid::parse("6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b");

  // Events are delivered in the order they are pushed, so a scene lists what must come first, such
  // as Started, before the chat or activity that depends on it.
  const Scene scenes[] = {
      {"idle.png",
       [](AgentApp& app, auto& ev, auto&) {
         ev.push_back(UiEvent::Connection{true, "Connected to support.example.net"});
         ev.push_back(UiEvent::Registered{"482913775", true, true, ""});
         app.edit().help_text = "";
       }},
      {"idle-offline.png",
       [](AgentApp&, auto& ev, auto&) {
         ev.push_back(UiEvent::Connection{false, "Disconnected from server"});
         ev.push_back(UiEvent::Ended{EndReason::TechEnded});
       }},
      {"idle-help-enroll.png",
       [](AgentApp& app, auto& ev, auto&) {
         ev.push_back(UiEvent::Connection{true, "Connected to support.example.net"});
         ev.push_back(UiEvent::Registered{"482913775", true, true, ""});
         // Set on the app directly instead of through the queue, so these values are already in
         // place when the first frame is drawn.
         app.edit().help_sent = "My printer stopped working";
         app.edit().enroll_open = true;
         app.edit().enroll_code = "K7QP-2MXD-9WTR";
       }},
      {"idle-password.png",
       [](AgentApp& app, auto& ev, auto&) {
         ev.push_back(UiEvent::Connection{true, "Connected to support.example.net"});
         app.toggle_password();
         app.edit().password_message = StatusLine{false, std::string("Passwords do not match")};
       }},
      {"idle-update.png",
       [](AgentApp&, auto& ev, auto& up) {
         ev.push_back(UiEvent::Connection{true, "Connected to support.example.net"});
         // Update notices travel in their own queue. The path is only a value in the offer; this
         // tool creates no file there.
         up.push_back(
             UpdateNotice{UpdateOffer{"1.4.0", std::filesystem::path("/tmp/vl-agent-1.4.0.zip"), ""}});
       }},
      {"consent.png",
       [session](AgentApp&, auto& ev, auto&) {
         ev.push_back(UiEvent::Consent{
             session,
             "Dana Whitfield",
             "Outlook keeps asking for the password",
             {"view screen", "control mouse and keyboard", "chat", "browse and transfer files"}});
       }},
      {"code.png",
       [now](AgentApp&, auto& ev, auto&) {
         auto expires = now;
         // 245 seconds is 4 minutes 5 seconds. As the app's clock stands still at now, the time
         // left does not shrink while frames are drawn.
         expires.seconds += 245;
         ev.push_back(UiEvent::Code{"48213", expires});
       }},
      {"session.png",
       [](AgentApp&, auto& ev, auto&) {
         ev.push_back(UiEvent::Started{"Dana Whitfield", false, true});
         ev.push_back(UiEvent::Activity{"Technician ran: ip addr"});
       }},
      {"session-chat.png",
       [](AgentApp&, auto& ev, auto&) {
         ev.push_back(UiEvent::Started{"Dana Whitfield", false, true});
         ev.push_back(UiEvent::Chat{false, "Dana Whitfield", "Hi! I can see your screen now."});
         // True marks the line written by the local user, false the ones from the technician.
         ev.push_back(UiEvent::Chat{true, "You", "Great, the mail icon is at the top right."});
         ev.push_back(UiEvent::Chat{false, "Dana Whitfield", "Found it, one moment please."});
         ev.push_back(UiEvent::SecureDesktop{true});
         ev.push_back(UiEvent::Activity{"Technician is downloading report.pdf"});
       }},
      {"session-files.png",
       [](AgentApp&, auto& ev, auto&) {
         ev.push_back(UiEvent::Started{"Dana Whitfield", true, false});
         ev.push_back(UiEvent::Elevated{true});
       }},
      {"trust.png",
       [](AgentApp&, auto& ev, auto&) {
         ev.push_back(UiEvent::Untrusted{"wss://support.example.net", example_cert(false)});
       }},
      {"trust-changed.png",
       [](AgentApp&, auto& ev, auto&) {
         ev.push_back(UiEvent::Untrusted{"wss://support.example.net", example_cert(true)});
       }},
      {"invitation.png",
       [now](AgentApp&, auto& ev, auto&) {
         auto expires = now;
         expires.seconds += 3600;
         ev.push_back(UiEvent::EnrollInvite{*Uuid::parse("0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3"),
                                            "Northwind IT Services", "northwind", "Sam Keller", expires});
       }},
  };

  int failures = 0;
  for (const auto& scene : scenes) {
    // Declared before the app because the callbacks capture these queues by reference; locals are
    // destroyed in reverse order, so the queues outlive the app that calls them.
    std::deque<UiEvent> events;
    std::deque<UpdateNotice> notices;
    Ports ports;
    ports.next_event = [&events]() -> std::optional<UiEvent> {
      // An empty result means nothing is waiting. Otherwise the item is copied out first, since
      // pop_front would leave a reference to it dangling.
      if (events.empty()) return std::nullopt;
      auto e = events.front();
      events.pop_front();
      return e;
    };
    ports.next_update = [&notices]() -> std::optional<UpdateNotice> {
      if (notices.empty()) return std::nullopt;
      auto n = notices.front();
      notices.pop_front();
      return n;
    };
    // Commands from the app are dropped, as no network side is running to take them.
    ports.send = [](vl_agent::net::UiCmd) {};
    // Kept under the scratch directory, so the pictures neither depend on nor alter a password
    // file of the person running the tool.
    ports.cmdpass = std::make_shared<vl_agent::cmdpass::CommandPassword>(
        std::filesystem::path(scratch) / "cmdpass.json", 8);
    // A fixed clock start keeps the banner's time and the countdowns stable.
    Clock clock{[start] { return start; }, [now] { return now; }};
    // Back to the starting size first, so no late resize of the last scene lands in this one.
    window.set_inner_size(kIdleSize.width, kIdleSize.height);
    // The level belongs to the shared window, so one raised during the previous scene would
    // otherwise carry over.
    window.set_level(Level::Normal);
    window.settle();
    AgentApp app(std::move(ports), window, clock, "4c1f9e27-8d3a-4b6e-a512-7f0c3d9e8b41",
                 Branding::default_branding());
    View view(window.fonts(), window.hooks(), Trace::from_env());
    // Runs after the app is built because some scenes edit it, and before the first frame so that
    // the queues are filled by then.
    scene.setup(app, events, notices);
    // Several frames: sizes asked for by events reach the window system, then settle.
    for (int i = 0; i < 4; ++i) {
      window.render_frame(app, view);
      window.settle();
    }
    // A fifth frame, drawn after the last settle, so that the capture follows a frame made at the
    // final size.
    window.render_frame(app, view);
    const auto saved = save_png(out / scene.file, window.capture(app, view));
    if (!saved) {
      std::fprintf(stderr, "%s\n", saved.error().c_str());
      ++failures;
    } else {
      // Paths of saved pictures go to standard output and errors to standard error, so the output
      // can be read as a list of the files written.
      std::printf("%s\n", (out / scene.file).c_str());
    }
  }
  // A failed clean-up neither throws nor changes the exit status, which depends only on the
  // pictures.
  std::filesystem::remove_all(scratch, ec);
  return failures == 0 ? 0 : 1;
}
