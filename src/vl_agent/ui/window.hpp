// The native window: GLFW with an OpenGL 3 context, Dear ImGui's GLFW and OpenGL 3 back ends,
// the fonts and the icon. Runs the frame loop of window mode; also renders single frames for
// the screenshot tool. Main thread only; one window per process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "vl_agent/ui/app.hpp"
#include "vl_agent/ui/fonts.hpp"
#include "vl_agent/ui/shell.hpp"
#include "vl_agent/ui/view.hpp"
#include "vl_protocol/result.hpp"

struct GLFWwindow;

namespace vl_agent::ui {

inline constexpr const char* kAppName = "Halvenmoor";

struct Pixels {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // rows from the top
};

class GlfwWindow final : public WindowShell {
 public:
  // Opens the 460 x 300 window (not resizable, titled "Halvenmoor", with the icon) and the
  // toolkit context with the window's style and fonts. Errors: no display, no OpenGL 3
  // context, an icon that does not decode ("embedded logo").
  static vl_protocol::Result<std::unique_ptr<GlfwWindow>> open();
  ~GlfwWindow() override;
  GlfwWindow(const GlfwWindow&) = delete;
  GlfwWindow& operator=(const GlfwWindow&) = delete;

  void set_inner_size(int width, int height) override;
  void set_level(Level level) override;
  void restore() override;
  void focus() override;
  void set_title(const std::string& title) override;

  const Fonts& fonts() const { return fonts_; }
  // Hooks of the drawing layer backed by this window: clipboard, link opener, textures.
  ViewHooks hooks();

  // Runs frames until the window closes; each frame waits at most the repaint interval.
  void run(AgentApp& app, View& view);
  // Draws and shows one frame without waiting for input.
  void render_frame(AgentApp& app, View& view, bool close_requested = false);
  // Draws one frame and returns its pixels.
  Pixels capture(AgentApp& app, View& view);
  // Lets the window system process pending events (size changes) without drawing.
  void pump();
  // Waits (at most about two seconds) until the window has the size last asked for.
  void settle();
  // The back buffer of the frame just drawn.
  Pixels read_pixels() const;
  GLFWwindow* handle() const { return window_; }

 private:
  GlfwWindow() = default;
  void apply_level();
  // Applies a level set while the window was minimised, once it is back.
  void apply_pending_level();
  static void on_iconify(GLFWwindow* handle, int iconified);
  void draw(AgentApp& app, View& view, bool close_requested);
  // Whether another client destroyed the window (seen on a connection of our own, since the
  // toolkit drops that event).
  bool destroyed_from_outside();

  GLFWwindow* window_ = nullptr;
  // Our own X connection that watches the window's structure events; none without X.
  void* watch_ = nullptr;
  unsigned long x_window_ = 0;
  Size requested_ = kIdleSize;
  Level level_ = Level::Normal;
  bool level_pending_ = false;  // set while minimised, not applied yet
  Fonts fonts_;
  bool imgui_ready_ = false;
};

// Window mode's toolkit part: opens the window, builds the window state from `ports` and
// runs it until the window closes. Fails only when the window cannot be opened.
vl_protocol::Result<void> run_window(Ports ports, std::string machine_id,
                                     vl_protocol::messages::Branding branding);

// Writes 8-bit RGBA pixels as a PNG file.
vl_protocol::Result<void> save_png(const std::filesystem::path& path, const Pixels& pixels);

}  // namespace vl_agent::ui
