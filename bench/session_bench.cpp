// Session-channel codec on its hot paths: a full screen frame written (goal: under
// 0.5 ms) and a file-upload chunk read (goal: under 2 ms), on one core.
#include <benchmark/benchmark.h>

#include <random>

#include "vl_protocol/messages/session.hpp"

namespace {

using vl_protocol::Bytes;
using vl_protocol::messages::FileUpload;
using vl_protocol::messages::ScreenFrame;
using vl_protocol::messages::SessionMsg;
using vl_protocol::messages::Tile;

// A 1920x1080 image in 64-pixel tiles: 30 columns by 17 rows.
constexpr std::uint32_t kTileSize = 64;
constexpr std::uint32_t kColumns = 30;
constexpr std::uint32_t kRows = 17;
// A typical JPEG tile of desktop content.
constexpr std::size_t kTileBytes = 800;
// The file service's chunk size.
constexpr std::size_t kChunkBytes = 256 * 1024;

Bytes noise(std::size_t n, std::mt19937& rng) {
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

SessionMsg full_frame() {
  std::mt19937 rng(1);
  ScreenFrame frame{1, {}};
  for (std::uint32_t row = 0; row < kRows; ++row)
    for (std::uint32_t col = 0; col < kColumns; ++col)
      frame.tiles.push_back(Tile{col * kTileSize, row * kTileSize, kTileSize, kTileSize,
                                 noise(kTileBytes - 50 + (rng() % 100), rng)});
  return frame;
}

void BM_WriteFullScreenFrame(benchmark::State& state) {
  const SessionMsg frame = full_frame();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out;  // the cipher writes into a fresh buffer for each message
    frame.serialize(out);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["json_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteFullScreenFrame)->Unit(benchmark::kMicrosecond);

void BM_ReadFileUploadChunk(benchmark::State& state) {
  std::mt19937 rng(2);
  std::string text;
  SessionMsg(FileUpload{*vl_protocol::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8"),
                        "/home/user/big.iso", 1'048'576, noise(kChunkBytes, rng), false})
      .serialize(text);
  for (auto _ : state) {
    auto msg = SessionMsg::deserialize(text);
    if (!msg) state.SkipWithError("chunk did not read");
    benchmark::DoNotOptimize(msg);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadFileUploadChunk)->Unit(benchmark::kMicrosecond);

}  // namespace
