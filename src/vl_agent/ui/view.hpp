// The drawing layer of the window: one call per frame runs the frame steps of the window
// state (intake, branding, close, dialogs, panel, screen change) and draws every screen and
// dialog with Dear ImGui. It reads the state and calls the state's handlers; outside text is
// only ever drawn as text, never used as a format string. Main thread, between the toolkit's
// NewFrame and Render.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "vl_agent/state/branding.hpp"
#include "vl_agent/ui/app.hpp"
#include "vl_agent/ui/fonts.hpp"
#include "vl_agent/ui/trace.hpp"

namespace vl_agent::ui {

// What the drawing needs from the platform, injected so tests can run without a display.
struct ViewHooks {
  std::function<void(const std::string&)> copy_to_clipboard;
  std::function<bool(std::string_view)> open_url;
  // Uploads RGBA pixels as a linearly filtered texture; nothing when it cannot.
  std::function<std::optional<ImTextureID>(const branding::Logo&)> make_texture;
  std::function<void(ImTextureID)> free_texture;
};

// The toolkit's light style with the window's three colours (selection, link, hover).
void install_base_style();

class View {
 public:
  View(Fonts fonts, ViewHooks hooks, Trace trace);
  ~View();
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  // The whole per-frame update. `close_requested`: the user asked to close the window.
  void frame(AgentApp& app, bool close_requested);

  const Trace& trace() const { return trace_; }

 private:
  void apply_branding(const AppState& s);
  void trust_dialog(AgentApp& app);
  void invite_dialog(AgentApp& app);
  void central_panel(AgentApp& app);
  void idle_screen(AgentApp& app);
  void help_row(AgentApp& app);
  void management(AgentApp& app);
  void command_password(AgentApp& app);
  void update_check(AgentApp& app);
  void update_offer(AgentApp& app);
  void consent_screen(AgentApp& app);
  void code_screen(AgentApp& app);
  void active_screen(AgentApp& app);
  void ensure_logo(const AppState& s);

  // Drawing helpers; each records the item in the trace.
  void text(std::string_view t, ImFont* font = nullptr, std::optional<ImU32> colour = std::nullopt,
            bool wrap = false);
  bool button(const char* label, bool enabled = true, ImFont* font = nullptr,
              std::optional<ImU32> fill = std::nullopt, std::optional<ImU32> text_colour = std::nullopt);
  bool small_button(const char* label);
  void gap(float points);

  Fonts fonts_;
  ViewHooks hooks_;
  Trace trace_;
  ImU32 link_colour_ = 0;
  std::optional<ImTextureID> logo_;
  std::uint64_t logo_generation_ = 0;
  std::uint64_t chat_seen_ = 0;
  bool refocus_chat_ = false;
  // The toolkit's ids of the password fields drawn so far.
  std::set<ImGuiID> password_fields_;
};

}  // namespace vl_agent::ui
