// Reading and writing the largest message the agent sends on every
// connection: a registration with a fully populated inventory.
#include <benchmark/benchmark.h>

#include "vl_protocol/messages/control.hpp"

namespace {

using namespace vl_protocol::messages;

ControlMsg registration() {
  Inventory inv;
  inv.os_name = "Debian GNU/Linux";
  inv.os_version = "12 (bookworm)";
  inv.kernel = "6.1.0-18-amd64";
  inv.cpu = "AMD Ryzen 7 PRO 5850U with Radeon Graphics";
  inv.cores = 16;
  inv.ram_mb = 31744;
  for (int i = 0; i < 16; ++i) inv.disks.push_back({"/mnt/volume" + std::to_string(i), 512, 128});
  inv.uptime_secs = 86400;
  inv.user = "ann";
  inv.local_ips = {"192.168.1.20", "10.8.0.3", "fe80::1ff:fe23:4567:890a", "172.17.0.1"};
  inv.macs = {"02:00:00:00:00:01", "02:00:00:00:00:02", "02:00:00:00:00:03"};
  inv.pending_reboot = false;
  inv.defender = DefenderStatus{true, true, 1};
  inv.firewall_on = true;
  inv.bitlocker_system = "off";
  inv.last_update_install = "2024-05-01";
  inv.battery_percent = 87;
  inv.manufacturer = "Lenovo";
  inv.model = "ThinkPad T14s";
  inv.serial = "PF3ABCDE";
  return RegisterAgent{"7f8e2c1a-5d3b-4e6f-9a0b-1c2d3e4f5a6b", "ann-laptop",    "0.1.0", "linux x86_64",
                       "tenant-key-0123456789abcdef",          inv.sanitized(), false};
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
