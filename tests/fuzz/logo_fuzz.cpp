// Logo images from the hub: decoded within bounds or refused.
#include "fuzz.hpp"
#include "vl_agent/state/branding.hpp"

// Treats a refused image as a normal outcome and checks the dimensions and pixel buffer of each
// accepted one.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace branding = vl_agent::branding;
  auto logo = branding::decode_logo_png({data, size});
  if (!logo) return 0;
  vl_fuzz::require(logo->width >= 1 && logo->width <= branding::kMaxLogoSide && logo->height >= 1 &&
                       logo->height <= branding::kMaxLogoSide,
                   "a logo fits the window's box");
  // Multiplied as size_t; a 2 by 3 logo needs 24 bytes.
  vl_fuzz::require(logo->rgba.size() == std::size_t{logo->width} * logo->height * 4, "four bytes a pixel");
  return 0;
}
