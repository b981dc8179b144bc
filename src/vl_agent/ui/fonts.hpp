// The window's fonts: DejaVu at the fixed sizes the screens use, with the glyphs their texts
// need (Latin, punctuation, arrows, U+FFFD for anything else). Main thread, once per context.
#pragma once

#include <filesystem>

struct ImFont;
struct ImGuiIO;

namespace vl_agent::ui {

// Where fonts-dejavu-core puts its files.
inline constexpr const char* kDejaVuDir = "/usr/share/fonts/truetype/dejavu";

inline constexpr float kBodySize = 13.0F;
inline constexpr float kSmallSize = 10.5F;

struct Fonts {
  ImFont* body = nullptr;
  ImFont* small = nullptr;
  ImFont* strong = nullptr;
  ImFont* mono = nullptr;
  ImFont* body16 = nullptr;
  ImFont* strong16 = nullptr;
  ImFont* strong22 = nullptr;
  ImFont* mono_strong18 = nullptr;
  ImFont* mono_strong44 = nullptr;
  bool dejavu = false;  // false: the files were missing and the toolkit's own font stands in
};

// Adds every font to the atlas; the first one added (body) becomes the default.
Fonts load_fonts(ImGuiIO& io, const std::filesystem::path& dir = kDejaVuDir);

// The glyph ranges given to every font, zero-terminated pairs.
const unsigned short* glyph_ranges();

}  // namespace vl_agent::ui
