/*
 * Computes a test picture in memory, puts pictures or plain rectangles on an X server's root
 * window, and writes pictures as JPEG files. The picture is a packed RGB buffer whose size must be
 * exactly width times height times 3; show_on_root and write_jpeg check this before reading it.
 * Both X functions open their own connection and end with a round trip, so the drawing requests
 * have been processed before the connection closes.
 */
#include "support/test_card.hpp"

#include <turbojpeg.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace vl_test {
namespace {

using vl_protocol::err;

// 5 by 7 block letters, one row a line, the leftmost column in the highest bit.
struct Glyph {
  char letter;
  // Only the low five bits count: 0x11 is 10001, which lights the two outer columns.
  std::array<std::uint8_t, 7> rows;
};
// Every letter of kWord needs an entry, because the drawing loop uses the lookup's result without
// a test.
constexpr Glyph kGlyphs[] = {
    {'H', {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}}, {'A', {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}}, {'V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04}},
    {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}}, {'N', {0x11, 0x19, 0x15, 0x13, 0x11, 0x11, 0x11}},
    {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}}, {'O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
    {'R', {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}},
};
// Ten letters; the cell count in test_card is worked out from that length and must change with it.
constexpr const char* kWord = "HALVENMOOR";

// The classic bars: white, yellow, cyan, green, magenta, red, blue.
constexpr std::uint32_t kBars[] = {0xC0C0C0, 0xC0C000, 0x00C0C0, 0x00C000, 0xC000C0, 0xC00000, 0x0000C0};

// xcb_connect returns an object even when it fails, so ok() has to be asked before screen() is
// used, and the disconnect is due in either case. screen() gives the server's first screen.
struct Connection {
  xcb_connection_t* c = nullptr;
  explicit Connection(const std::string& display) : c(xcb_connect(display.c_str(), nullptr)) {}
  ~Connection() { xcb_disconnect(c); }
  bool ok() const { return xcb_connection_has_error(c) == 0; }
  const xcb_screen_t* screen() const { return xcb_setup_roots_iterator(xcb_get_setup(c)).data; }
  // A round trip: every request before it has been carried out.
  void sync() const { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }
};

}  // namespace

// Paints in layers, later ones over earlier: bands, ring, black box, letters.
std::vector<std::uint8_t> test_card(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> rgb(std::size_t{width} * height * 3);
  auto put = [&](std::uint32_t x, std::uint32_t y, std::uint32_t colour) {
    // Clips, so the ring and the word may run over the edge of a small picture.
    if (x >= width || y >= height) return;
    std::uint8_t* p = &rgb[(std::size_t{y} * width + x) * 3];
    p[0] = static_cast<std::uint8_t>(colour >> 16);
    p[1] = static_cast<std::uint8_t>(colour >> 8);
    p[2] = static_cast<std::uint8_t>(colour);
  };
  // Bars fill the top 55 percent, the ramp reaches 67 and the rest stays dark: at height 1080 the
  // bands end at rows 594 and 723.
  const std::uint32_t bars_end = height * 55 / 100;
  const std::uint32_t ramp_end = height * 67 / 100;
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint32_t colour = 0x202020;
      if (y < bars_end) {
        // Scales x to 0 to 6. At width 1920, x = 274 still gives 0, x = 275 gives 1 and x = 1919
        // gives 6.
        colour = kBars[std::size_t{x} * 7 / width];
      } else if (y < ramp_end) {
        // Dividing by width - 1 brings the last column to 255; the max avoids a division by zero
        // at width 1.
        const std::uint32_t grey = x * 255 / std::max(width - 1, 1u);
        // Copies the grey into all three channels: 128 becomes 0x808080.
        colour = grey * 0x010101;
      }
      put(x, y, colour);
    }
  // A ring about the middle, as on a broadcast card.
  const long cx = width / 2;
  const long cy = height / 2;
  const long r = std::min(width, height) * 2 / 5;
  // Signed coordinates, because the square around the ring can begin left of or above the picture.
  for (long y = cy - r - 4; y <= cy + r + 4; ++y)
    for (long x = cx - r - 4; x <= cx + r + 4; ++x) {
      const long d = (x - cx) * (x - cx) + (y - cy) * (y - cy);
      // Compares squared distances, which needs no root; the ring reaches 3 pixels to either side
      // of r.
      if (d >= (r - 3) * (r - 3) && d <= (r + 3) * (r + 3) && x >= 0 && y >= 0)
        put(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), 0xFFFFFF);
    }
  // The word, white on black, centred in the bottom band.
  const std::uint32_t cells = 10 * 6 - 1;
  // The word is 59 cells wide: six per letter, less the gap after the last. The cell is the
  // largest that fits 80 percent of the width and 60 percent of the band's height, and at least 1.
  // For 1920 by 1080 that is min(1536 / 59, 214 / 7) = 26.
  const std::uint32_t cell = std::max(1u, std::min(width * 8 / 10 / cells, (height - ramp_end) * 6 / 10 / 7));
  // The inner min keeps the unsigned subtraction from wrapping when the word is wider than the
  // picture; top and the box below do the same.
  const std::uint32_t left = (width - std::min(width, cells * cell)) / 2;
  const std::uint32_t top = ramp_end + (height - ramp_end - std::min(height - ramp_end, 7 * cell)) / 2;
  // The black box leaves a margin of one cell on each side of the word.
  for (std::uint32_t y = top - std::min(top, cell); y < std::min(height, top + 8 * cell); ++y)
    for (std::uint32_t x = left - std::min(left, cell); x < std::min(width, left + (cells + 1) * cell); ++x)
      put(x, y, 0x000000);
  for (std::size_t i = 0; kWord[i] != '\0'; ++i) {
    const Glyph* g = std::find_if(std::begin(kGlyphs), std::end(kGlyphs),
                                  [&](const Glyph& candidate) { return candidate.letter == kWord[i]; });
    for (std::uint32_t row = 0; row < 7; ++row)
      for (std::uint32_t col = 0; col < 5; ++col) {
        // Column 0 is bit 4, column 4 is bit 0.
        if (((g->rows[row] >> (4 - col)) & 1) == 0) continue;
        const std::uint32_t x0 = left + (static_cast<std::uint32_t>(i) * 6 + col) * cell;
        for (std::uint32_t y = 0; y < cell; ++y)
          for (std::uint32_t x = 0; x < cell; ++x) put(x0 + x, top + row * cell + y, 0xFFFFFF);
      }
  }
  return rgb;
}

// Draws into a pixmap first and then makes that the root's background. A picture smaller than the
// root is repeated as tiles, as X does with background pixmaps.
vl_protocol::Result<void> show_on_root(const std::string& display, const std::vector<std::uint8_t>& rgb,
                                       std::uint32_t width, std::uint32_t height) {
  // The limit is that of the signed 16-bit y position passed to xcb_put_image.
  if (rgb.size() != std::size_t{width} * height * 3 || width == 0 || height == 0 || width > 32767 ||
      height > 32767)
    return err("the picture's size does not match its pixels");
  Connection x(display);
  if (!x.ok()) return err("cannot connect to " + display);
  const xcb_setup_t* setup = xcb_get_setup(x.c);
  const xcb_screen_t* screen = x.screen();
  // Written for the one pixel layout every X server here uses: 24-bit colour in 32-bit
  // little-endian words.
  bool word_pixels = false;
  // Depth alone does not tell how pixels are stored, so the server's format list is searched for
  // 32 bits per pixel at depth 24.
  for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem != 0; xcb_format_next(&f))
    word_pixels = word_pixels || (f.data->depth == 24 && f.data->bits_per_pixel == 32);
  if (screen->root_depth != 24 || !word_pixels || setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST)
    return err("the root window is not 24-bit colour in 32-bit pixels");

  const auto w = static_cast<std::uint16_t>(width);
  const auto h = static_cast<std::uint16_t>(height);
  const xcb_pixmap_t pixmap = xcb_generate_id(x.c);
  xcb_create_pixmap(x.c, 24, pixmap, screen->root, w, h);
  const xcb_gcontext_t gc = xcb_generate_id(x.c);
  xcb_create_gc(x.c, gc, pixmap, 0, nullptr);
  // Strips that fit one request (the length is counted in 4-byte units).
  const std::size_t request_bytes = std::size_t{xcb_get_maximum_request_length(x.c)} * 4;
  // Sets 64 bytes aside for the request's header. With 262140 bytes per request and width 1920
  // this gives 262076 / 7680 = 34 rows. The lower bound of 1 keeps the loop below moving.
  const std::uint32_t rows = static_cast<std::uint32_t>(
      std::clamp<std::size_t>((request_bytes - 64) / (std::size_t{width} * 4), 1, height));
  std::vector<std::uint8_t> strip;
  for (std::uint32_t y = 0; y < height; y += rows) {
    const std::uint32_t n = std::min(rows, height - y);
    strip.assign(std::size_t{width} * n * 4, 0);
    for (std::size_t i = 0; i < std::size_t{width} * n; ++i) {
      const std::uint8_t* p = &rgb[(std::size_t{y} * width) * 3 + i * 3];
      // Little-endian 0xRRGGBB has blue first; the fourth byte keeps the zero from assign.
      strip[i * 4] = p[2];
      strip[i * 4 + 1] = p[1];
      strip[i * 4 + 2] = p[0];
    }
    xcb_put_image(x.c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, w, static_cast<std::uint16_t>(n), 0,
                  static_cast<std::int16_t>(y), 0, 24, static_cast<std::uint32_t>(strip.size()),
                  strip.data());
  }
  const std::uint32_t values[] = {pixmap};
  xcb_change_window_attributes(x.c, screen->root, XCB_CW_BACK_PIXMAP, values);
  // A new background does not repaint the window by itself; clearing does, and zero width and
  // height mean up to the far edges.
  xcb_clear_area(x.c, 0, screen->root, 0, 0, 0, 0);
  xcb_free_gc(x.c, gc);
  // The window keeps what it needs of the pixmap.
  xcb_free_pixmap(x.c, pixmap);
  x.sync();
  if (!x.ok()) return err("the X server closed the connection while drawing");
  return {};
}

// Draws on the window's contents and leaves its background alone, so clearing the area later
// brings the background back.
vl_protocol::Result<void> paint_root(const std::string& display, std::int16_t x, std::int16_t y,
                                     std::uint16_t w, std::uint16_t h, std::uint32_t rgb) {
  Connection conn(display);
  if (!conn.ok()) return err("cannot connect to " + display);
  const xcb_screen_t* screen = conn.screen();
  const xcb_gcontext_t gc = xcb_generate_id(conn.c);
  const std::uint32_t values[] = {rgb};
  xcb_create_gc(conn.c, gc, screen->root, XCB_GC_FOREGROUND, values);
  const xcb_rectangle_t rect{x, y, w, h};
  xcb_poly_fill_rectangle(conn.c, screen->root, gc, 1, &rect);
  xcb_free_gc(conn.c, gc);
  conn.sync();
  return {};
}

vl_protocol::Result<void> write_jpeg(const std::string& path, const std::vector<std::uint8_t>& rgb,
                                     std::uint32_t width, std::uint32_t height) {
  if (rgb.size() != std::size_t{width} * height * 3)
    return err("the picture's size does not match its pixels");
  const std::unique_ptr<void, int (*)(tjhandle)> h(tjInitCompress(), tjDestroy);
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  // Pitch 0 means tightly packed rows. With a null buffer the library allocates the output itself,
  // which is why it is released with tjFree. 4:4:4 keeps colour at full resolution, so edges
  // between bars stay sharp.
  if (!h || tjCompress2(h.get(), rgb.data(), static_cast<int>(width), 0, static_cast<int>(height), TJPF_RGB,
                        &jpeg, &size, TJSAMP_444, 95, 0) != 0)
    return err("cannot encode " + path);
  const std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(jpeg, tjFree);
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "wb"), std::fclose);
  if (!file || std::fwrite(jpeg, 1, size, file.get()) != size) return err("cannot write " + path);
  return {};
}

}  // namespace vl_test
