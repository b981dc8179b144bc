/*
 * Feeds raw system readings to the inventory functions and checks the cleaned-up record that comes
 * out. FakeSystem stands in for the platform: its defaults describe a working machine, and each
 * test overrides the fields it cares about before calling collect, unix_macs, unix_battery or
 * add_health. The tests pin down the fallbacks, filters, rounding and ordering applied between
 * reading and record.
 */
#include "vl_agent/session/inventory.hpp"

#include <gtest/gtest.h>

#include <map>

namespace vl_agent::inventory {
namespace {

using platform::AddressFamily;
using platform::DiskSpace;
using platform::NetInterface;

// A machine described by plain fields.
struct FakeSystem final : platform::SystemInfo {
  std::optional<std::string> name = "Debian GNU/Linux", long_version = "Debian GNU/Linux 12 (bookworm)",
                             version = "12", kernel = "6.1.0-18-amd64";
  std::uint64_t uptime = 4242;
  std::uint64_t memory = 16ull << 30;
  // One entry per core, so the core count is the length of this list. The padding on the first
  // brand has to be trimmed away in the result.
  std::vector<std::string> cpus = {"  Intel(R) Core(TM) i7  ", "Intel(R) Core(TM) i7"};
  std::vector<DiskSpace> disk_list;
  // v6 has no initial value, so by default the machine has an IPv4 route and no IPv6 one.
  std::optional<std::string> v4 = "192.168.1.20", v6;
  std::vector<NetInterface> nets;
  // An entry without a value is a battery whose capacity could not be read, as opposed to an empty
  // list, which means no battery.
  std::vector<std::optional<std::string>> batteries;
  std::map<std::string, std::string> env;

  std::optional<std::string> os_name() const override { return name; }
  std::optional<std::string> long_os_version() const override { return long_version; }
  std::optional<std::string> os_version() const override { return version; }
  std::optional<std::string> kernel_version() const override { return kernel; }
  std::uint64_t uptime_secs() const override { return uptime; }
  std::uint64_t total_memory_bytes() const override { return memory; }
  std::vector<std::string> cpu_brands() const override { return cpus; }
  std::vector<DiskSpace> disks() const override { return disk_list; }
  std::optional<std::string> route_ip(AddressFamily f) const override {
    return f == AddressFamily::V4 ? v4 : v6;
  }
  std::vector<NetInterface> net_interfaces() const override { return nets; }
  std::vector<std::optional<std::string>> battery_capacities() const override { return batteries; }
  std::optional<std::string> env_text(const std::string& n) const override {
    auto it = env.find(n);
    // An unset variable gives no value rather than an empty string, which lets collect go on from
    // USERNAME to USER.
    if (it == env.end()) return std::nullopt;
    return it->second;
  }
};

TEST(Inventory, CollectFillsEveryFieldFromTheSystem) {
  FakeSystem sys;
  sys.env = {{"USER", "ann"}};
  sys.v6 = "2001:db8::5";
  const auto inv = collect(sys);
  EXPECT_EQ(inv.os_name, "Debian GNU/Linux");
  // The long version is preferred; the short "12" serves when the long one is missing, as the next
  // test shows.
  EXPECT_EQ(inv.os_version, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(inv.kernel, "6.1.0-18-amd64");
  EXPECT_EQ(inv.cpu, "Intel(R) Core(TM) i7");
  EXPECT_EQ(inv.cores, 2u);
  // 16 GiB counted in units of 1024 * 1024 bytes: 16 * 1024 = 16384. Disk sizes below use decimal
  // units instead.
  EXPECT_EQ(inv.ram_mb, 16384u);
  EXPECT_EQ(inv.uptime_secs, 4242u);
  EXPECT_EQ(inv.user, "ann") << "USER serves when USERNAME is unset";
  EXPECT_EQ(inv.local_ips, (std::vector<std::string>{"192.168.1.20", "2001:db8::5"}));
  EXPECT_TRUE(inv.macs.empty());
  EXPECT_FALSE(inv.battery_percent.has_value());
}

TEST(Inventory, CollectFallsBackWhenTheSystemKnowsLittle) {
  FakeSystem sys;
  sys.long_version.reset();
  sys.kernel.reset();
  sys.cpus.clear();
  sys.v4.reset();
  // With both variables set, USERNAME wins.
  sys.env = {{"USERNAME", "bob"}, {"USER", "ann"}};
  auto inv = collect(sys);
  EXPECT_EQ(inv.os_version, "12");
  EXPECT_EQ(inv.kernel, "");
  EXPECT_EQ(inv.cpu, "");
  EXPECT_EQ(inv.cores, 0u);
  EXPECT_EQ(inv.user, "bob");
  EXPECT_TRUE(inv.local_ips.empty()) << "no route, no address";
  // With the short version gone too there is nothing left to fall back on, and the fields become
  // empty strings.
  sys.version.reset();
  sys.env.clear();
  inv = collect(sys);
  EXPECT_EQ(inv.os_version, "");
  EXPECT_EQ(inv.user, "");
}

TEST(Inventory, DisksSkipSmallPartitionsAndRepeatedMounts) {
  FakeSystem sys;
  // Each row is mount point, total bytes and free bytes. The limit is 1,000,000,000 bytes in
  // total: /home is one byte short and is left out, while /data just reaches it.
  sys.disk_list = {
      {"/boot", 500'000'000, 400'000'000},
      {"/", 256'000'000'000, 100'500'000'000},
      {"/home", 999'999'999, 1},
      {"/data", 1'000'000'000, 999'999'999},
      {"/", 256'000'000'000, 1'000'000'000},  // a bind mount listed twice
  };
  const auto inv = collect(sys);
  ASSERT_EQ(inv.disks.size(), 2u);
  // Sizes are whole decimal gigabytes rounded down: 100,500,000,000 free gives 100, and
  // 999,999,999 gives 0. For the repeated "/" the first entry counts; the second would have given
  // 1 free.
  EXPECT_EQ(inv.disks[0], (vl_protocol::messages::DiskInfo{"/", 256, 100}));
  EXPECT_EQ(inv.disks[1], (vl_protocol::messages::DiskInfo{"/data", 1, 0}));
}

TEST(Inventory, MacsComeFromDeviceBackedInterfacesInNameOrder) {
  FakeSystem sys;
  // An interface counts if its flag is true and its text reads as an address. That leaves eth0 and
  // wlan0, which come out sorted by name although wlan0 is listed first, in upper case and without
  // the line break.
  sys.nets = {
      {"wlan0", true, "a0:b1:c2:d3:e4:f5\n"},
      {"lo", false, "00:00:00:00:00:00\n"},
      {"eth0", true, "00:1a:2b:3c:4d:5e\n"},
      {"docker0", false, "02:42:ac:11:00:02\n"},
      {"eth1", true, "not a mac"},
      {"eth2", true, std::nullopt},
      {"usb0", true, "00:00:00:00:00:00"},  // no address to wake: the MAC reader refuses it
  };
  EXPECT_EQ(unix_macs(sys), (std::vector<std::string>{"00:1A:2B:3C:4D:5E", "A0:B1:C2:D3:E4:F5"}));
}

TEST(Inventory, BatteryIsTheFirstCapacityThatReads) {
  struct Case {
    std::vector<std::optional<std::string>> capacities;
    std::optional<std::uint8_t> want;
  };
  // The first text that reads as a number from 0 to 255 is taken, and blanks and a plus sign are
  // accepted. "256" and "-1" don't fit in eight bits and are passed over, so that row gives 255.
  // There is no cap at 100: 101 comes through unchanged.
  const Case cases[] = {
      {{"87\n", "40\n"}, 87},
      {{}, std::nullopt},
      {{std::nullopt, " +40 "}, 40},
      {{"full", "256", "-1", "255"}, 255},
      {{"101"}, 101},
  };
  for (const auto& c : cases) {
    FakeSystem sys;
    sys.batteries = c.capacities;
    EXPECT_EQ(unix_battery(sys), c.want);
  }
}

TEST(Inventory, AddHealthReplacesMacsAndBattery) {
  FakeSystem sys;
  sys.nets = {{"eth0", true, "00:1a:2b:3c:4d:5e"}};
  sys.batteries = {"50"};
  vl_protocol::messages::Inventory inv;
  // An old entry shows that the list is replaced, not appended to.
  inv.macs = {"old"};
  add_health(inv, sys);
  EXPECT_EQ(inv.macs, std::vector<std::string>{"00:1A:2B:3C:4D:5E"});
  EXPECT_EQ(inv.battery_percent, 50);
}

}  // namespace
}  // namespace vl_agent::inventory
