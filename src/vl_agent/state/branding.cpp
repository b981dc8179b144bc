/*
 * Loads and stores the branding as JSON and turns its logo from base64 PNG into RGBA pixels small
 * enough for the window. Decoding goes in stages: libpng's simplified API reads the header, the
 * size is checked, rows_arrive walks the image data with the low-level API, and only then is the
 * full pixel buffer allocated and filled. A logo above kMaxLogoSide on either side finally goes
 * through shrink. No state is kept between calls.
 */
#include "vl_agent/state/branding.hpp"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>

#include "vl_agent/state/bundle_trust.hpp"
#include "vl_agent/state/store_file.hpp"
#include "vl_protocol/b64.hpp"

namespace vl_agent::branding {

using vl_protocol::messages::Branding;

namespace {

constexpr const char* kFileName = "branding.json";

struct Source {
  std::span<const std::uint8_t> data;
  std::size_t at = 0;
};

// `at` never passes the end of the data, so the subtraction cannot wrap. Asking for more ends in
// png_error, which leaves through jump_out and never reaches the memcpy.
void read_source(png_structp png, png_bytep out, png_size_t n) {
  auto* source = static_cast<Source*>(png_get_io_ptr(png));
  if (n > source->data.size() - source->at) png_error(png, "truncated");
  std::memcpy(out, source->data.data() + source->at, n);
  source->at += n;
}

// libpng requires that its error handler does not return, so this jumps to the setjmp in
// rows_arrive, whose buffer was registered as the error pointer.
[[noreturn]] void jump_out(png_structp png, png_const_charp) {
  std::longjmp(*static_cast<std::jmp_buf*>(png_get_error_ptr(png)), 1);
}

void ignore_warning(png_structp, png_const_charp) {}

// Whether the image data holds every row: read one row at a time into a
// single row buffer, so that a header claiming a large image costs nothing
// the size of the image until its rows have actually arrived.
bool rows_arrive(std::span<const std::uint8_t> data) {
  std::jmp_buf jump;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &jump, jump_out, ignore_warning);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  Source source{data};
  // Volatile: it is set after setjmp and freed after a jump back.
  png_bytep volatile row = nullptr;
  if (info == nullptr || setjmp(jump) != 0) {
    png_free(png, row);
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, &source, read_source);
  png_read_info(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  // 7 passes for an interlaced image, otherwise 1; must be requested before png_read_update_info
  // settles the row layout.
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  row = static_cast<png_bytep>(png_malloc(png, png_get_rowbytes(png, info)));
  for (int pass = 0; pass < passes; ++pass)
    for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, row, nullptr);
  png_free(png, row);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

}  // namespace

Branding load_cache(const runtime::Environment& env) {
  // The hub's latest look wins over the one shipped with the program.
  std::vector<std::filesystem::path> candidates{paths::data_dir(env) / kFileName};
  // Reached when the data directory's file is missing or does not parse; refused bundle files are
  // already left out.
  for (auto& p : paths::trusted_bundle_files(kFileName, env)) candidates.push_back(std::move(p));
  for (const auto& candidate : candidates) {
    auto text = store_file::read(candidate);
    if (!text) continue;
    auto parsed = Branding::from_json(*text);
    if (parsed) return std::move(parsed).value();
  }
  return Branding::default_branding();
}

void save_cache(const Branding& branding, const runtime::Environment& env) {
  (void)store_file::write_atomic(paths::data_dir(env) / kFileName, branding.to_json(),
                                 store_file::Secrecy::Public);
}

std::optional<Logo> logo_rgba(const Branding& branding) {
  if (!branding.logo_png) return std::nullopt;
  auto png = vl_protocol::b64::decode(*branding.logo_png);
  if (!png) return std::nullopt;
  return decode_logo_png(*png);
}

std::optional<Logo> decode_logo_png(std::span<const std::uint8_t> png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, png.data(), png.size()) == 0) return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  if (image.width == 0 || image.height == 0 || image.width > kMaxDecodedSide ||
      image.height > kMaxDecodedSide) {
    png_image_free(&image);
    return std::nullopt;
  }
  // The buffer below can reach 4096 x 4096 x 4 bytes, 64 MiB, so truncated data is turned away
  // first.
  if (!rows_arrive(png)) {
    png_image_free(&image);
    return std::nullopt;
  }
  const std::size_t size = std::size_t{image.width} * image.height * 4;
  Logo logo{image.width, image.height, std::vector<std::uint8_t>(size)};
  // Stride 0 means tightly packed rows, the layout shrink expects. This call also releases
  // libpng's image state, so success needs no png_image_free.
  if (png_image_finish_read(&image, nullptr, logo.rgba.data(), 0, nullptr) == 0) {
    png_image_free(&image);
    return std::nullopt;
  }
  if (logo.width <= kMaxLogoSide && logo.height <= kMaxLogoSide) return logo;
  // The tighter side decides: 2048 x 1024 gives min(0.25, 0.5), so 512 x 256. The lower clamp
  // matters for thin images: 4096 x 1 scales its height to 0.125, which rounds to 0 and becomes 1.
  const double ratio = std::min(double{kMaxLogoSide} / logo.width, double{kMaxLogoSide} / logo.height);
  auto side = [&](std::uint32_t v) {
    return std::clamp<std::uint32_t>(static_cast<std::uint32_t>(std::lround(v * ratio)), 1, kMaxLogoSide);
  };
  return shrink(logo, side(logo.width), side(logo.height));
}

Logo shrink(const Logo& source, std::uint32_t width, std::uint32_t height) {
  Logo out{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  // Source rows or columns [begin, end) that fall on destination index i of n.
  auto span_of = [](std::uint32_t i, std::uint32_t n, std::uint32_t total) {
    // Neighbouring spans share a border, so a reduction neither skips nor repeats a source row: 5
    // rows onto 2 give [0, 2) and [2, 5). The minimum length of one keeps `count` above zero.
    const auto begin = static_cast<std::uint32_t>(std::uint64_t{i} * total / n);
    auto end = static_cast<std::uint32_t>(std::uint64_t{i + 1} * total / n);
    return std::pair{begin, std::max(end, begin + 1)};
  };
  for (std::uint32_t y = 0; y < height; ++y) {
    const auto [y0, y1] = span_of(y, height, source.height);
    for (std::uint32_t x = 0; x < width; ++x) {
      const auto [x0, x1] = span_of(x, width, source.width);
      std::uint64_t r = 0, g = 0, b = 0, a = 0, count = 0;
      for (std::uint32_t sy = y0; sy < y1; ++sy) {
        const std::uint8_t* row = source.rgba.data() + std::size_t{sy} * source.width * 4;
        for (std::uint32_t sx = x0; sx < x1; ++sx) {
          const std::uint8_t* p = row + std::size_t{sx} * 4;
          r += std::uint64_t{p[0]} * p[3];
          g += std::uint64_t{p[1]} * p[3];
          b += std::uint64_t{p[2]} * p[3];
          a += p[3];
          ++count;
        }
      }
      std::uint8_t* d = out.rgba.data() + (std::size_t{y} * width + x) * 4;
      // Opaque red 255 beside a fully transparent pixel gives r = 65025 and a = 255: red stays 255
      // while alpha becomes (255 + 1) / 2 = 128. With a = 0 the colour keeps the buffer's zeros
      // and no division takes place.
      if (a > 0) {
        d[0] = static_cast<std::uint8_t>((r + a / 2) / a);
        d[1] = static_cast<std::uint8_t>((g + a / 2) / a);
        d[2] = static_cast<std::uint8_t>((b + a / 2) / a);
      }
      d[3] = static_cast<std::uint8_t>((a + count / 2) / count);
    }
  }
  return out;
}

}  // namespace vl_agent::branding
