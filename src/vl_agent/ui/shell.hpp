// What the window state asks of the native window: size, level, restore, focus and title.
// The GLFW window implements it; tests record the calls. Main thread only.
#pragma once

#include <string>

namespace vl_agent::ui {

enum class Level : unsigned char { Normal, AlwaysOnTop };

class WindowShell {
 public:
  virtual ~WindowShell() = default;
  // Inner size in logical points.
  virtual void set_inner_size(int width, int height) = 0;
  virtual void set_level(Level level) = 0;
  // Un-minimise; the only minimise command the window sends.
  virtual void restore() = 0;
  virtual void focus() = 0;
  virtual void set_title(const std::string& title) = 0;
};

}  // namespace vl_agent::ui
