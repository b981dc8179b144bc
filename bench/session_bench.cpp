// Session-channel codec on its hot paths: a full screen frame written (goal: under
// 0.5 ms) and a file-upload chunk read (goal: under 2 ms), on one core.
#include <benchmark/benchmark.h>

#include "samples.hpp"
#include "vl_protocol/messages/session.hpp"

namespace {

using vl_protocol::messages::SessionMsg;

void BM_WriteFullScreenFrame(benchmark::State& state) {
  const SessionMsg frame = vl_bench::full_frame();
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
  std::string text;
  SessionMsg(vl_bench::upload_chunk()).serialize(text);
  for (auto _ : state) {
    auto msg = SessionMsg::deserialize(text);
    if (!msg) state.SkipWithError("chunk did not read");
    benchmark::DoNotOptimize(msg);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadFileUploadChunk)->Unit(benchmark::kMicrosecond);

}  // namespace
