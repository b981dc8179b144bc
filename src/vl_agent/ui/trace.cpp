/*
 * Gathers the rectangles ImGui reports for drawn items in current_ and copies them at end_frame()
 * to last_, where find() looks, so a lookup sees a finished frame, not one half drawn.
 */
#include "vl_agent/ui/trace.hpp"

#include <imgui.h>

#include <cstdlib>

namespace vl_agent::ui {

Trace Trace::from_env() {
  Trace t;
  const char* path = std::getenv(kTraceEnv);
  if (path == nullptr || *path == '\0') return t;
  t.on_ = true;
  t.file_.emplace(path, std::ios::out | std::ios::app);
  return t;
}

Trace Trace::in_memory() {
  Trace t;
  t.on_ = true;
  return t;
}

void Trace::begin_frame() {
  if (!on_) return;
  current_.clear();
}

void Trace::item(std::string_view label, bool enabled) {
  if (!on_) return;
  const ImVec2 min = ImGui::GetItemRectMin();
  const ImVec2 max = ImGui::GetItemRectMax();
  current_.push_back(TracedItem{std::string(label), min.x, min.y, max.x - min.x, max.y - min.y, enabled});
}

void Trace::end_frame() {
  if (!on_) return;
  ++frame_;
  last_ = current_;
  // In-memory traces have no file, and a stream in a failed state is skipped; last_ is set by now
  // either way.
  if (!file_ || !*file_) return;
  // One line a widget; tabs separate the fields because labels hold blanks.
  *file_ << "frame\t" << frame_ << '\n';
  for (const auto& i : last_) {
    // Cleaned in a copy, so find() still matches the label as it was recorded.
    std::string label = i.label;
    for (char& c : label) {
      if (c == '\t' || c == '\n') c = ' ';
    }
    *file_ << label << '\t' << i.x << '\t' << i.y << '\t' << i.w << '\t' << i.h << '\t'
           << (i.enabled ? "on" : "off") << '\n';
  }
  *file_ << "end\n";
  file_->flush();
}

const TracedItem* Trace::find(std::string_view label) const {
  for (const auto& i : last_) {
    if (i.label == label) return &i;
  }
  return nullptr;
}

}  // namespace vl_agent::ui
