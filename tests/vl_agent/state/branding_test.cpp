/*
 * Checks logo decoding and the lookup of the branding file. Test images are made in memory with
 * libpng, some with a forged header, and go through decode_logo_png(), which refuses broken or
 * oversized input and shrinks large images to fit 512 x 512. The cache tests write branding files
 * into a temporary tree that stands for the data directory and the folders around the executable,
 * then check which of them load_cache() picks. The last test joins both sides by decoding a logo
 * stored as base64 in a branding.
 */
#include "vl_agent/state/branding.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include "support/fake_env.hpp"
#include "support/files.hpp"
#include "support/heap_peak.hpp"
#include "support/temp_dir.hpp"
#include "vl_protocol/b64.hpp"

namespace vl_agent::branding {
namespace {

// A PNG of the given size whose pixel (x, y) is (x, y, 7, 255) modulo 256.
std::vector<std::uint8_t> make_png(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> pixels(std::size_t{width} * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = pixels.data() + (std::size_t{y} * width + x) * 4;
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(y);
      p[2] = 7;
      p[3] = 255;
    }
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // Without a buffer, libpng only reports the size needed; the second call writes the image and
  // sets `size` to the bytes used, to which the vector is then cut.
  EXPECT_NE(png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr), 0);
  std::vector<std::uint8_t> out(size);
  EXPECT_NE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr), 0);
  out.resize(size);
  return out;
}

TEST(LogoDecoding, SmallLogoKeepsItsPixels) {
  auto logo = decode_logo_png(make_png(300, 200));
  ASSERT_TRUE(logo);
  EXPECT_EQ(logo->width, 300u);
  EXPECT_EQ(logo->height, 200u);
  ASSERT_EQ(logo->rgba.size(), 300u * 200 * 4);
  // The last pixel, at byte (199 * 300 + 299) * 4 = 239996 of 240000, exposes a wrong row length
  // or a swap of the axes. Its red value is 299 - 256 = 43.
  const std::uint8_t* p = logo->rgba.data() + (199 * 300 + 299) * 4;
  EXPECT_EQ((std::vector<int>{p[0], p[1], p[2], p[3]}), (std::vector<int>{299 % 256, 199, 7, 255}));
}

TEST(LogoDecoding, LargeLogoIsScaledToFitWithItsAspectRatio) {
  struct Case {
    std::uint32_t w, h, out_w, out_h;
  };
  // The longer side becomes 512 and the other follows: 600 x 1200 gives 600 * 512 / 1200 = 256,
  // and 513 x 512 gives 512 * 512 / 513, about 511.
  for (const auto& c : {Case{1024, 256, 512, 128}, Case{600, 1200, 256, 512}, Case{513, 512, 512, 511}}) {
    auto logo = decode_logo_png(make_png(c.w, c.h));
    ASSERT_TRUE(logo) << c.w << "x" << c.h;
    EXPECT_EQ(logo->width, c.out_w);
    EXPECT_EQ(logo->height, c.out_h);
    EXPECT_EQ(logo->rgba.size(), std::size_t{c.out_w} * c.out_h * 4);
  }
}

TEST(LogoDecoding, ShrinkAveragesAreasWeightedByAlpha) {
  // 2 x 1 to 1 x 1: opaque red beside fully transparent green.
  Logo two{2, 1, {255, 0, 0, 255, 0, 255, 0, 0}};
  auto one = shrink(two, 1, 1);
  // The colour is weighted by alpha, so the transparent green adds nothing and the red stays at
  // 255. The alpha is a plain average, 255 / 2 = 127.5, rounded up to 128.
  EXPECT_EQ(one.rgba, (std::vector<std::uint8_t>{255, 0, 0, 128}));
}

TEST(LogoDecoding, BrokenImagesGiveNothing) {
  auto png = make_png(4, 4);
  EXPECT_FALSE(decode_logo_png({}));
  EXPECT_FALSE(decode_logo_png(std::span(png).first(png.size() / 2)));
  std::vector<std::uint8_t> not_png(64, 0x42);
  EXPECT_FALSE(decode_logo_png(not_png));
}

// `png` with the header's size replaced (and its checksum fixed), the pixels left as they were.
std::vector<std::uint8_t> claiming(std::vector<std::uint8_t> png, std::uint32_t width, std::uint32_t height) {
  // Signature (8), IHDR length and type (8), then width and height, big-endian.
  auto put = [&](std::size_t at, std::uint32_t v) {
    // The highest byte goes first: 11585 is 0x2D41 and is stored as 00 00 2D 41.
    for (int i = 0; i < 4; ++i) png[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  };
  put(16, width);
  put(20, height);
  std::uint32_t crc = 0xFFFFFFFF;
  for (std::size_t i = 12; i < 29; ++i) {  // chunk type and 13 data bytes
    crc ^= png[i];
    // The CRC-32 that PNG uses, one bit at a time: the mask is all ones when the lowest bit is set
    // and zero otherwise, so the polynomial is applied only for set bits.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  put(29, ~crc);
  return png;
}

TEST(LogoDecoding, SidesBeyondAnyLogoAreRefusedBeforeDecoding) {
  EXPECT_TRUE(decode_logo_png(make_png(kMaxDecodedSide, 1)));
  EXPECT_TRUE(decode_logo_png(make_png(1, kMaxDecodedSide)));
  EXPECT_FALSE(decode_logo_png(make_png(kMaxDecodedSide + 1, 1)));
  EXPECT_FALSE(decode_logo_png(make_png(1, kMaxDecodedSide + 1)));
  // A few dozen bytes claiming 11585 x 11585 (half a gigabyte of pixels).
  const auto tiny = claiming(make_png(1, 1), 11585, 11585);
  ASSERT_LT(tiny.size(), 100u);
  png_image header{};
  header.version = PNG_IMAGE_VERSION;
  // Shows that libpng accepts the forged header and its checksum, so the refusal below is due to
  // the size and not to a damaged file.
  ASSERT_NE(png_image_begin_read_from_memory(&header, tiny.data(), tiny.size()), 0) << "header must read";
  EXPECT_EQ(header.width, 11585u);
  png_image_free(&header);
  EXPECT_FALSE(decode_logo_png(tiny));
}

// A header of the largest size followed by the data of a 1x1 image: refused
// before anything near its 64 MiB of pixels is allocated.
TEST(LogoDecoding, PixelMemoryWaitsForTheRowsToArrive) {
  const auto header_only = claiming(make_png(1, 1), kMaxDecodedSide, kMaxDecodedSide);
  ASSERT_LT(header_only.size(), 100u);
  std::optional<Logo> logo;
  // The input was built beforehand, so the peak covers the decoding alone.
  const auto peak = vl_test::heap_peak_during([&] { logo = decode_logo_png(header_only); });
  if (!peak) GTEST_SKIP() << "this build cannot count heap memory";
  EXPECT_FALSE(logo);
  EXPECT_LT(*peak, std::size_t{1} << 20);
  // An image of that height whose rows are all there still decodes.
  EXPECT_TRUE(decode_logo_png(make_png(3, kMaxDecodedSide)));
}

using vl_protocol::messages::Branding;

// Only the product name differs from the defaults, which lets a test tell which file was loaded.
Branding named(const char* product) {
  Branding b = Branding::default_branding();
  b.product_name = product;
  return b;
}

struct BrandingCache : testing::Test {
  // `root` has to stay first, since the initialisers below build their paths from it.
  vl_test::TempDir root;
  vl_test::FakeEnv env{{{"XDG_DATA_HOME", (root / "data").string()}}, root / "app" / "bin" / "vl-agent"};
  std::filesystem::path cached = root / "data" / "halvenmoor" / "branding.json";
  std::filesystem::path beside = root / "app" / "bin" / "branding.json";
  std::filesystem::path parent = root / "app" / "branding.json";
};

TEST_F(BrandingCache, SavesTheCompactFormWithEverySevenKeys) {
  Branding b = named("Help Desk");
  b.company_name = "Acme";
  b.support_url = "https://acme.example/help";
  save_cache(b, env.get());
  EXPECT_EQ(
      vl_test::read_file(cached),
      R"({"productName":"Help Desk","companyName":"Acme","primaryColor":"#1E3A8A","accentColor":"#0EA5A4",)"
      R"("logoPng":null,"supportText":null,"supportUrl":"https://acme.example/help"})");
  EXPECT_EQ(load_cache(env.get()), b);
}

TEST_F(BrandingCache, DataDirectoryFirstThenBesideTheExecutableThenOneUp) {
  // Files are added from the lowest rank upwards and the earlier ones stay, so each step shows
  // that the new file wins over those already there.
  EXPECT_EQ(load_cache(env.get()), Branding::default_branding());
  vl_test::write_file(parent, named("parent").to_json());
  EXPECT_EQ(load_cache(env.get()).product_name, "parent");
  vl_test::write_file(beside, named("beside").to_json() + " \n");
  EXPECT_EQ(load_cache(env.get()).product_name, "beside");
  // A broken file of higher rank is passed over and the next place is used, not the defaults.
  vl_test::write_file(cached, "{broken");
  EXPECT_EQ(load_cache(env.get()).product_name, "beside");
  vl_test::write_file(cached, named("cached").to_json());
  EXPECT_EQ(load_cache(env.get()).product_name, "cached");
}

TEST(LogoOfBranding, DecodesStrictBase64OfAPng) {
  Branding b = Branding::default_branding();
  EXPECT_FALSE(logo_rgba(b));
  b.logo_png = "not base64!";
  EXPECT_FALSE(logo_rgba(b));
  // Valid base64 whose bytes are no PNG, so here the image decoder has to refuse.
  b.logo_png = vl_protocol::b64::encode(std::vector<std::uint8_t>{1, 2, 3});
  EXPECT_FALSE(logo_rgba(b));
  b.logo_png = vl_protocol::b64::encode(make_png(1024, 256));
  auto logo = logo_rgba(b);
  ASSERT_TRUE(logo);
  EXPECT_EQ(logo->width, 512u);
  EXPECT_EQ(logo->height, 128u);
}

}  // namespace
}  // namespace vl_agent::branding
