// Images built into the executable (generated from assets/ at build time).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vl_agent::ui::embedded {

// The built-in logo: 64 x 64 RGBA PNG.
extern const std::uint8_t logo_png[];
extern const std::size_t logo_png_size;
// The application icon: 256 x 256 RGBA PNG.
extern const std::uint8_t icon_png[];
extern const std::size_t icon_png_size;

inline std::span<const std::uint8_t> logo() {
  return {logo_png, logo_png_size};
}
inline std::span<const std::uint8_t> icon() {
  return {icon_png, icon_png_size};
}

}  // namespace vl_agent::ui::embedded
