// The technician's picture of the remote screen: ScreenInfo starts a picture of its size,
// every ScreenFrame tile is decoded from JPEG into its place, as a console would draw it.
// Shared by the end-to-end tests and the demo program. One thread per canvas.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "vl_protocol/messages/session.hpp"
#include "vl_protocol/result.hpp"

namespace vl_test {

class FrameCanvas {
 public:
  // A new black picture; tiles drawn before were for another picture and are gone.
  void reset(std::uint32_t width, std::uint32_t height);

  // Draws one tile; an error when its JPEG does not decode, decodes to another size than the
  // tile's, or the tile does not lie inside the picture (nothing is drawn then).
  vl_protocol::Result<void> draw(const vl_protocol::messages::Tile& tile);

  // ScreenInfo resets, ScreenFrame draws every tile (the first error is returned, the other
  // tiles are still drawn); any other message changes nothing.
  vl_protocol::Result<void> apply(const vl_protocol::messages::SessionMsg& msg);

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  // RGB, rows top to bottom, width times 3 bytes each.
  const std::vector<std::uint8_t>& rgb() const { return rgb_; }
  // 0xRRGGBB of one pixel; the point must lie inside the picture.
  std::uint32_t rgb_at(std::uint32_t x, std::uint32_t y) const;

  vl_protocol::Result<void> write_png(const std::filesystem::path& path) const;

 private:
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::vector<std::uint8_t> rgb_;
};

// The mean of the absolute channel differences of two RGB pictures of equal size, over the
// square blocks of `block` pixels: averaging first keeps the comparison about the picture,
// not about JPEG's ringing at sharp edges. The largest block difference is returned; an
// unequal size gives 255.
int largest_block_difference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b,
                             std::uint32_t width, std::uint32_t height, std::uint32_t block = 16);

}  // namespace vl_test
