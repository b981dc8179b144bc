// Finds the 64-by-64 tiles of a screen image that changed since the previous one and encodes
// them as JPEG. Owned by one session's capture task and used by one thread at a time (the
// blocking pool); its encoding workers stay alive between frames, one JPEG handle each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "vl_agent/platform/screen_source.hpp"
#include "vl_protocol/bytes.hpp"
#include "vl_protocol/messages/session_records.hpp"
#include "vl_protocol/result.hpp"

namespace vl_agent::capture {

constexpr std::uint32_t kTileSize = 64;
// One encoding thread per this many dirty tiles: waking a thread costs about as much as
// encoding a handful of tiles, so a typing-size change or a small region stays on the
// calling thread and only a large change fans out. A whole 1080p screen (510 tiles) takes
// four threads, a few milliseconds each, well inside the pace; more would add wake-ups.
constexpr std::size_t kTilesPerThread = 128;
// More encoding threads stop paying off and starve the rest of the agent.
constexpr std::size_t kMaxEncodeThreads = 8;
constexpr std::uint8_t kDefaultQuality = 70;

// Read-only view of an image's pixels.
struct ImageView {
  const std::uint8_t* pixels = nullptr;
  std::size_t stride = 0;
  platform::PixelFormat format = platform::PixelFormat::BGRX;
};

struct TileRect {
  std::uint32_t x = 0, y = 0, w = 0, h = 0;
};

// One JPEG compressor; each encoding thread owns one.
class TileEncoder {
 public:
  virtual ~TileEncoder() = default;
  // Replaces `out` with the JPEG of `rect`; false when encoding failed.
  virtual bool encode(const ImageView& image, const TileRect& rect, int quality, vl_protocol::Bytes& out) = 0;
};
using EncoderFactory = std::function<std::unique_ptr<TileEncoder>()>;

// libturbojpeg, straight from the 4-byte pixels with their pitch.
std::unique_ptr<TileEncoder> make_jpeg_encoder();

// Encodes one tile with a compressor of its own (convenient, not for the hot path).
vl_protocol::Result<vl_protocol::Bytes> encode_tile(const ImageView& image, const TileRect& rect,
                                                    int quality);

// The processors this process may run on (its affinity mask), 1 when that cannot be read.
std::size_t available_processors();

class EncodeWorkers;

class TileDiffer {
 public:
  // `max_threads` 0 means min(available processors, 8).
  explicit TileDiffer(EncoderFactory factory = make_jpeg_encoder, std::size_t max_threads = 0);
  ~TileDiffer();
  TileDiffer(TileDiffer&&) noexcept;
  TileDiffer& operator=(TileDiffer&&) noexcept;

  std::uint8_t quality = kDefaultQuality;

  // The tiles of `pixels` that changed since the last frame (every tile when `force`, on the
  // first frame or when the size changed), row-major. A tile whose encoding failed is left
  // out and stays dirty, so the next diff sends it again. A buffer too short for its stated
  // size yields no tiles and leaves the differ as it was. The error means encoding threads
  // could not be started.
  vl_protocol::Result<std::vector<vl_protocol::messages::Tile>> diff(std::uint32_t width,
                                                                     std::uint32_t height, std::size_t stride,
                                                                     platform::PixelFormat format,
                                                                     platform::PixelBuffer pixels,
                                                                     bool force);

  // A damage pass: only `areas` (tile-aligned, within the previous frame) can have changed;
  // their pixels come packed in `packed`, each area's rows of its width times 4 bytes after
  // the one before, in the previous frame's layout. Compares them with the previous frame
  // and writes them into it, then encodes like diff() (every tile when `force`). Keeps
  // `packed` as the next damage pass's buffer and `unused` as the spare. Without a previous
  // frame, or with areas outside it or too few bytes, yields no tiles and changes nothing.
  vl_protocol::Result<std::vector<vl_protocol::messages::Tile>> diff_areas(std::span<const TileRect> areas,
                                                                           platform::PixelBuffer packed,
                                                                           platform::PixelBuffer unused,
                                                                           bool force);

  // The frame before the previous one, for the next grab to write into; empty when none.
  platform::PixelBuffer take_spare();
  // Gives the spare's memory back; the next whole grab makes a buffer of its own.
  void drop_spare();
  // The buffer for the next damage pass's areas, and where a pass that did not use it hands
  // it back.
  platform::PixelBuffer take_scratch();
  void keep_scratch(platform::PixelBuffer buffer);
  // Gives the damage passes' buffer back; the next one makes its own.
  void drop_scratch();

  // Hands back the tiles of a frame once it is sent: the next encoding writes into their
  // buffers, so a busy screen does not allocate a buffer per tile. Only the last frame's are
  // kept; drop_recycled() lets them go (the screen went still).
  void recycle(std::vector<vl_protocol::messages::Tile> tiles);
  void drop_recycled();

 private:
  struct Dirty {
    TileRect rect;
    std::size_t index;  // tile number in row-major order
  };
  void find_dirty(const std::uint8_t* pixels, bool full);
  bool encode_dirty(const ImageView& image, std::vector<vl_protocol::messages::Tile>& out);

  EncoderFactory factory_;
  std::size_t threads_;
  std::unique_ptr<TileEncoder> encoder_;  // the calling thread's
  std::unique_ptr<EncodeWorkers> workers_;

  platform::PixelBuffer previous_;
  platform::PixelBuffer spare_;
  platform::PixelBuffer scratch_;
  bool has_previous_ = false;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::size_t stride_ = 0;
  platform::PixelFormat format_ = platform::PixelFormat::BGRX;

  // Reused between frames so that a steady screen allocates nothing.
  std::vector<Dirty> dirty_;
  std::vector<std::uint8_t> retry_;  // per tile: its last encoding failed
  std::vector<std::uint8_t> column_dirty_;
  std::vector<std::uint8_t> tile_dirty_;
  std::vector<vl_protocol::messages::Tile> kept_;  // the last sent frame's, for their buffers
};

}  // namespace vl_agent::capture
