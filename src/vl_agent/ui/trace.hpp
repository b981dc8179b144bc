// Test-only widget trace: when VL_UI_TRACE names a file, every frame appends the label and
// the rectangle (window coordinates, points) of each widget drawn, so end-to-end tests can
// find what to click. Off, it costs one branch per widget. Main thread only.
#pragma once

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vl_agent::ui {

inline constexpr const char* kTraceEnv = "VL_UI_TRACE";

struct TracedItem {
  std::string label;
  float x = 0, y = 0, w = 0, h = 0;
  bool enabled = true;
};

class Trace {
 public:
  // From the environment: on when VL_UI_TRACE is set and not empty.
  static Trace from_env();
  // In memory only, for tests that drive the view directly.
  static Trace in_memory();
  Trace() = default;

  bool on() const { return on_; }
  void begin_frame();
  // Records the item the toolkit drew last under `label`.
  void item(std::string_view label, bool enabled = true);
  void end_frame();
  // The items of the frame last ended.
  const std::vector<TracedItem>& last_frame() const { return last_; }
  const TracedItem* find(std::string_view label) const;

 private:
  bool on_ = false;
  std::optional<std::ofstream> file_;
  std::uint64_t frame_ = 0;
  std::vector<TracedItem> current_;
  std::vector<TracedItem> last_;
};

}  // namespace vl_agent::ui
