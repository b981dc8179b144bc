/*
 * Decodes JPEG tiles into one packed RGB buffer, writes that buffer out as PNG and compares two
 * such buffers block by block. A screen-info message sizes the buffer through reset(), and the
 * tiles of later frame messages go to draw(). Both dimensions start at zero, so a tile that comes
 * before any reset is refused. Pixel (x, y) starts at byte (y * width + x) * 3, with no padding
 * between rows.
 */
#include "support/frame_canvas.hpp"

#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace vl_test {

namespace msg = vl_protocol::messages;
using vl_protocol::err;

void FrameCanvas::reset(std::uint32_t width, std::uint32_t height) {
  width_ = width;
  height_ = height;
  // Widening to size_t first keeps the product from wrapping in 32 bits. assign() also overwrites
  // the old pixels when the size stays the same.
  rgb_.assign(std::size_t{width} * height * 3, 0);
}

vl_protocol::Result<void> FrameCanvas::draw(const msg::Tile& tile) {
  const std::string where = "tile at (" + std::to_string(tile.x) + "," + std::to_string(tile.y) + ")";
  // Subtracting instead of adding keeps huge values from wrapping, and the x and y tests must come
  // first so that the differences cannot go below zero. With width 100, x 90 and w 20, 20 > 10
  // refuses the tile.
  if (tile.w == 0 || tile.h == 0 || tile.x >= width_ || tile.y >= height_ || tile.w > width_ - tile.x ||
      tile.h > height_ - tile.y)
    return err(where + " lies outside the picture");
  const std::unique_ptr<void, int (*)(tjhandle)> h(tjInitDecompress(), tjDestroy);
  if (!h) return err("no JPEG decoder");
  int w = 0;
  int ht = 0;
  int subsampling = 0;
  int colourspace = 0;
  if (tjDecompressHeader3(h.get(), tile.jpeg.data(), static_cast<unsigned long>(tile.jpeg.size()), &w, &ht,
                          &subsampling, &colourspace) != 0)
    return err(where + " is no JPEG: " + tjGetErrorStr2(h.get()));
  // Must come before the decoding: the decoder writes w by ht pixels from the tile's corner, so a
  // larger JPEG would spill over its neighbours or past the buffer.
  if (w != static_cast<int>(tile.w) || ht != static_cast<int>(tile.h))
    return err(where + " decodes to " + std::to_string(w) + "x" + std::to_string(ht) + ", not " +
               std::to_string(tile.w) + "x" + std::to_string(tile.h));
  // Straight into the canvas: the pitch skips the rest of each canvas row.
  std::uint8_t* dst = rgb_.data() + (std::size_t{tile.y} * width_ + tile.x) * 3;
  if (tjDecompress2(h.get(), tile.jpeg.data(), static_cast<unsigned long>(tile.jpeg.size()), dst, w,
                    static_cast<int>(width_ * 3), ht, TJPF_RGB, 0) != 0)
    return err(where + " fails to decode: " + tjGetErrorStr2(h.get()));
  return {};
}

vl_protocol::Result<void> FrameCanvas::apply(const msg::SessionMsg& m) {
  if (const auto* info = m.get_if<msg::ScreenInfo>()) {
    reset(info->width, info->height);
    return {};
  }
  vl_protocol::Result<void> first;
  if (const auto* frame = m.get_if<msg::ScreenFrame>())
    for (const auto& tile : frame->tiles) {
      auto drawn = draw(tile);
      // `first` counts as success until an error is moved in, and later errors are then dropped.
      // If tiles 2 and 4 of 5 fail, the error of tile 2 is returned.
      if (!drawn && first) first = std::move(drawn);
    }
  return first;
}

// No bounds check: x equal to the width reads the next row's first pixel. Bytes 12, 34, 56 in hex
// give 0x123456.
std::uint32_t FrameCanvas::rgb_at(std::uint32_t x, std::uint32_t y) const {
  const std::uint8_t* p = rgb_.data() + (std::size_t{y} * width_ + x) * 3;
  return (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
}

vl_protocol::Result<void> FrameCanvas::write_png(const std::filesystem::path& path) const {
  if (width_ == 0 || height_ == 0) return err("the picture is empty");
  // Opened before setjmp, so a longjmp skips no destructor and the error return still closes the
  // file.
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "wb"), std::fclose);
  if (!file) return err("cannot write " + path.string());
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png == nullptr ? nullptr : png_create_info_struct(png);
  // Covers both failures, since info is also null when png is; the destroy call accepts a null
  // png.
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return err("no PNG encoder");
  }
  // libpng reports its errors by longjmp; nothing with a destructor lives between here and
  // the end of the writing.
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_write_struct(&png, &info);
    return err("cannot encode " + path.string());
  }
  png_init_io(png, file.get());
  png_set_IHDR(png, info, width_, height_, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (std::uint32_t y = 0; y < height_; ++y)
    png_write_row(png, const_cast<png_bytep>(rgb_.data() + std::size_t{y} * width_ * 3));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return {};
}

// Sums each channel over a block and divides the difference of the two sums by the pixel count, so
// opposite deviations within a block cancel out. The division drops the fraction: a difference of
// 700 over 256 pixels counts as 2.
int largest_block_difference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b,
                             std::uint32_t width, std::uint32_t height, std::uint32_t block) {
  const std::size_t size = std::size_t{width} * height * 3;
  // 255 is the largest difference a channel can have. A block of 0 would never advance the loops.
  if (a.size() != size || b.size() != size || block == 0) return 255;
  int largest = 0;
  for (std::uint32_t by = 0; by < height; by += block)
    for (std::uint32_t bx = 0; bx < width; bx += block) {
      // Blocks at the right and bottom edges are cut to fit: width 40 with block 16 gives widths
      // 16, 16 and 8.
      const std::uint32_t bw = std::min(block, width - bx);
      const std::uint32_t bh = std::min(block, height - by);
      for (int c = 0; c < 3; ++c) {
        long sa = 0;
        long sb = 0;
        for (std::uint32_t y = by; y < by + bh; ++y)
          for (std::uint32_t x = bx; x < bx + bw; ++x) {
            const std::size_t i = (std::size_t{y} * width + x) * 3 + static_cast<std::size_t>(c);
            sa += a[i];
            sb += b[i];
          }
        const long n = static_cast<long>(bw) * bh;
        largest = std::max(largest, static_cast<int>(std::labs(sa - sb) / n));
      }
    }
  return largest;
}

}  // namespace vl_test
