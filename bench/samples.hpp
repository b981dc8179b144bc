// The messages the benchmarks time: screen frames, file chunks and a registration,
// shaped like what a 1080p desktop, the file service and a workstation produce.
#pragma once

#include <cstdint>
#include <random>
#include <string>

#include "vl_protocol/messages/control.hpp"
#include "vl_protocol/messages/session.hpp"

namespace vl_bench {

using vl_protocol::Bytes;
using vl_protocol::messages::FileUpload;
using vl_protocol::messages::RegisterAgent;
using vl_protocol::messages::ScreenFrame;
using vl_protocol::messages::Tile;

// The file service's chunk size.
inline constexpr std::size_t kChunkBytes = 256 * 1024;

inline Bytes noise(std::size_t n, std::mt19937& rng) {
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// A 1920x1080 screen in 64-pixel tiles of typical JPEG size (750 to 850 bytes):
// about 567 kB of text.
inline ScreenFrame full_frame() {
  std::mt19937 rng(1);
  ScreenFrame frame{1, {}};
  for (std::uint32_t row = 0; row < 17; ++row)
    for (std::uint32_t col = 0; col < 30; ++col)
      frame.tiles.push_back(Tile{col * 64, row * 64, 64, 64, noise(750 + rng() % 100, rng)});
  return frame;
}

// `count` tiles of `tile_bytes` each, thirty to a row: frames of any size.
inline ScreenFrame frame_of_tiles(std::size_t count, std::size_t tile_bytes, unsigned seed) {
  std::mt19937 rng(seed);
  ScreenFrame frame{1, {}};
  for (std::size_t i = 0; i < count; ++i)
    frame.tiles.push_back(Tile{static_cast<std::uint32_t>(i % 30) * 64,
                               static_cast<std::uint32_t>(i / 30) * 64, 64, 64, noise(tile_bytes, rng)});
  return frame;
}

// One file chunk of `bytes` (a 256 KiB chunk is about 350 kB of text).
inline FileUpload upload_chunk(std::size_t bytes = kChunkBytes, bool last = false) {
  std::mt19937 rng(2);
  return {*vl_protocol::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8"), "/home/user/big.iso", 1'048'576,
          noise(bytes, rng), last};
}

// A workstation's registration with its whole inventory: about 1.6 kB of text.
inline RegisterAgent registration() {
  using namespace vl_protocol::messages;
  Inventory inv;
  inv.os_name = "Debian GNU/Linux";
  inv.os_version = "12 (bookworm)";
  inv.kernel = "6.1.0-18-amd64";
  inv.cpu = "AMD Ryzen 9 7950X 16-Core Processor";
  inv.cores = 32;
  inv.ram_mb = 64'000;
  for (int i = 0; i < 10; ++i) inv.disks.push_back(DiskInfo{"/mnt/volume" + std::to_string(i), 2000, 1200});
  inv.uptime_secs = 360'000;
  inv.user = "ann.example";
  inv.local_ips = {"192.168.1.20", "fe80::1ff:fe23:4567:890a",     "10.8.0.2",
                   "172.17.0.1",   "2001:db8:85a3::8a2e:370:7334", "100.64.12.7"};
  inv.macs = {"AA:BB:CC:DD:EE:FF", "02:42:AC:11:00:02", "52:54:00:12:34:56"};
  inv.pending_reboot = false;
  inv.defender = DefenderStatus{true, true, 2};
  inv.firewall_on = true;
  inv.bitlocker_system = "off";
  inv.last_update_install = "2026-12-01";
  inv.battery_percent = 80;
  inv.manufacturer = "Example Computers Incorporated";
  inv.model = "Workstation Pro 9000 Series Mark II";
  inv.serial = "SN-0123456789-ABCDEF";
  return {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0",
          "Ann's workstation in the third floor office",
          "1.4.2",
          "linux x86_64",
          "tk_live_5f2a9c0e7b1d4f6a8c3e5b7d9f1a2c4e6b8d0f2a4c6e8b0d2f4a6c8e0b2d4f6",
          inv,
          false};
}

}  // namespace vl_bench
