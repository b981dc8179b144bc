// Memory taken while reading one 16 MiB file upload or screen frame (goal: a peak
// of at most 1.2 times the decoded bytes, the input text aside). Counts every
// operator new of the process, so it lives in a program of its own.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdlib>
#include <new>
#include <random>

#include "samples.hpp"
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

using vl_protocol::messages::SessionMsg;

constexpr std::size_t kDecodedBytes = 16 << 20;

std::string upload_text() {
  std::string out;
  SessionMsg(vl_bench::upload_chunk(kDecodedBytes, true)).serialize(out);
  return out;
}

// 16 MiB of tiles of 800 bytes.
std::string frame_text() {
  std::string out;
  SessionMsg(vl_bench::frame_of_tiles(kDecodedBytes / 800, 800, 5)).serialize(out);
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
