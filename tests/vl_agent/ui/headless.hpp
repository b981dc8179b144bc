// Dear ImGui without a display: a context with the window's fonts and style whose frames
// are driven by hand, with the mouse and keyboard placed from the widget trace.
#pragma once

#include <imgui.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vl_agent/ui/view.hpp"

namespace vl_agent::ui::testing {

class Headless {
 public:
  Headless() {
    ImGui::CreateContext();
    install_base_style();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(460, 300);
    io.DeltaTime = 1.0F / 60.0F;
    io.KeyMap[ImGuiKey_Enter] = kEnterKey;
    fonts = load_fonts(io);
    unsigned char* pixels = nullptr;
    int w = 0;
    int h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  }
  ~Headless() { ImGui::DestroyContext(); }
  Headless(const Headless&) = delete;
  Headless& operator=(const Headless&) = delete;

  ViewHooks hooks() {
    ViewHooks h;
    h.copy_to_clipboard = [this](const std::string& t) { clipboard.push_back(t); };
    h.open_url = [this](std::string_view u) {
      opened.emplace_back(u);
      return true;
    };
    h.make_texture = [this](const branding::Logo& logo) -> std::optional<ImTextureID> {
      logo_sizes.emplace_back(logo.width, logo.height);
      return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(logo_sizes.size()));
    };
    h.free_texture = [](ImTextureID) {};
    return h;
  }

  void frame(View& view, AgentApp& app, bool close = false) {
    ImGui::NewFrame();
    view.frame(app, close);
    ImGui::Render();
  }
  void size(float w, float h) { ImGui::GetIO().DisplaySize = ImVec2(w, h); }

  // Presses and releases the left button on the traced item, then draws once more so the
  // trace shows the result. False when the item is not drawn.
  bool click(View& view, AgentApp& app, std::string_view label) {
    frame(view, app);  // windows that size themselves settle first
    const TracedItem* item = view.trace().find(label);
    if (item == nullptr) return false;
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2(item->x + item->w / 2, item->y + item->h / 2);
    // A long pause before each click keeps two clicks from reading as a double click.
    io.DeltaTime = 1.0F;
    frame(view, app);
    io.DeltaTime = 1.0F / 60.0F;
    io.MouseDown[0] = true;
    frame(view, app);
    io.MouseDown[0] = false;
    frame(view, app);
    io.MousePos = ImVec2(-1, -1);
    frame(view, app);
    return true;
  }
  void type(View& view, AgentApp& app, std::string_view text) {
    for (char c : text)
      ImGui::GetIO().AddInputCharacter(static_cast<unsigned>(static_cast<unsigned char>(c)));
    frame(view, app);
  }
  void enter(View& view, AgentApp& app) {
    ImGuiIO& io = ImGui::GetIO();
    io.KeysDown[kEnterKey] = true;
    frame(view, app);
    io.KeysDown[kEnterKey] = false;
    frame(view, app);
  }

  static std::vector<std::string> labels(const View& view) {
    std::vector<std::string> out;
    for (const auto& i : view.trace().last_frame()) out.push_back(i.label);
    return out;
  }

  static constexpr int kEnterKey = 257;
  Fonts fonts;
  std::vector<std::string> clipboard;
  std::vector<std::string> opened;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> logo_sizes;
};

}  // namespace vl_agent::ui::testing
