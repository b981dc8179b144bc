// The frame path of one outgoing session message: write, seal, envelope bytes
// (goal: at most 1.2 times writing plus in-place AES-GCM of the same bytes), and
// the envelope's bytes each way against a memcpy. The heap is pinned as vl-agent
// pins it.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <random>

#include "samples.hpp"
#include "vl_agent/engine/sealer.hpp"
#include "vl_agent/runtime/heap.hpp"
#include "vl_protocol/crypto.hpp"
#include "vl_protocol/messages/session.hpp"

namespace {

using vl_protocol::Bytes;
using vl_protocol::crypto::Role;
using vl_protocol::crypto::SessionCipher;
using vl_protocol::messages::SessionMsg;

const bool kPinned = [] {
  vl_agent::runtime::pin_heap_thresholds();
  return true;
}();

constexpr vl_protocol::envelope::SessionId kSession = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

vl_protocol::crypto::Key key() {
  vl_protocol::crypto::Key k{};
  k.fill(0x42);
  return k;
}

// A screen frame whose text is about `text_bytes` long, in tiles of 800 bytes.
SessionMsg frame_of(std::size_t text_bytes) {
  return vl_bench::frame_of_tiles(text_bytes / 1130, 800, 6);
}

// The floor: the message written into a reused buffer and encrypted in place there.
void BM_FrameFloor(benchmark::State& state) {
  const SessionMsg msg = frame_of(static_cast<std::size_t>(state.range(0)));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const auto k = key();
  const std::uint8_t nonce[12] = {0, 0, 0, 1};
  const std::uint8_t aad[24] = {};
  if (EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, k.data(), nullptr) != 1) std::abort();
  std::string text;
  std::uint8_t tag[16];
  for (auto _ : state) {
    text.clear();
    msg.serialize(text);
    auto* p = reinterpret_cast<std::uint8_t*>(text.data());
    int n = 0;
    if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) != 1 ||
        EVP_EncryptUpdate(ctx, nullptr, &n, aad, sizeof aad) != 1 ||
        EVP_EncryptUpdate(ctx, p, &n, p, static_cast<int>(text.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx, p + text.size(), &n) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag) != 1)
      std::abort();
    benchmark::DoNotOptimize(text.data());
    benchmark::DoNotOptimize(tag);
  }
  EVP_CIPHER_CTX_free(ctx);
  state.counters["text_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_FrameFloor)->Arg(512 << 10)->Arg(2 << 20)->Unit(benchmark::kMicrosecond);

// What the engine does per message: the Sealer writes, seals and queues; the
// writer task takes the frame off the queue.
void BM_FrameSealer(benchmark::State& state) {
  const SessionMsg msg = frame_of(static_cast<std::size_t>(state.range(0)));
  auto [out, frames] = vl_agent::runtime::BlockingQueue<vl_agent::net::WsMessage>::create();
  const vl_agent::net::Sealer sealer(
      std::make_shared<vl_agent::net::LockedCipher>(SessionCipher(key(), kSession, Role::Agent)), out);
  for (auto _ : state) {
    sealer.send(msg);
    auto frame = frames.try_pop();
    if (!frame) std::abort();
    benchmark::DoNotOptimize(frame->binary.data());
  }
}
BENCHMARK(BM_FrameSealer)->Arg(512 << 10)->Arg(2 << 20)->Unit(benchmark::kMicrosecond);

// The cipher's own message call that gives the frame's bytes.
void BM_FrameCipherSeal(benchmark::State& state) {
  const SessionMsg msg = frame_of(static_cast<std::size_t>(state.range(0)));
  SessionCipher cipher(key(), kSession, Role::Agent);
  for (auto _ : state) {
    const Bytes frame = cipher.seal_to_bytes(msg);
    benchmark::DoNotOptimize(frame.data());
  }
}
BENCHMARK(BM_FrameCipherSeal)->Arg(512 << 10)->Arg(2 << 20)->Unit(benchmark::kMicrosecond);

vl_protocol::envelope::Envelope envelope_of(std::size_t n) {
  vl_protocol::envelope::Envelope env;
  env.seq = 7;
  env.ciphertext.assign(n, 0x5A);
  return env;
}

void BM_EnvelopeToBytes(benchmark::State& state) {
  const auto env = envelope_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    const Bytes frame = env.to_bytes();
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EnvelopeToBytes)->Arg(2 << 20)->Unit(benchmark::kMicrosecond);

void BM_EnvelopeFromBytes(benchmark::State& state) {
  const Bytes frame = envelope_of(static_cast<std::size_t>(state.range(0))).to_bytes();
  for (auto _ : state) {
    auto env = vl_protocol::envelope::Envelope::from_bytes(frame);
    benchmark::DoNotOptimize(env->ciphertext.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EnvelopeFromBytes)->Arg(2 << 20)->Unit(benchmark::kMicrosecond);

// The yardstick for both: a copy into a fresh buffer.
void BM_MemcpyFresh(benchmark::State& state) {
  const Bytes source(static_cast<std::size_t>(state.range(0)), 0x5A);
  for (auto _ : state) {
    std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[source.size()]);
    std::memcpy(copy.get(), source.data(), source.size());
    benchmark::DoNotOptimize(copy.get());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MemcpyFresh)->Arg(2 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace
