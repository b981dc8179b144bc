/*
 * Points PosixSystemInfo at a temporary tree in place of /proc, /sys and the os-release file, and
 * checks what it parses from there. Disk sizes and the route address come from functions passed
 * in, so those answers do not depend on the machine. The route_ip test is the exception: it asks
 * the real network and accepts that there may be no route.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vl_agent/platform/posix/system_info.hpp"

namespace vl_agent::platform::posix {
namespace {

namespace fs = std::filesystem;

struct Fixture {
  vl_test::TempDir dir;
  Roots roots{dir.path() / "proc", dir.path() / "sys", dir.path() / "etc" / "os-release"};
  std::vector<std::string> asked;

  // The disk function captures this, so the fixture must outlive the system it returns.
  PosixSystemInfo system() {
    return PosixSystemInfo(
        roots,
        [this](const std::string& mount) -> std::optional<DiskSpace> {
          // Notes which mounts were measured, so a test can see the ones that were skipped as well
          // as the results.
          asked.push_back(mount);
          return DiskSpace{"", 2'000'000'000, 1'000'000'000};
        },
        [](AddressFamily f) -> std::optional<std::string> {
          if (f == AddressFamily::V4) return "10.1.2.3";
          return std::nullopt;
        });
  }
};

TEST(PosixSystemInfo, ReadsTheFixtureTree) {
  Fixture f;
  vl_test::write_file(
      f.roots.os_release,
      "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nPRETTY_NAME='Debian GNU/Linux 12 (bookworm)'\n");
  vl_test::write_file(f.roots.proc / "sys" / "kernel" / "osrelease", "6.1.0-18-amd64\n");
  vl_test::write_file(f.roots.proc / "uptime", "12345.67 54321.00\n");
  // MemTotal is not on the first line, so it has to be found by its label; its kB count is
  // multiplied by 1024.
  vl_test::write_file(f.roots.proc / "meminfo", "MemFree:  100 kB\nMemTotal:       16318412 kB\n");
  vl_test::write_file(
      f.roots.proc / "cpuinfo",
      "processor\t: 0\nmodel name\t: AMD Ryzen 7\n\nprocessor\t: 1\nmodel name\t: AMD Ryzen 7\n");
  vl_test::write_file(f.roots.proc / "mounts",
                      "/dev/sda1 / ext4 rw 0 0\nproc /proc proc rw 0 0\ntmpfs /run tmpfs rw 0 0\n"
                      "/dev/sdb1 /mnt/my\\040disk ext4 rw 0 0\n");
  auto sys = f.system();
  EXPECT_EQ(sys.os_name(), "Debian GNU/Linux");
  EXPECT_EQ(sys.os_version(), "12");
  EXPECT_EQ(sys.long_os_version(), "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(sys.kernel_version(), "6.1.0-18-amd64");
  // The fraction is dropped: 12345.67 gives 12345.
  EXPECT_EQ(sys.uptime_secs(), 12345u);
  EXPECT_EQ(sys.total_memory_bytes(), 16318412ull * 1024);
  EXPECT_EQ(sys.cpu_brands(), (std::vector<std::string>{"AMD Ryzen 7", "AMD Ryzen 7"}));
  const auto disks = sys.disks();
  // The proc and tmpfs lines are skipped, and the \040 in the mounts file is decoded to a space
  // before the mount is measured.
  EXPECT_EQ(f.asked, (std::vector<std::string>{"/", "/mnt/my disk"}))
      << "only real file systems are measured";
  ASSERT_EQ(disks.size(), 2u);
  EXPECT_EQ(disks[1].mount, "/mnt/my disk");
  EXPECT_EQ(sys.route_ip(AddressFamily::V4), "10.1.2.3");
}

// On this machine, whatever its network: an address of the asked family, never loopback or
// the wildcard (a machine without a route has none).
TEST(PosixRouteIp, NeverLoopbackOrUnspecified) {
  for (const auto family : {AddressFamily::V4, AddressFamily::V6}) {
    const auto text = route_ip(family);
    if (!text) continue;
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(*text, ec);
    ASSERT_FALSE(ec) << *text;
    EXPECT_EQ(address.is_v4(), family == AddressFamily::V4) << *text;
    EXPECT_FALSE(address.is_loopback()) << *text;
    EXPECT_FALSE(address.is_unspecified()) << *text;
  }
}

TEST(PosixSystemInfo, MissingSourcesGiveEmptyAnswers) {
  Fixture f;
  auto sys = f.system();
  EXPECT_EQ(sys.os_name(), std::nullopt);
  EXPECT_EQ(sys.kernel_version(), std::nullopt);
  // Numbers fall back to 0 and lists to empty, while the texts above give nullopt, so a missing
  // file is never an error.
  EXPECT_EQ(sys.uptime_secs(), 0u);
  EXPECT_EQ(sys.total_memory_bytes(), 0u);
  EXPECT_TRUE(sys.cpu_brands().empty());
  EXPECT_TRUE(sys.disks().empty());
  EXPECT_TRUE(sys.net_interfaces().empty());
  EXPECT_TRUE(sys.battery_capacities().empty());
}

TEST(PosixSystemInfo, ListsInterfacesAndBatteries) {
  Fixture f;
  const auto net = f.roots.sys / "class" / "net";
  vl_test::write_file(net / "eth0" / "address", "00:1a:2b:3c:4d:5e\n");
  // The "device" entry is what sets has_device; lo gets none.
  fs::create_directories(net / "eth0" / "device");
  vl_test::write_file(net / "lo" / "address", "00:00:00:00:00:00\n");
  const auto power = f.roots.sys / "class" / "power_supply";
  vl_test::write_file(power / "BAT0" / "capacity", "87\n");
  // A supply without a capacity file is left out of the batteries.
  vl_test::write_file(power / "AC" / "online", "1\n");
  auto sys = f.system();
  auto nets = sys.net_interfaces();
  // Directory entries come in no fixed order, so they are sorted before being checked by index.
  std::sort(nets.begin(), nets.end(), [](auto& a, auto& b) { return a.name < b.name; });
  ASSERT_EQ(nets.size(), 2u);
  EXPECT_EQ(nets[0].name, "eth0");
  EXPECT_TRUE(nets[0].has_device);
  // The file's text is handed on raw, with its line feed; trimming is left to the caller.
  EXPECT_EQ(nets[0].address, "00:1a:2b:3c:4d:5e\n");
  EXPECT_EQ(nets[1].name, "lo");
  EXPECT_FALSE(nets[1].has_device);
  EXPECT_EQ(sys.battery_capacities(), (std::vector<std::optional<std::string>>{"87\n"}));
}

}  // namespace
}  // namespace vl_agent::platform::posix
