// Memory taken while reading one 16 MiB file upload or screen frame (goal: a peak
// of at most 1.2 times the decoded bytes, the input text aside). Counts every
// operator new of the process, so it lives in a program of its own.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdlib>
#include <new>
#include <random>

#include "vl_protocol/messages/session.hpp"

namespace {

std::size_t g_live = 0;
std::size_t g_peak = 0;

void* counted(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  g_live += malloc_usable_size(p);
  if (g_live > g_peak) g_peak = g_live;
  return p;
}

void uncounted(void* p) {
  if (p == nullptr) return;
  g_live -= malloc_usable_size(p);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) {
  return counted(n);
}
void* operator new[](std::size_t n) {
  return counted(n);
}
void operator delete(void* p) noexcept {
  uncounted(p);
}
void operator delete[](void* p) noexcept {
  uncounted(p);
}
void operator delete(void* p, std::size_t) noexcept {
  uncounted(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  uncounted(p);
}

namespace {

using vl_protocol::Bytes;
using vl_protocol::messages::FileUpload;
using vl_protocol::messages::ScreenFrame;
using vl_protocol::messages::SessionMsg;
using vl_protocol::messages::Tile;

constexpr std::size_t kDecodedBytes = 16 << 20;

Bytes noise(std::size_t n, std::mt19937& rng) {
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

std::string upload_text() {
  std::mt19937 rng(4);
  std::string out;
  SessionMsg(FileUpload{*vl_protocol::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8"), "/tmp/big.iso", 0,
                        noise(kDecodedBytes, rng), true})
      .serialize(out);
  return out;
}

// 16 MiB of tiles of 800 bytes.
std::string frame_text() {
  std::mt19937 rng(5);
  ScreenFrame frame{1, {}};
  for (std::size_t i = 0; i < kDecodedBytes / 800; ++i)
    frame.tiles.push_back(Tile{static_cast<std::uint32_t>(i % 30) * 64,
                               static_cast<std::uint32_t>(i / 30) * 64, 64, 64, noise(800, rng)});
  std::string out;
  SessionMsg(std::move(frame)).serialize(out);
  return out;
}

void measure(benchmark::State& state, const std::string& text) {
  std::size_t extra = 0;
  for (auto _ : state) {
    const std::size_t before = g_live;
    g_peak = g_live;
    {
      auto msg = SessionMsg::deserialize(text);
      if (!msg) std::abort();
      benchmark::DoNotOptimize(msg);
    }
    extra = g_peak - before;
  }
  state.counters["peak_per_decoded_byte"] = static_cast<double>(extra) / kDecodedBytes;
  state.counters["peak_per_input_byte"] = static_cast<double>(extra) / static_cast<double>(text.size());
}

void BM_PeakReadingUpload(benchmark::State& state) {
  measure(state, upload_text());
}
BENCHMARK(BM_PeakReadingUpload)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PeakReadingFrame(benchmark::State& state) {
  measure(state, frame_text());
}
BENCHMARK(BM_PeakReadingFrame)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
