// The branding cache (branding.json, the last look the hub sent) and the decoder that
// turns its logo into pixels for the window.
// Written from the engine task; read at the front ends' start-up. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vl_agent/state/paths.hpp"
#include "vl_protocol/messages/branding.hpp"

namespace vl_agent::branding {

// The window shows the logo at most this wide and high; larger logos are scaled down.
inline constexpr std::uint32_t kMaxLogoSide = 512;
// No logo needs more pixels a side than this; a header claiming more is refused
// before any pixel memory is allocated.
inline constexpr std::uint32_t kMaxDecodedSide = 4096;
inline constexpr std::size_t kMaxDecodedBytes = std::size_t{kMaxDecodedSide} * kMaxDecodedSide * 4;

struct Logo {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // 4 bytes a pixel, rows from the top
};

// The first of branding.json in the data directory, beside the executable and one
// directory up that reads and parses; else the built-in branding.
vl_protocol::messages::Branding load_cache(const runtime::Environment& env = runtime::Environment::process());

// Replaces branding.json in the data directory with the compact form; failures are ignored.
void save_cache(const vl_protocol::messages::Branding& branding,
                const runtime::Environment& env = runtime::Environment::process());

// The branding's logo as pixels, or nothing without a logo, with invalid base64 or with an
// image that does not decode.
std::optional<Logo> logo_rgba(const vl_protocol::messages::Branding& branding);

// A PNG image as 8-bit RGBA, scaled down to fit 512 x 512 with its aspect ratio kept;
// nothing when it does not decode or is wider or higher than kMaxDecodedSide.
std::optional<Logo> decode_logo_png(std::span<const std::uint8_t> png);

// Area-averaging reduction of an RGBA image to `width` x `height` (each no larger than the
// source's); colours are weighted by alpha so transparent pixels do not darken edges.
Logo shrink(const Logo& source, std::uint32_t width, std::uint32_t height);

}  // namespace vl_agent::branding
