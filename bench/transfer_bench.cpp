// File transfer through the whole session path on one core (goal: at least 400 MB/s of file
// bytes each way). Download: read, 256 KiB chunks, base64, JSON, seal, frame. Upload: frame,
// open, JSON, base64, write through the partial file and rename.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "vl_agent/runtime/heap.hpp"
#include "vl_agent/session/files.hpp"
#include "vl_protocol/crypto.hpp"
#include "vl_protocol/messages/session.hpp"

namespace {

// The heap as vl-agent runs it: without the pinned thresholds every chunk is mapped afresh.
[[maybe_unused]] const bool kHeapPinned = [] {
  vl_agent::runtime::pin_heap_thresholds();
  return true;
}();

namespace fs = std::filesystem;
using vl_protocol::crypto::Role;
using vl_protocol::crypto::SessionCipher;
using vl_protocol::messages::FileChunk;
using vl_protocol::messages::FileUpload;
using vl_protocol::messages::SessionMsg;

constexpr vl_protocol::envelope::SessionId kSession = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr std::size_t kFileBytes = 32 * 1024 * 1024;
const vl_protocol::Uuid kId = *vl_protocol::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");

vl_protocol::crypto::Key key() {
  vl_protocol::crypto::Key k{};
  k.fill(0x42);
  return k;
}

// A scratch directory with one file of random bytes, removed at exit.
struct Scratch {
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "vl-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    std::mt19937_64 rng(7);
    std::string data(kFileBytes, '\0');
    for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
      const auto v = rng();
      std::memcpy(data.data() + i, &v, 8);
    }
    std::ofstream(dir / "source.bin", std::ios::binary) << data;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
};

Scratch& scratch() {
  static Scratch s;
  return s;
}

void BM_DownloadPath(benchmark::State& state) {
  const fs::path source = scratch().dir / "source.bin";
  SessionCipher agent(key(), kSession, Role::Agent);
  std::size_t frame_bytes = 0;
  for (auto _ : state) {
    // Named members rather than a structured binding: clang 14 cannot capture one in a lambda.
    auto queue = vl_agent::files::AckQueue::make();
    auto& acks = queue.sender;
    auto& receiver = queue.receiver;
    std::atomic<bool> cancel{false};
    vl_agent::session::SendFn send = [&](const SessionMsg& msg) {
      const auto frame = agent.seal_to_bytes(msg);
      frame_bytes = frame.size();
      benchmark::DoNotOptimize(frame.data());
      if (auto* c = msg.get_if<FileChunk>()) acks.send(c->offset + c->data.size());
    };
    vl_agent::files::download(source.string(), kId, send, receiver, cancel, {scratch().dir});
  }
  state.counters["frame_bytes"] = static_cast<double>(frame_bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_DownloadPath)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UploadPath(benchmark::State& state) {
  // The technician's frames, sealed once; each pass opens them with a fresh receiving cipher.
  const std::string data = [] {
    std::ifstream in(scratch().dir / "source.bin", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }();
  const fs::path target = scratch().dir / "uploaded.bin";
  SessionCipher tech(key(), kSession, Role::Technician);
  std::vector<vl_protocol::Bytes> frames;
  for (std::size_t off = 0; off < data.size(); off += vl_agent::files::kChunkSize) {
    const std::size_t n = std::min(vl_agent::files::kChunkSize, data.size() - off);
    FileUpload up{kId, target.string(), off,
                  vl_protocol::Bytes(data.begin() + static_cast<std::ptrdiff_t>(off),
                                     data.begin() + static_cast<std::ptrdiff_t>(off + n)),
                  off + n == data.size()};
    frames.push_back(tech.seal_to_bytes(up));
  }
  for (auto _ : state) {
    SessionCipher agent(key(), kSession, Role::Agent);
    std::optional<vl_agent::files::Upload> upload;
    for (const auto& frame : frames) {
      auto msg = agent.open(*vl_protocol::envelope::Envelope::from_bytes(frame));
      if (!msg) std::abort();
      const auto* up = msg->get_if<FileUpload>();
      if (!upload) {
        auto started = vl_agent::files::Upload::start(up->path, scratch().dir);
        if (!started) std::abort();
        upload.emplace(std::move(started.value()));
      }
      if (!upload->write(up->offset, up->data, up->eof)) std::abort();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_UploadPath)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
