// Memory taken while reading one 16 MiB file upload or screen frame (goal: a peak
// of at most 1.2 times the decoded bytes, the input text aside), and while
// reading 16 MiB frames an attacker shaped (goal: at most 8 bytes per byte of
// text beyond the message's lists). Counts every operator new of the process,
// so it lives in a program of its own. A sanitizer's runtime owns operator new:
// such a build compiles the program, and it reports that it cannot count.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <random>
#include <type_traits>

#include "samples.hpp"
#include "vl_protocol/messages/control.hpp"
#include "vl_protocol/messages/session.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VL_BENCH_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Clang reports sanitizers through __has_feature. The call needs an #if of its own, because a
// compiler without that macro cannot parse it even after a false defined() in the same condition.
#define VL_BENCH_SANITIZED 1
#endif
#endif

namespace {

// Bytes held now through operator new. Both counters are constant-initialized, so allocations made
// before main, such as the one for kNest, are counted correctly. They are updated without a lock,
// so the figures hold while one thread allocates.
std::size_t g_live = 0;
std::size_t g_peak = 0;

#ifndef VL_BENCH_SANITIZED
void* counted(std::size_t n) {
  // operator new must return a non-null pointer even for zero bytes, while malloc(0) may return
  // null, which the next line would take for exhaustion.
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  // Adds the allocator's real block size, not n. uncounted() asks for the same figure, so each
  // pair cancels out with no size stored beside the block.
  g_live += malloc_usable_size(p);
  if (g_live > g_peak) g_peak = g_live;
  return p;
}

void uncounted(void* p) {
  if (p == nullptr) return;
  // The size has to be read before the block is freed.
  g_live -= malloc_usable_size(p);
  std::free(p);
}
#endif

}  // namespace

#ifndef VL_BENCH_SANITIZED
// Replacements for the global operators must stand outside the unnamed namespace to take effect
// for the whole program.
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
// The size passed in is ignored: it is the requested size, while counted() added the usable one.
void operator delete(void* p, std::size_t) noexcept {
  uncounted(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  uncounted(p);
}
#endif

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
  // 16 MiB / 800 gives 20971 whole tiles, or 16,776,800 bytes. That is 416 short of kDecodedBytes,
  // by which measure() still divides.
  SessionMsg(vl_bench::frame_of_tiles(kDecodedBytes / 800, 800, 5)).serialize(out);
  return out;
}

// False, with the reason given to the benchmark, when this build cannot count.
bool can_count(benchmark::State& state) {
#ifdef VL_BENCH_SANITIZED
  // SkipWithError does not leave the calling function, so callers must return when this yields
  // false.
  state.SkipWithError("a sanitizer build cannot count operator new");
  return false;
#else
  (void)state;
  return true;
#endif
}

void measure(benchmark::State& state, const std::string& text) {
  if (!can_count(state)) return;
  std::size_t extra = 0;
  for (auto _ : state) {
    // The input text is already part of g_live here, so subtracting this baseline keeps it out of
    // the result. With 25 MiB live before and a peak of 43 MiB, extra is 18 MiB and the first
    // counter reads 18 / 16 = 1.125.
    const std::size_t before = g_live;
    g_peak = g_live;
    {
      // The inner block frees the message before the next pass, so each pass takes its baseline
      // without the previous message.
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

using vl_protocol::messages::ControlMsg;

constexpr std::size_t kHostileBytes = 16 << 20;

// Repeats `unit` while the tail still fits, so the text ends less than one unit below the limit.
// For BM_HostileLateTagControl, 1 + 3,355,438 * 5 + 25 fills the 16,777,216 bytes exactly.
std::string padded(std::string_view head, std::string_view unit, std::string_view tail) {
  std::string out(head);
  while (out.size() + unit.size() + tail.size() <= kHostileBytes) out.append(unit);
  return out.append(tail);
}

const std::string kNest = std::string(40, '[') + std::string(40, ']');
const std::string kAgent =
    R"({"machineId":"m","displayName":"d","os":"o","agentVersion":"v","inSession":false})";

// Peak bytes per byte of text beyond the lists of the message read (refused or not).
template <class Msg>
void measure_hostile(benchmark::State& state, const std::string& text) {
  if (!can_count(state)) return;
  std::size_t extra = 0;
  // Stays 0 for a refused text or a message without agents, and the whole peak is then charged to
  // the reader.
  std::size_t kept = 0;
  bool read = false;
  for (auto _ : state) {
    const std::size_t before = g_live;
    g_peak = g_live;
    {
      auto msg = Msg::deserialize(text);
      // A refusal is a valid outcome here, unlike in measure(), so it is reported as a counter.
      read = static_cast<bool>(msg);
      if constexpr (std::is_same_v<Msg, ControlMsg>) {
        if (msg) {
          if (const auto* agents = msg->template get_if<vl_protocol::messages::Agents>())
            kept = agents->agents.capacity() * sizeof(vl_protocol::messages::AgentInfo);
        }
      }
      benchmark::DoNotOptimize(msg);
    }
    extra = g_peak - before;
  }
  state.counters["read"] = read ? 1 : 0;
  state.counters["peak_per_input_byte"] = static_cast<double>(extra) / static_cast<double>(text.size());
  // The min keeps the unsigned subtraction from wrapping when the list's capacity exceeds the
  // measured peak.
  state.counters["beyond_lists_per_input_byte"] =
      static_cast<double>(extra - std::min(extra, kept)) / static_cast<double>(text.size());
}

void BM_HostileLateTagControl(benchmark::State& state) {
  // The tag comes last, so the message type is known only after millions of five-character members
  // have gone by.
  measure_hostile<ControlMsg>(state, padded("{", R"("":0,)", R"("type":"CheckUpdatesNow"})"));
}
BENCHMARK(BM_HostileLateTagControl)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_HostileLateTagSession(benchmark::State& state) {
  measure_hostile<SessionMsg>(state, padded("{", R"("x":)" + kNest + ",", R"("type":"Ping","n":1})"));
}
BENCHMARK(BM_HostileLateTagSession)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_HostileNestedUnknownMember(benchmark::State& state) {
  measure_hostile<SessionMsg>(state, padded(R"({"type":"Ping","n":1,"x":[)", kNest + ",", "[]]}"));
}
BENCHMARK(BM_HostileNestedUnknownMember)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_HostileNestedControl(benchmark::State& state) {
  measure_hostile<ControlMsg>(state, padded(R"({"type":"CheckUpdatesNow","x":[)", "[[]],", "[]]}"));
}
BENCHMARK(BM_HostileNestedControl)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_HostilePaddedAgents(benchmark::State& state) {
  measure_hostile<ControlMsg>(state, padded(R"({"type":"Agents","agents":[)", kAgent + ",", kAgent + "]}"));
}
BENCHMARK(BM_HostilePaddedAgents)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_HostilePaddedAgentsBroken(benchmark::State& state) {
  // Only the last record is malformed, with 0 where the others have false, so a refusal comes
  // after the rest of the list has been read. `kept` is then 0 and the list counts in full.
  measure_hostile<ControlMsg>(
      state, padded(R"({"type":"Agents","agents":[)", kAgent + ",",
                    R"({"machineId":"m","displayName":"d","os":"o","agentVersion":"v","inSession":0}]})"));
}
BENCHMARK(BM_HostilePaddedAgentsBroken)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
