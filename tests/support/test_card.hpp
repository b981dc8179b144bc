// A recognisable picture for a screen under test or demonstration (colour bars, grey ramp,
// a grid and the word HALVENMOOR in block letters), and ways to put pictures on an X
// server's root window. One thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vl_protocol/result.hpp"

namespace vl_test {

// RGB, rows top to bottom, width times 3 bytes each.
std::vector<std::uint8_t> test_card(std::uint32_t width, std::uint32_t height);

// Makes `rgb` (width by height, from the top-left corner) the root window's background on
// `display` and waits until the server has drawn it. A background stays when windows come
// and go.
vl_protocol::Result<void> show_on_root(const std::string& display, const std::vector<std::uint8_t>& rgb,
                                       std::uint32_t width, std::uint32_t height);

// Paints a rectangle of the root window in 0xRRGGBB over whatever is there and waits until
// the server has done it.
vl_protocol::Result<void> paint_root(const std::string& display, std::int16_t x, std::int16_t y,
                                     std::uint16_t w, std::uint16_t h, std::uint32_t rgb);

// Writes `rgb` as a JPEG of the highest quality (for a compositor's background).
vl_protocol::Result<void> write_jpeg(const std::string& path, const std::vector<std::uint8_t>& rgb,
                                     std::uint32_t width, std::uint32_t height);

}  // namespace vl_test
