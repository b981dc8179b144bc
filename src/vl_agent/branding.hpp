// The branding cache (branding.json, the last look the hub sent) and the decoder that
// turns its logo into pixels for the window.
// Written from the engine task; read at the front ends' start-up. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vl_agent::branding {

// The window shows the logo at most this wide and high; larger logos are scaled down.
inline constexpr std::uint32_t kMaxLogoSide = 512;
// Decoded images above this size are refused rather than allocated.
inline constexpr std::size_t kMaxDecodedBytes = 512 * 1024 * 1024;

struct Logo {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // 4 bytes a pixel, rows from the top
};

// A PNG image as 8-bit RGBA, scaled down to fit 512 x 512 with its aspect ratio kept;
// nothing when it does not decode.
std::optional<Logo> decode_logo_png(std::span<const std::uint8_t> png);

// Area-averaging reduction of an RGBA image to `width` x `height` (each no larger than the
// source's); colours are weighted by alpha so transparent pixels do not darken edges.
Logo shrink(const Logo& source, std::uint32_t width, std::uint32_t height);

}  // namespace vl_agent::branding
