// Reading and writing the largest message the agent sends on every
// connection: a registration with a fully populated inventory.
#include <benchmark/benchmark.h>

#include "samples.hpp"
#include "vl_protocol/messages/control.hpp"

namespace {

using namespace vl_protocol::messages;

ControlMsg registration() {
  return vl_bench::registration();
}

void BM_WriteRegistration(benchmark::State& state) {
  const ControlMsg msg = registration();
  std::string out;
  for (auto _ : state) {
    out.clear();
    msg.serialize(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_WriteRegistration);

void BM_ReadRegistration(benchmark::State& state) {
  const std::string text = registration().serialize();
  for (auto _ : state) {
    auto msg = ControlMsg::deserialize(text);
    benchmark::DoNotOptimize(msg);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadRegistration);

// The JSON tree alone, to tell the reader's share from the field tables'.
void BM_ParseTreeOfRegistration(benchmark::State& state) {
  const std::string text = registration().serialize();
  for (auto _ : state) {
    auto tree = vl_protocol::json::parse(text);
    benchmark::DoNotOptimize(tree);
  }
}
BENCHMARK(BM_ParseTreeOfRegistration);

}  // namespace
