/*
 * Drives a differ that cuts frames into tiles of 64 pixels, compares them with the previous frame
 * and returns the changed ones as JPEG, row by row. diff() takes whole frames and diff_areas()
 * only packed parts of one; both update the same kept frame, so the order of calls within a test
 * decides what counts as changed. A tile whose encoding failed stays owed and comes with the next
 * pass. Special encoders fail chosen tiles or record their threads, which lets the tests compare
 * serial with parallel encoding.
 */
#include "vl_agent/session/capture_differ.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <turbojpeg.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace vl_agent::capture {
namespace {

using platform::PixelBuffer;
using platform::PixelFormat;
using vl_protocol::messages::Tile;

// A frame of 4 bytes a pixel with no gap between rows. The differ takes over the pixels it is
// given, so a test that needs a frame again hands in a copy().
struct Image {
  std::uint32_t width, height;
  PixelBuffer pixels;

  Image(std::uint32_t w, std::uint32_t h)
      : width(w), height(h), pixels(PixelBuffer::heap(std::size_t{w} * h * 4)) {}
  Image copy() const {
    Image out(width, height);
    std::memcpy(out.pixels.data(), pixels.data(), pixels.size());
    return out;
  }
  // Changes only the first of the pixel's four bytes, which is enough to make its tile differ.
  void set(std::uint32_t x, std::uint32_t y, std::uint8_t value) {
    pixels.data()[(std::size_t{y} * width + x) * 4] = value;
  }
};

// Reports a failed diff as a test failure and returns an empty list for it, so callers can look at
// the tiles without checking for an error.
std::vector<Tile> diff(TileDiffer& differ, Image image, bool force = false) {
  auto r = differ.diff(image.width, image.height, std::size_t{image.width} * 4, PixelFormat::BGRX,
                       std::move(image.pixels), force);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return r ? std::move(*r) : std::vector<Tile>{};
}

// Reads the header only. -1, -1 stands for bytes that are no readable JPEG and can equal no tile's
// size.
std::pair<int, int> jpeg_size(const vl_protocol::Bytes& jpeg) {
  tjhandle h = tjInitDecompress();
  int w = 0, ht = 0, sub = 0, cs = 0;
  const int rc = tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &w, &ht, &sub, &cs);
  tjDestroy(h);
  return rc == 0 ? std::pair{w, ht} : std::pair{-1, -1};
}

TEST(TileDifferTest, FirstFullHdFrameIs510RowMajorTilesThatDecodeToTheirSize) {
  TileDiffer differ;
  Image img(1920, 1080);
  for (std::uint32_t y = 0; y < 1080; y += 7) img.set((y * 13) % 1920, y, 200);
  const auto tiles = diff(differ, std::move(img));
  // 1920 / 64 gives 30 columns; 1080 / 64 gives 16 full rows and one of 1080 - 1024 = 56 pixels,
  // so 30 * 17 = 510 tiles. Index 31 is then column 1 of row 1, at 64, 64.
  ASSERT_EQ(tiles.size(), 510u);
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    const auto& t = tiles[i];
    ASSERT_EQ(t.x, (i % 30) * 64) << i;
    ASSERT_EQ(t.y, (i / 30) * 64) << i;
    ASSERT_EQ(t.w, 64u);
    ASSERT_EQ(t.h, i / 30 == 16 ? 56u : 64u) << i;
    ASSERT_EQ(jpeg_size(t.jpeg), (std::pair<int, int>(int(t.w), int(t.h)))) << i;
  }
}

TEST(TileDifferTest, UnchangedFrameHasNoTilesAndOnePixelChangesExactlyItsTile) {
  TileDiffer differ;
  Image base(1920, 1080);
  ASSERT_EQ(diff(differ, base.copy()).size(), 510u);
  EXPECT_TRUE(diff(differ, base.copy()).empty());
  Image changed = base.copy();
  changed.set(1000, 700, 1);
  const auto tiles = diff(differ, std::move(changed));
  ASSERT_EQ(tiles.size(), 1u);
  // 1000 / 64 = 15 and 700 / 64 = 10, both rounded down, so the tile starts at 15 * 64 = 960 and
  // 10 * 64 = 640.
  EXPECT_EQ(tiles[0].x, 960u);
  EXPECT_EQ(tiles[0].y, 640u);
  EXPECT_EQ(tiles[0].w, 64u);
  EXPECT_EQ(tiles[0].h, 64u);
}

TEST(TileDifferTest, ChangesAtTileEdgesMarkOnlyTheirTiles) {
  // 130 by 70: tiles 64, 64, 2 wide and 64, 6 high.
  struct Case {
    std::uint32_t x, y;
    std::uint32_t tx, ty, tw, th;
  };
  // Pixel 63 is the last of the first tile and 64 the first of the next; 129, 69 is the frame's
  // last pixel and lies in the corner tile of 2 by 6.
  const Case cases[] = {
      {0, 0, 0, 0, 64, 64},     {63, 63, 0, 0, 64, 64}, {64, 0, 64, 0, 64, 64},
      {129, 69, 128, 64, 2, 6}, {5, 64, 0, 64, 64, 6},
  };
  for (const auto& c : cases) {
    // A new differ for each case, so that an earlier case's change is not part of the kept frame.
    TileDiffer differ;
    Image base(130, 70);
    ASSERT_EQ(diff(differ, base.copy()).size(), 6u);
    Image changed = base.copy();
    changed.set(c.x, c.y, 9);
    const auto tiles = diff(differ, std::move(changed));
    ASSERT_EQ(tiles.size(), 1u) << c.x << "," << c.y;
    EXPECT_EQ(std::tuple(tiles[0].x, tiles[0].y, tiles[0].w, tiles[0].h), std::tuple(c.tx, c.ty, c.tw, c.th));
  }
}

TEST(TileDifferTest, ForceOrNewSizeSendsEveryTile) {
  TileDiffer differ;
  Image base(256, 128);
  // 256 by 128 is 4 columns by 2 rows; 128 by 128 below is 2 by 2.
  ASSERT_EQ(diff(differ, base.copy()).size(), 8u);
  EXPECT_EQ(diff(differ, base.copy(), true).size(), 8u);
  EXPECT_EQ(diff(differ, Image(128, 128)).size(), 4u);
  // Compares two separately made images, so it relies on new buffers starting with the same
  // content.
  EXPECT_TRUE(diff(differ, Image(128, 128)).empty());
}

TEST(TileDifferTest, ShortBufferYieldsNothingAndKeepsThePreviousFrame) {
  TileDiffer differ;
  Image base(128, 64);
  ASSERT_EQ(diff(differ, base.copy()).size(), 2u);
  // 512 bytes a row times 63 rows is one row short of the 64 asked for. The call still succeeds,
  // only without tiles.
  auto r = differ.diff(128, 64, 512, PixelFormat::BGRX, PixelBuffer::heap(512 * 63), false);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  // Had the short frame been adopted, the same content would now differ in size or bytes.
  EXPECT_TRUE(diff(differ, base.copy()).empty());
}

TEST(TileDifferTest, PreviousFrameBecomesTheSpareBuffer) {
  TileDiffer differ;
  Image first(64, 64);
  // Kept to compare addresses only: the buffer itself moves into the differ on the next line.
  const std::uint8_t* first_bytes = first.pixels.data();
  diff(differ, std::move(first));
  // The first frame replaced nothing, so no buffer is free yet.
  EXPECT_TRUE(differ.take_spare().empty());
  diff(differ, Image(64, 64));
  auto spare = differ.take_spare();
  EXPECT_EQ(spare.data(), first_bytes);
}

// The tile positions whose next encoding fails, shared by every encoder thread.
class FailingTiles {
 public:
  void insert(std::pair<std::uint32_t, std::uint32_t> at) {
    std::lock_guard lock(mutex_);
    tiles_.insert(at);
  }
  // True once for each listed position.
  bool take(std::pair<std::uint32_t, std::uint32_t> at) {
    std::lock_guard lock(mutex_);
    return tiles_.erase(at) > 0;
  }

 private:
  // Guards tiles_, as encoders on several threads may call take() at once.
  std::mutex mutex_;
  std::set<std::pair<std::uint32_t, std::uint32_t>> tiles_;
};

// Fails the first attempt at each listed tile position.
class FlakyEncoder final : public TileEncoder {
 public:
  // The list is shared, so a failure is used up by whichever encoder reaches the tile first, and
  // the next attempt goes to the real encoder.
  explicit FlakyEncoder(std::shared_ptr<FailingTiles> fail)
      : real_(make_jpeg_encoder()), fail_(std::move(fail)) {}
  bool encode(const ImageView& image, const TileRect& rect, int quality, vl_protocol::Bytes& out) override {
    if (fail_->take({rect.x, rect.y})) {
      out.assign({0xFF, 0xD8});  // partial bytes must not leak out
      return false;
    }
    return real_->encode(image, rect, quality, out);
  }

 private:
  std::unique_ptr<TileEncoder> real_;
  std::shared_ptr<FailingTiles> fail_;
};

TEST(TileDifferTest, TileThatFailedToEncodeIsLeftOutAndSentOnTheNextPass) {
  for (const bool parallel : {false, true}) {
    auto fail = std::make_shared<FailingTiles>();
    TileDiffer differ([fail] { return std::make_unique<FlakyEncoder>(fail); }, parallel ? 4 : 1);
    Image base(1920, 1080);
    ASSERT_EQ(diff(differ, base.copy()).size(), 510u);
    // Listed only after the first frame, which encodes every tile and would have used the failure
    // up.
    fail->insert({960, 640});
    Image changed = base.copy();
    // 1000, 700 lies in the tile that will fail and 10, 10 in the one at 0, 0, so one of two
    // changed tiles comes back.
    changed.set(1000, 700, 1);
    changed.set(10, 10, 1);
    auto tiles = diff(differ, changed.copy());
    ASSERT_EQ(tiles.size(), 1u);
    EXPECT_EQ(std::pair(tiles[0].x, tiles[0].y), std::pair(0u, 0u));
    // Unchanged screen, but the failed tile is still owed to the technician.
    tiles = diff(differ, changed.copy());
    ASSERT_EQ(tiles.size(), 1u);
    EXPECT_EQ(std::pair(tiles[0].x, tiles[0].y), std::pair(960u, 640u));
    EXPECT_EQ(jpeg_size(tiles[0].jpeg), (std::pair<int, int>(64, 64)));
    EXPECT_TRUE(diff(differ, changed.copy()).empty());

    // A failure inside a full frame of the parallel path: the rest keep their order.
    fail->insert({64, 0});
    tiles = diff(differ, changed.copy(), true);
    // 510 less the failed one. That was index 1, so the tile at 128, 0 moves up into its place.
    ASSERT_EQ(tiles.size(), 509u);
    EXPECT_EQ(std::pair(tiles[1].x, tiles[1].y), std::pair(128u, 0u));
    tiles = diff(differ, changed.copy());
    ASSERT_EQ(tiles.size(), 1u);
    EXPECT_EQ(std::pair(tiles[0].x, tiles[0].y), std::pair(64u, 0u));
  }
}

TEST(TileDifferTest, HandedBackTilesLendTheirBuffersAndCarryOnlyTheNextFramesBytes) {
  // Busy tiles first, so that every handed-back buffer holds more than a plain tile needs.
  Image busy(1920, 1080);
  for (std::uint32_t y = 0; y < 1080; ++y)
    for (std::uint32_t x = 0; x < 1920; ++x) busy.set(x, y, static_cast<std::uint8_t>((x * 7) ^ (y * 13)));
  Image plain(1920, 1080);
  // This differ never gets buffers back, so its tiles show what clean encoding yields, and bytes
  // left over in a reused buffer would show as a difference.
  TileDiffer fresh(make_jpeg_encoder, 1);
  const auto expected = diff(fresh, plain.copy());
  ASSERT_EQ(expected.size(), 510u);
  for (const std::size_t threads : {1u, 4u}) {
    auto fail = std::make_shared<FailingTiles>();
    TileDiffer differ([fail] { return std::make_unique<FlakyEncoder>(fail); }, threads);
    auto first = diff(differ, busy.copy());
    ASSERT_EQ(first.size(), 510u);
    // Addresses are noted before recycle() takes the tiles; meeting one again in `second` shows
    // that its buffer was reused.
    std::set<const std::uint8_t*> lent;
    for (const auto& t : first) lent.insert(t.jpeg.data());
    differ.recycle(std::move(first));

    // A failed tile in the middle must not leave a busy tile's bytes behind.
    fail->insert({128, 64});
    auto second = diff(differ, plain.copy());
    ASSERT_EQ(second.size(), 509u) << threads;
    std::vector<Tile> want = expected;
    // The tile at 128, 64 is column 2 of row 1, hence index 30 + 2.
    want.erase(want.begin() + 30 + 2);
    EXPECT_EQ(second, want) << threads;
    std::size_t reused = 0;
    for (const auto& t : second) reused += lent.count(t.jpeg.data());
    EXPECT_EQ(reused, 509u) << threads;
    differ.recycle(std::move(second));

    // Fewer tiles than were handed back; the owed tile comes along.
    Image changed = plain.copy();
    // 1900 / 64 = 29 and 1070 / 64 = 16, so this is the frame's last tile, at 1856, 1024 and 56
    // pixels high.
    changed.set(1900, 1070, 1);
    const auto third = diff(differ, std::move(changed));
    ASSERT_EQ(third.size(), 2u) << threads;
    EXPECT_EQ(third[0], expected[30 + 2]);
    EXPECT_EQ(std::tuple(third[1].x, third[1].y, third[1].w, third[1].h), std::tuple(1856u, 1024u, 64u, 56u));
    EXPECT_EQ(jpeg_size(third[1].jpeg), (std::pair<int, int>(64, 56)));
  }
}

TEST(TileDifferTest, ParallelEncodingMatchesOneThreadTileForTile) {
  Image img(640, 480);
  for (std::uint32_t y = 0; y < 480; ++y)
    for (std::uint32_t x = 0; x < 640; x += 3) img.set(x, y, static_cast<std::uint8_t>(x ^ y));
  TileDiffer one(make_jpeg_encoder, 1);
  TileDiffer many(make_jpeg_encoder, 8);
  const auto a = diff(one, img.copy());
  const auto b = diff(many, img.copy());
  // 10 columns by 8 rows, the last row 32 pixels high.
  ASSERT_EQ(a.size(), 80u);
  EXPECT_EQ(a, b);
  // The workers stay usable for the next frame.
  EXPECT_EQ(diff(many, img.copy(), true), a);
}

// The pixels of `areas` of `image`, packed one area after another.
PixelBuffer pack(const Image& image, const std::vector<TileRect>& areas) {
  std::size_t total = 0;
  for (const auto& a : areas) total += std::size_t{a.w} * a.h * 4;
  PixelBuffer out = PixelBuffer::heap(total);
  // A source row starts at (row * image width + x) * 4, while packed rows follow one another
  // without a gap, so p moves on by the area's own width.
  std::uint8_t* p = out.data();
  for (const auto& a : areas)
    for (std::uint32_t y = 0; y < a.h; ++y, p += std::size_t{a.w} * 4)
      std::memcpy(p, image.pixels.data() + (std::size_t{a.y + y} * image.width + a.x) * 4,
                  std::size_t{a.w} * 4);
  return out;
}

TEST(TileDifferTest, DamagedAreasAreComparedAndBecomePartOfThePreviousFrame) {
  TileDiffer differ(make_jpeg_encoder, 1);
  Image base(300, 200);
  // 5 columns, the last 44 wide, by 4 rows, the last 8 high.
  ASSERT_EQ(diff(differ, base.copy()).size(), 20u);
  Image changed = base.copy();
  changed.set(70, 10, 5);    // in the reported area
  changed.set(290, 150, 5);  // reported too, in the last column
  // Areas start on tile borders and may span several tiles or end at the frame's edge: 256 + 44 =
  // 300. The first covers three tiles, of which only the one at 64, 0 changed.
  const std::vector<TileRect> areas = {{0, 0, 192, 64}, {256, 128, 44, 64}};
  auto r = differ.diff_areas(areas, pack(changed, areas), PixelBuffer{}, false);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ(std::tuple((*r)[0].x, (*r)[0].y), std::tuple(64u, 0u));
  EXPECT_EQ(std::tuple((*r)[1].x, (*r)[1].y, (*r)[1].w), std::tuple(256u, 128u, 44u));
  EXPECT_EQ(jpeg_size((*r)[1].jpeg), (std::pair<int, int>(44, 64)));
  // Reported again unchanged: nothing. The previous frame now holds both changes.
  r = differ.diff_areas(areas, pack(changed, areas), PixelBuffer{}, false);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(diff(differ, changed.copy()).empty());
  // Forced: every tile, from the frame as the areas left it.
  r = differ.diff_areas({}, PixelBuffer{}, PixelBuffer{}, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, diff(differ, changed.copy(), true));
}

TEST(TileDifferTest, DamagedAreasThatDoNotFitAreRefused) {
  TileDiffer differ(make_jpeg_encoder, 1);
  Image base(300, 200);
  // No previous frame yet.
  auto r = differ.diff_areas(std::vector<TileRect>{{0, 0, 64, 64}}, PixelBuffer::heap(64 * 64 * 4),
                             PixelBuffer{}, false);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  ASSERT_EQ(diff(differ, base.copy()).size(), 20u);
  Image changed = base.copy();
  changed.set(10, 10, 1);
  // In turn: 256 + 64 runs past the width of 300, x = 10 is not on a tile border, and 192 + 64
  // runs past the height of 200.
  const std::vector<std::vector<TileRect>> bad = {{{256, 0, 64, 64}}, {{10, 0, 64, 64}}, {{0, 192, 64, 64}}};
  for (const auto& areas : bad) {
    // Twice the bytes that one area needs, so a short buffer cannot be the reason for the refusal.
    r = differ.diff_areas(areas, PixelBuffer::heap(64 * 64 * 4 * 2), PixelBuffer{}, false);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
  }
  // Too few bytes for the area: refused, and the previous frame is untouched.
  const std::vector<TileRect> area = {{0, 0, 64, 64}};
  // The area needs 64 * 64 * 4 = 16384 bytes and gets 16383.
  r = differ.diff_areas(area, PixelBuffer::heap(64 * 64 * 4 - 1), PixelBuffer{}, false);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  // Only the pixel at 10, 10 differs from the kept frame, so exactly one tile is due.
  EXPECT_EQ(diff(differ, changed.copy()).size(), 1u);
}

// Notes which threads encoded tiles.
class ThreadRecorder final : public TileEncoder {
 public:
  struct Seen {
    // Held while encoders add their thread ids. The ids are cleared and counted only between calls
    // of diff(), without the lock.
    std::mutex mutex;
    std::set<std::thread::id> threads;
  };
  explicit ThreadRecorder(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {}
  bool encode(const ImageView& image, const TileRect& rect, int quality, vl_protocol::Bytes& out) override {
    {
      std::lock_guard lock(seen_->mutex);
      seen_->threads.insert(std::this_thread::get_id());
    }
    // A few fixed bytes are enough, as these tiles are counted but never decoded.
    out.assign({0xFF, 0xD8, 0xFF, 0xD9});
    (void)image, (void)rect, (void)quality;
    return true;
  }

 private:
  std::shared_ptr<Seen> seen_;
};

// How many threads encoded the tiles of one changed band `rows` tile rows high of a 1920x1080
// frame (30 tiles a row), with `max_threads` allowed.
std::size_t threads_for_band(std::size_t max_threads, std::uint32_t rows) {
  auto seen = std::make_shared<ThreadRecorder::Seen>();
  TileDiffer differ([seen] { return std::make_unique<ThreadRecorder>(seen); }, max_threads);
  Image base(1920, 1080);
  diff(differ, base.copy());
  Image changed = base.copy();
  // One changed pixel in each tile's corner makes it dirty. With 17 rows the last y is 16 * 64 =
  // 1024, still inside the 1080.
  for (std::uint32_t y = 0; y < rows * kTileSize; y += kTileSize)
    for (std::uint32_t x = 0; x < 1920; x += kTileSize) changed.set(x, y, 9);
  // The first frame recorded its threads too; only those of the changed band are to be counted.
  seen->threads.clear();
  const auto tiles = diff(differ, std::move(changed));
  EXPECT_EQ(tiles.size(), std::size_t{rows} * 30);
  return seen->threads.size();
}

TEST(TileDifferTest, EncodingFansOutOneThreadPerSoManyDirtyTiles) {
  struct Case {
    std::size_t max_threads;
    std::uint32_t rows;
    std::size_t threads;
  };
  // Dirty tiles are rows * 30. The thread count grows with them, yet all 510 take only 4 of the 8
  // allowed; the last two cases show a lower limit winning.
  const Case cases[] = {
      {8, 1, 1},   // 30 tiles: a wake-up would cost more than it saves
      {8, 4, 1},   // 120
      {8, 5, 2},   // 150
      {8, 9, 3},   // 270
      {8, 17, 4},  // every tile
      {3, 17, 3},  // capped
      {2, 17, 2},
  };
  for (const auto& c : cases)
    EXPECT_EQ(threads_for_band(c.max_threads, c.rows), c.threads) << c.max_threads << " " << c.rows;
}

TEST(TileDifferTest, EncodingThreadsFollowTheProcessorsThisProcessMayUse) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  ASSERT_EQ(sched_getaffinity(0, sizeof(mine), &mine), 0);
  // Looks for the first processor in the mask, as processor 0 need not be one this process may
  // use.
  int cpu = 0;
  while (!CPU_ISSET(cpu, &mine)) ++cpu;
  std::size_t processors = 0, threads = 0;
  // A thread pinned to one processor, as under `taskset -c`: its workers inherit the mask.
  std::thread pinned([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    // Leaves both counts at 0 on failure, so the checks after the join report it.
    if (sched_setaffinity(0, sizeof(one), &one) != 0) return;
    processors = available_processors();
    // With a limit of 0 the processors decide: a full frame takes 4 threads under a limit of 8,
    // but must take 1 here.
    threads = threads_for_band(0, 17);
  });
  pinned.join();
  EXPECT_EQ(processors, 1u);
  EXPECT_EQ(threads, 1u);
  // The pinning touched only the other thread, so this one still counts its whole mask.
  EXPECT_EQ(available_processors(), static_cast<std::size_t>(CPU_COUNT(&mine)));
}

TEST(EncodeTileTest, EncodesFromThePitchedBufferInItsPixelFormat) {
  // A red tile in BGRX and the same red tile in RGBX decode to the same colour.
  for (const auto format : {PixelFormat::BGRX, PixelFormat::RGBX}) {
    const std::uint32_t w = 100, h = 40;
    // 32 spare bytes end each row, so the stride is 432 and not 400. Code that assumed width * 4
    // would read the spare bytes as pixels.
    const std::size_t stride = w * 4 + 32;
    std::vector<std::uint8_t> px(stride * h, 0);
    // Red sits at a different byte in each format; setting just that byte gives both buffers the
    // same colour.
    const auto o = platform::channel_offsets(format);
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x) px[y * stride + x * 4 + o.r] = 255;
    // The tile ends exactly at the buffer's corner: 36 + 64 = 100 and 8 + 32 = 40.
    auto jpeg = encode_tile({px.data(), stride, format}, {36, 8, 64, 32}, 90);
    ASSERT_TRUE(jpeg);
    tjhandle hd = tjInitDecompress();
    std::vector<unsigned char> rgb(64 * 32 * 3);
    ASSERT_EQ(tjDecompress2(hd, jpeg->data(), jpeg->size(), rgb.data(), 64, 0, 32, TJPF_RGB, 0), 0);
    tjDestroy(hd);
    // Looks at column 32 of row 16, the middle of the tile, at 3 bytes a pixel. JPEG is lossy,
    // hence bounds instead of exactly 255 and 0.
    EXPECT_GT(rgb[(16 * 64 + 32) * 3], 240);
    EXPECT_LT(rgb[(16 * 64 + 32) * 3 + 1], 16);
    EXPECT_LT(rgb[(16 * 64 + 32) * 3 + 2], 16);
  }
}

}  // namespace
}  // namespace vl_agent::capture
