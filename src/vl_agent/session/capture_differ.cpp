/*
 * Finds which tiles of a new screen image differ from the previous one and compresses those to
 * JPEG. A pass comes in as a whole image through diff, or as packed rectangles through diff_areas,
 * which patches them into the kept image. Both list the changed tiles in dirty_, row by row, and
 * encode_dirty shares that list between the calling thread and EncodeWorkers. A tile that fails to
 * encode stays out of the frame and is marked in retry_, so the next pass sends it even if its
 * pixels match. A whole diff must come first, because it sets the size, stride and format that
 * diff_areas relies on.
 */
#include "vl_agent/session/capture_differ.hpp"

#include <sched.h>
#include <turbojpeg.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "vl_agent/runtime/thread_name.hpp"

namespace vl_agent::capture {
namespace {

using platform::PixelFormat;
using vl_protocol::Bytes;
using vl_protocol::err;
using vl_protocol::messages::Tile;

constexpr std::size_t kBytesPerPixel = 4;

// 4:2:0 chroma: desktop text lives in luma, which stays full resolution, while halving the
// colour planes makes tiles smaller and encoding fast enough for a full 1080p frame per pass.
constexpr int kChromaSubsampling = TJSAMP_420;

// There is no default case, so a compiler can warn when an enumerator is not handled; a value
// without a case is read as RGBX.
int tj_format(PixelFormat f) {
  switch (f) {
    case PixelFormat::RGBX:
      return TJPF_RGBX;
    case PixelFormat::BGRX:
      return TJPF_BGRX;
    case PixelFormat::XRGB:
      return TJPF_XRGB;
    case PixelFormat::XBGR:
      return TJPF_XBGR;
  }
  return TJPF_RGBX;
}

// Holds one TurboJPEG handle and one output buffer, both overwritten by each tile, so an encoder
// serves one thread at a time.
class JpegEncoder final : public TileEncoder {
 public:
  JpegEncoder()
      : handle_(tjInitCompress()),
        scratch_(tjBufSize(static_cast<int>(kTileSize), static_cast<int>(kTileSize), kChromaSubsampling)) {}
  ~JpegEncoder() override {
    if (handle_ != nullptr) tjDestroy(handle_);
  }
  // A copy would share the handle, and both destructors would destroy it.
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;

  bool encode(const ImageView& image, const TileRect& rect, int quality, Bytes& out) override {
    out.clear();
    if (handle_ == nullptr || image.pixels == nullptr) return false;
    // tjBufSize gives the worst case for this tile size. TJFLAG_NOREALLOC forbids the library to
    // grow the buffer, so it has to be large enough beforehand.
    const unsigned long need =
        tjBufSize(static_cast<int>(rect.w), static_cast<int>(rect.h), kChromaSubsampling);
    if (scratch_.size() < need) scratch_.resize(need);
    unsigned char* dst = scratch_.data();
    // Goes in as the buffer's capacity and comes back as the length of the JPEG.
    unsigned long size = scratch_.size();
    // First pixel of the tile inside the full image: with a stride of 7680, a tile at x 64, y 128
    // starts at byte 128 * 7680 + 64 * 4 = 983296. The full image's stride is passed as the pitch,
    // so the tile needs no copy of its own.
    const unsigned char* src =
        image.pixels + std::size_t{rect.y} * image.stride + std::size_t{rect.x} * kBytesPerPixel;
    const int rc = tjCompress2(handle_, src, static_cast<int>(rect.w), static_cast<int>(image.stride),
                               static_cast<int>(rect.h), tj_format(image.format), &dst, &size,
                               kChromaSubsampling, std::clamp(quality, 1, 100), TJFLAG_NOREALLOC);
    if (rc != 0) return false;
    // Copies just the bytes written, reusing whatever room a recycled buffer already has.
    out.assign(scratch_.data(), scratch_.data() + size);
    return true;
  }

 private:
  tjhandle handle_;
  std::vector<unsigned char> scratch_;
};

}  // namespace

std::unique_ptr<TileEncoder> make_jpeg_encoder() {
  return std::make_unique<JpegEncoder>();
}

// Creates and destroys an encoder on each call, which suits a single tile; frames go through
// TileDiffer, which keeps its encoders.
vl_protocol::Result<Bytes> encode_tile(const ImageView& image, const TileRect& rect, int quality) {
  JpegEncoder encoder;
  Bytes out;
  if (!encoder.encode(image, rect, quality, out)) return err(std::string(tjGetErrorStr()));
  return out;
}

// Encoding threads kept alive between frames. Job j of a round runs on worker j (job 0 on
// the calling thread); the round ends when every job has. Each worker sleeps on its own
// condition, so a round of few jobs wakes only the workers it uses.
class EncodeWorkers {
 public:
  using Job = std::function<void(std::size_t job, TileEncoder& encoder)>;

  EncodeWorkers(EncoderFactory factory) : factory_(std::move(factory)) {}
  ~EncodeWorkers() {
    {
      // Set under the mutex so that a worker between testing its condition and falling asleep
      // cannot miss the wake-up.
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    for (auto& w : wake_) w.notify_one();
    for (auto& t : threads_) t.join();
  }

  // Runs jobs 1..jobs-1 on workers while the caller runs job 0 with `own`. False when a
  // worker cannot be started.
  bool run(std::size_t jobs, const Job& job, TileEncoder& own) {
    // jobs must be at least 1, or the subtraction wraps. Threads are added before the round is
    // published, so a failure here leaves no worker with a job.
    if (!grow(jobs - 1)) return false;
    {
      std::lock_guard lock(mutex_);
      // Points at the caller's object, which stays alive because this call waits for every
      // worker's job. For the same reason the job must not throw: leaving early would take it away
      // from workers still running it.
      job_ = &job;
      jobs_ = jobs;
      pending_ = jobs - 1;
      ++round_;
    }
    for (std::size_t slot = 1; slot < jobs; ++slot) wake_[slot - 1].notify_one();
    job(0, own);
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return pending_ == 0; });
    job_ = nullptr;
    return true;
  }

 private:
  bool grow(std::size_t want) {
    try {
      while (threads_.size() < want) {
        // Made on the calling thread, so that a factory that throws is reported as false instead
        // of ending the process from a worker.
        auto encoder = factory_();
        const std::size_t slot = threads_.size() + 1;
        std::uint64_t seen;
        {
          std::lock_guard lock(mutex_);
          // A new worker counts the rounds so far as seen. If the last was round 5 it waits for
          // round 6, and still takes it when that round is published before the thread first runs.
          seen = round_;
        }
        auto& wake = wake_.emplace_back();
        try {
          threads_.emplace_back([this, slot, seen, &wake, enc = std::move(encoder)]() mutable {
            runtime::name_this_thread("encode");
            loop(slot, seen, wake, *enc);
          });
        } catch (...) {
          // Keeps one condition per thread, so that slot s always finds its own at wake_[s - 1].
          wake_.pop_back();
          throw;
        }
      }
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  void loop(std::size_t slot, std::uint64_t seen, std::condition_variable& wake, TileEncoder& encoder) {
    for (;;) {
      const Job* job = nullptr;
      {
        std::unique_lock lock(mutex_);
        // Rounds that need fewer workers pass this one by without waking it.
        wake.wait(lock, [&] { return stopping_ || (round_ != seen && slot < jobs_); });
        if (stopping_) return;
        // Jumps to the current round, however many were passed by: worker 3 sleeps through rounds
        // 4 and 5 of two jobs each and joins round 6 of four. It cannot skip a round that needs
        // it, since run waits for its job before starting another.
        seen = round_;
        job = job_;
      }
      (*job)(slot, encoder);
      bool last;
      {
        std::lock_guard lock(mutex_);
        last = --pending_ == 0;
      }
      if (last) done_.notify_one();
    }
  }

  EncoderFactory factory_;
  std::vector<std::thread> threads_;
  std::deque<std::condition_variable> wake_;  // one per worker; a deque keeps them in place
  std::mutex mutex_;
  std::condition_variable done_;
  const Job* job_ = nullptr;
  std::size_t jobs_ = 0;
  // Jobs of this round still running on workers; job 0 is not counted.
  std::size_t pending_ = 0;
  std::uint64_t round_ = 0;
  bool stopping_ = false;
};

std::size_t available_processors() {
  // hardware_concurrency() counts every processor of the machine, also those that taskset or
  // a container's cpuset keep this process off.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  // At least 1, because encode_dirty divides by a number that the thread count limits.
  return n > 0 ? static_cast<std::size_t>(n) : 1;
}

// A max_threads of 0 picks the count from the processors this process may use. Threads and
// encoders are not created until a frame needs them.
TileDiffer::TileDiffer(EncoderFactory factory, std::size_t max_threads)
    : factory_(std::move(factory)),
      threads_(max_threads != 0 ? max_threads : std::min(available_processors(), kMaxEncodeThreads)) {}
// Defaulted here, where EncodeWorkers is complete, as destroying workers_ requires.
TileDiffer::~TileDiffer() = default;
TileDiffer::TileDiffer(TileDiffer&&) noexcept = default;
TileDiffer& TileDiffer::operator=(TileDiffer&&) noexcept = default;

// Hands out the image before the previous one, so the next whole grab can write into it instead of
// allocating.
platform::PixelBuffer TileDiffer::take_spare() {
  return std::move(spare_);
}

void TileDiffer::drop_spare() {
  spare_ = {};
}

platform::PixelBuffer TileDiffer::take_scratch() {
  return std::move(scratch_);
}

// Takes back the area buffer that a whole grab was given but did not use.
void TileDiffer::keep_scratch(platform::PixelBuffer buffer) {
  scratch_ = std::move(buffer);
}

void TileDiffer::drop_scratch() {
  scratch_ = {};
}

// Lists the changed tiles in row-major order, using the size and stride already stored. With
// `full` every tile is listed and the previous image is never read, so it may be missing or of
// another size.
void TileDiffer::find_dirty(const std::uint8_t* pixels, bool full) {
  dirty_.clear();
  // Rounded up so that a partial last column counts: with 64-pixel tiles, a width of 1366 gives 22
  // columns, the last 22 pixels wide.
  const std::uint32_t cols = (width_ + kTileSize - 1) / kTileSize;
  const std::size_t row_bytes = std::size_t{width_} * kBytesPerPixel;
  const std::uint8_t* prev = previous_.data();
  column_dirty_.assign(cols, 0);
  std::size_t index = 0;
  for (std::uint32_t ty = 0; ty < height_; ty += kTileSize, index += cols) {
    const std::uint32_t th = std::min(kTileSize, height_ - ty);
    std::fill(column_dirty_.begin(), column_dirty_.end(), std::uint8_t{0});
    std::uint32_t dirty_count = 0;
    for (std::uint32_t c = 0; c < cols; ++c) {
      // Tiles that failed last time are marked before any comparison, since their pixels may well
      // be equal now.
      if (full || retry_[index + c]) {
        column_dirty_[c] = 1;
        ++dirty_count;
      }
    }
    // Whole scan lines first: on a still screen each line is one memcmp; only a line that
    // differs is looked at tile by tile.
    for (std::uint32_t y = ty; y < ty + th && dirty_count < cols; ++y) {
      const std::uint8_t* a = pixels + std::size_t{y} * stride_;
      const std::uint8_t* b = prev + std::size_t{y} * stride_;
      // Compares visible pixels only; padding at the end of a row may differ without making a tile
      // dirty.
      if (std::memcmp(a, b, row_bytes) == 0) continue;
      for (std::uint32_t c = 0; c < cols; ++c) {
        if (column_dirty_[c]) continue;
        const std::size_t off = std::size_t{c} * kTileSize * kBytesPerPixel;
        const std::size_t len = std::size_t{std::min(kTileSize, width_ - c * kTileSize)} * kBytesPerPixel;
        if (std::memcmp(a + off, b + off, len) != 0) {
          column_dirty_[c] = 1;
          ++dirty_count;
        }
      }
    }
    for (std::uint32_t c = 0; c < cols; ++c) {
      if (!column_dirty_[c]) continue;
      const std::uint32_t tx = c * kTileSize;
      dirty_.push_back({{tx, ty, std::min(kTileSize, width_ - tx), th}, index + c});
    }
  }
}

bool TileDiffer::encode_dirty(const ImageView& image, std::vector<Tile>& out) {
  // The old marks are already part of dirty_, so from here on retry_ records only this round's
  // failures.
  std::fill(retry_.begin(), retry_.end(), std::uint8_t{0});
  const std::size_t count = dirty_.size();
  if (count == 0) return true;
  // The last frame's tiles, buffers and all: a tile's JPEG is written into a buffer that
  // already has room, instead of one allocated on an encoding thread and freed on another.
  out.swap(kept_);
  out.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto& r = dirty_[i].rect;
    out[i].x = r.x, out[i].y = r.y, out[i].w = r.w, out[i].h = r.h;
  }
  const int q = quality;
  // Rounding up can leave fewer jobs than threads wanted. With 4 threads and, say, 2 tiles per
  // thread, 9 tiles want 4 threads and get chunks of 3, which makes 3 jobs; a fourth would start
  // at tile 9 and have nothing to do.
  const std::size_t wanted = std::min(threads_, (count + kTilesPerThread - 1) / kTilesPerThread);
  const std::size_t chunk = (count + wanted - 1) / wanted;
  const std::size_t jobs = (count + chunk - 1) / chunk;
  if (!encoder_) encoder_ = factory_();
  // Each job writes only its own tiles and their own bytes of retry_.
  const EncodeWorkers::Job job = [this, &image, &out, chunk, count, q](std::size_t j, TileEncoder& encoder) {
    const std::size_t begin = j * chunk;
    const std::size_t end = std::min(count, begin + chunk);
    try {
      for (std::size_t i = begin; i < end; ++i)
        if (!encoder.encode(image, dirty_[i].rect, q, out[i].jpeg)) retry_[dirty_[i].index] = 1;
    } catch (const std::exception&) {
      // A worker that broke down sends nothing of its chunk; all of it is tried again.
      for (std::size_t i = begin; i < end; ++i) retry_[dirty_[i].index] = 1;
    }
  };
  bool ran = true;
  if (jobs == 1) {
    job(0, *encoder_);
  } else {
    if (!workers_) workers_ = std::make_unique<EncodeWorkers>(factory_);
    ran = workers_->run(jobs, job, *encoder_);
  }
  // No job has run, so the tile buffers go back to kept_ and the frame is given up.
  if (!ran) {
    out.swap(kept_);
    return false;
  }
  // Failed tiles leave the frame; the others keep their row-major order.
  std::size_t sent = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (retry_[dirty_[i].index]) continue;
    // Closes the gaps by swapping: if tile 1 of 4 failed, tiles 2 and 3 move to places 1 and 2,
    // and the resize below drops the failed one from the end.
    if (sent != i) std::swap(out[sent], out[i]);
    ++sent;
  }
  out.resize(sent);
  return true;
}

void TileDiffer::recycle(std::vector<Tile> tiles) {
  kept_ = std::move(tiles);
}

void TileDiffer::drop_recycled() {
  // Swapping with an empty vector releases the memory; clear() would keep the capacity.
  std::vector<Tile>().swap(kept_);
}

vl_protocol::Result<std::vector<Tile>> TileDiffer::diff(std::uint32_t width, std::uint32_t height,
                                                        std::size_t stride, PixelFormat format,
                                                        platform::PixelBuffer pixels, bool force) {
  std::vector<Tile> out;
  const std::uint64_t row_bytes = std::uint64_t{width} * kBytesPerPixel;
  // An image too small for its stated size counts as a pass without changes and leaves the stored
  // state alone.
  if (stride < row_bytes || pixels.size() < std::uint64_t{stride} * height) return out;

  // Any change of layout makes a byte comparison with the previous image meaningless, so every
  // tile is sent.
  const bool full = force || !has_previous_ || width != width_ || height != height_ || stride != stride_ ||
                    format != format_;
  if (full) {
    width_ = width;
    height_ = height;
    stride_ = stride;
    format_ = format;
    const std::size_t tiles =
        std::size_t{(width + kTileSize - 1) / kTileSize} * ((height + kTileSize - 1) / kTileSize);
    retry_.assign(tiles, 0);
  }
  find_dirty(pixels.data(), full);
  if (!encode_dirty({pixels.data(), stride, format}, out)) return err("cannot start a tile encoding thread");

  // The buffers rotate only after encoding succeeded: the previous image becomes the spare and the
  // new one takes its place.
  if (has_previous_) spare_ = std::move(previous_);
  previous_ = std::move(pixels);
  has_previous_ = true;
  return out;
}

}  // namespace vl_agent::capture

namespace vl_agent::capture {

// `packed` holds the areas one after another, each with rows of exactly its own width and no
// padding. Areas must start on a tile boundary and lie inside the stored image; otherwise nothing
// is changed and no tile is returned.
vl_protocol::Result<std::vector<Tile>> TileDiffer::diff_areas(std::span<const TileRect> areas,
                                                              platform::PixelBuffer packed,
                                                              platform::PixelBuffer unused, bool force) {
  std::vector<Tile> out;
  std::uint64_t need = 0;
  for (const auto& a : areas) {
    // Summed in 64 bits, so a large offset cannot wrap around and pass the check.
    if (a.x % kTileSize != 0 || a.y % kTileSize != 0 || std::uint64_t{a.x} + a.w > width_ ||
        std::uint64_t{a.y} + a.h > height_)
      return out;
    need += std::uint64_t{a.w} * a.h * kBytesPerPixel;
  }
  if (!has_previous_ || packed.size() < need) return out;

  const std::size_t cols = (width_ + kTileSize - 1) / kTileSize;
  const std::size_t rows = (height_ + kTileSize - 1) / kTileSize;
  // Forced and retried tiles are sent even when no area covers them; their pixels come from the
  // kept image.
  tile_dirty_.assign(cols * rows, force ? 1 : 0);
  for (std::size_t i = 0; i < retry_.size(); ++i) tile_dirty_[i] |= retry_[i];
  const std::uint8_t* src = packed.data();
  std::uint8_t* prev = previous_.data();
  for (const auto& a : areas) {
    const std::size_t area_stride = std::size_t{a.w} * kBytesPerPixel;
    for (std::uint32_t ty = 0; ty < a.h; ty += kTileSize) {
      const std::uint32_t th = std::min(kTileSize, a.h - ty);
      for (std::uint32_t tx = 0; tx < a.w; tx += kTileSize) {
        // Index in the whole image's grid: with 64-pixel tiles and 30 columns, an area at x 128, y
        // 64 starts at tile 1 * 30 + 2 = 32.
        std::uint8_t& dirty = tile_dirty_[((a.y + ty) / kTileSize) * cols + (a.x + tx) / kTileSize];
        const std::size_t len = std::size_t{std::min(kTileSize, a.w - tx)} * kBytesPerPixel;
        const auto now = [&](std::uint32_t y) {
          return src + std::size_t{y} * area_stride + std::size_t{tx} * kBytesPerPixel;
        };
        const auto was = [&](std::uint32_t y) {
          return prev + std::size_t{a.y + y} * stride_ + std::size_t{a.x + tx} * kBytesPerPixel;
        };
        // A tile already marked skips the comparison but is still copied below, as its new pixels
        // may differ.
        for (std::uint32_t y = ty; y < ty + th && !dirty; ++y) dirty = std::memcmp(now(y), was(y), len) != 0;
        // The previous frame becomes this one; a tile found equal already is.
        if (dirty)
          for (std::uint32_t y = ty; y < ty + th; ++y) std::memcpy(was(y), now(y), len);
      }
    }
    src += std::size_t{a.h} * area_stride;
  }

  dirty_.clear();
  for (std::size_t r = 0, index = 0; r < rows; ++r) {
    const auto ty = static_cast<std::uint32_t>(r * kTileSize);
    for (std::size_t c = 0; c < cols; ++c, ++index) {
      if (!tile_dirty_[index]) continue;
      const auto tx = static_cast<std::uint32_t>(c * kTileSize);
      // Uses the full tile even if an area covered only part of it; the rest comes from the kept
      // image.
      dirty_.push_back(
          {{tx, ty, std::min(kTileSize, width_ - tx), std::min(kTileSize, height_ - ty)}, index});
    }
  }
  // Encodes from the kept image, which now holds the new pixels in the normal layout.
  if (!encode_dirty({previous_.data(), stride_, format_}, out))
    return err("cannot start a tile encoding thread");
  scratch_ = std::move(packed);
  // Returns the buffer lent for a whole grab, unless a spare is already there.
  if (spare_.empty()) spare_ = std::move(unused);
  return out;
}

}  // namespace vl_agent::capture
