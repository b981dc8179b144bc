/*
 * Fills the font atlas with one entry per text role, all sharing a single glyph table. The four
 * typeface files are checked first: with all present, each role gets its own face and size,
 * otherwise every role points at the toolkit's built-in font.
 */
#include "vl_agent/ui/fonts.hpp"

#include <imgui.h>

#include <system_error>

namespace vl_agent::ui {

const unsigned short* glyph_ranges() {
  // Static because the atlas keeps this pointer and reads the table later, when it builds the
  // glyphs; a local array would be gone by then.
  static const ImWchar ranges[] = {
      0x0020, 0x00FF,  // Basic Latin, Latin-1
      0x0100, 0x017F,  // Latin Extended-A (names)
      0x2000, 0x206F,  // general punctuation: dashes, quotes, ellipsis
      0x2190, 0x21FF,  // arrows: "Admin → Server address"
      0x2022, 0x2022,  // bullet, masks password characters
      0xFFFD, 0xFFFD,  // replacement character, drawn for every glyph the font lacks
      0,
  };
  return ranges;
}

namespace {

ImFont* add(ImGuiIO& io, const std::filesystem::path& file, float size) {
  ImFontConfig config;
  config.OversampleH = 2;
  config.OversampleV = 1;
  return io.Fonts->AddFontFromFileTTF(file.c_str(), size, &config, glyph_ranges());
}

}  // namespace

Fonts load_fonts(ImGuiIO& io, const std::filesystem::path& dir) {
  Fonts f;
  const auto sans = dir / "DejaVuSans.ttf";
  const auto bold = dir / "DejaVuSans-Bold.ttf";
  const auto mono = dir / "DejaVuSansMono.ttf";
  const auto mono_bold = dir / "DejaVuSansMono-Bold.ttf";
  std::error_code ec;
  // One missing file sends the whole set to the fallback. The error_code overload makes a failed
  // lookup count as missing instead of throwing.
  const bool present = std::filesystem::exists(sans, ec) && std::filesystem::exists(bold, ec) &&
                       std::filesystem::exists(mono, ec) && std::filesystem::exists(mono_bold, ec);
  if (!present) {
    ImFont* fallback = io.Fonts->AddFontDefault();
    // Every field is set, so callers can use any role without a null check; the sizes are then all
    // the same.
    f.body = f.small = f.strong = f.mono = f.body16 = f.strong16 = f.strong22 = f.mono_strong18 =
        f.mono_strong44 = fallback;
    return f;
  }
  f.dejavu = true;
  f.body = add(io, sans, kBodySize);
  f.small = add(io, sans, kSmallSize);
  f.strong = add(io, bold, kBodySize);
  f.mono = add(io, mono, kBodySize);
  f.body16 = add(io, sans, 16.0F);
  f.strong16 = add(io, bold, 16.0F);
  f.strong22 = add(io, bold, 22.0F);
  f.mono_strong18 = add(io, mono_bold, 18.0F);
  f.mono_strong44 = add(io, mono_bold, 44.0F);
  io.FontDefault = f.body;
  return f;
}

}  // namespace vl_agent::ui
