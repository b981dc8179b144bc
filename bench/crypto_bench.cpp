// Session cipher throughput on screen-tile sized messages and the cost of one pairing.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "vl_protocol/crypto.hpp"
#include "vl_protocol/pake.hpp"

#if __has_include("support/tech_peer.hpp")
#include "support/tech_peer.hpp"
#define VL_BENCH_HAS_TECH_PEER 1
#endif

namespace {

using vl_protocol::crypto::Role;
using vl_protocol::crypto::SessionCipher;

constexpr vl_protocol::envelope::SessionId kSession = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Both ends of one session under a fixed key, and a message of the benchmark's size.
struct Pair {
  explicit Pair(const benchmark::State& state) : plaintext(static_cast<std::size_t>(state.range(0)), 0x5A) {}
  static vl_protocol::crypto::Key key() {
    vl_protocol::crypto::Key k{};
    k.fill(0x42);
    return k;
  }
  SessionCipher agent{key(), kSession, Role::Agent};
  SessionCipher tech{key(), kSession, Role::Technician};
  const vl_protocol::Bytes plaintext;
};

// One agent-to-technician message sealed and opened per iteration.
void BM_SealOpen(benchmark::State& state) {
  Pair p(state);
  for (auto _ : state) {
    auto opened = p.tech.open_bytes(p.agent.seal_bytes(p.plaintext));
    if (!opened) std::abort();
    benchmark::DoNotOptimize(opened.value().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SealOpen)->Arg(512 * 1024)->Arg(16 * 1024);

// Seal, frame, parse and open: the whole path of one session frame.
void BM_SealOpenFramed(benchmark::State& state) {
  Pair p(state);
  for (auto _ : state) {
    const auto frame = p.agent.seal_bytes(p.plaintext).to_bytes();
    auto opened = p.tech.open_bytes(*vl_protocol::envelope::Envelope::from_bytes(frame));
    if (!opened) std::abort();
    benchmark::DoNotOptimize(opened.value().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SealOpenFramed)->Arg(512 * 1024);

#ifdef VL_BENCH_HAS_TECH_PEER
// AgentExchange creation plus a successful verify. The agent's secret is fixed
// so that the technician's answer can be computed once, outside the loop.
void BM_Pairing(benchmark::State& state) {
  using namespace vl_protocol::pake;
  const Password password = Password::code(kSession, "48151");
  const vl_protocol::code::RandomSource fixed = [](std::span<std::uint8_t> out) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(0x30 + i);
    return true;
  };
  auto probe = AgentExchange::create(password, fixed);
  vl_test::TechPeer tech = vl_test::TechPeer::with_code(kSession, "48151");
  const auto attempt = tech.attempt(probe->share());
  if (!attempt) std::abort();
  for (auto _ : state) {
    auto exchange = AgentExchange::create(password, fixed);
    auto verified = std::move(*exchange).verify(attempt->share, attempt->confirmation);
    if (!verified) std::abort();
    benchmark::DoNotOptimize(verified.value().confirmation.data());
  }
}
BENCHMARK(BM_Pairing)->Unit(benchmark::kMicrosecond);
#endif

}  // namespace
