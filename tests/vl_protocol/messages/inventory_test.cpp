/*
 * Tests the machine inventory record in two stages: reading it from JSON, then cleaning it with
 * sanitized(). Reading checks types, integer ranges and required fields, but lets odd content
 * through, such as a battery level of 255. sanitized() returns a bounded copy by clipping texts,
 * shortening lists and normalising values. Most cleaning tests start from base(), alter a few
 * fields and compare the copy with the expected result.
 */
#include "vl_protocol/messages/inventory.hpp"

#include <gtest/gtest.h>

namespace vl_protocol::messages {
namespace {

// Every value here is already within the limits, so sanitized() returns it unchanged. Keep it so:
// a difference seen in a test must come from the field that test altered.
Inventory base() {
  Inventory inv;
  inv.os_name = "Debian";
  inv.os_version = "12";
  inv.kernel = "6.1";
  inv.cpu = "cpu";
  inv.cores = 4;
  inv.ram_mb = 8192;
  inv.disks = {{"/", 100, 50}};
  inv.uptime_secs = 60;
  inv.user = "ann";
  inv.local_ips = {"10.0.0.2"};
  return inv;
}

// Needed for multi-byte characters and pairs, since the std::string fill constructor repeats a
// single char only.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.append(unit);
  return out;
}

Result<Inventory> read(std::string_view text) {
  return fields::from_json<Inventory>(text);
}

// Holds the ten required fields without the outer braces, so that cases can append more. The order
// is that of the writer, which lets the round trip below compare texts directly.
constexpr std::string_view kRequired =
    R"("osName":"o","osVersion":"v","kernel":"k","cpu":"c","cores":1,"ramMb":2,"disks":[],"uptimeSecs":3,"user":"u","localIps":[])";

TEST(InventoryRecord, RequiredDefaultedAndOptionalFields) {
  auto inv = read("{" + std::string(kRequired) + "}");
  ASSERT_TRUE(inv) << inv.error();
  EXPECT_TRUE(inv->macs.empty());
  EXPECT_FALSE(inv->pending_reboot || inv->defender || inv->firewall_on || inv->bitlocker_system ||
               inv->last_update_install || inv->battery_percent || inv->manufacturer || inv->model ||
               inv->serial);
  // Missing optional fields and an empty macs list are left out, not written as null or [].
  EXPECT_EQ(fields::to_json(*inv), "{" + std::string(kRequired) + "}");

  EXPECT_EQ(
      read(
          R"({"osName":"o","osVersion":"v","kernel":"k","cpu":"c","cores":1,"ramMb":2,"disks":[],"uptimeSecs":3,"user":"u"})")
          .error(),
      "missing field `localIps`");

  struct Case {
    std::string extra;
    std::string error;  // empty: reads
  };
  // Each extra follows the required fields in the same object. That is why "disks" is reported as
  // a duplicate before its short entry matters. The value 255 still fits u8, and 256 is the first
  // to fail.
  const Case cases[] = {
      {R"("batteryPercent":255)", ""},
      {R"("batteryPercent":256)", "invalid value: integer `256`, expected u8"},
      {R"("defender":{})", ""},
      {R"("defender":[true,false,7])", ""},
      {R"("defender":[true,false,7,1])", "invalid length 4, expected 3 elements in sequence"},
      {R"("defender":{"signaturesAgeDays":-1})", "invalid value: integer `-1`, expected u32"},
      {R"("macs":null)", "invalid type: null, expected a sequence"},
      {R"("pendingReboot":null,"serial":null)", ""},
      {R"("disks":[["/",1]])", "duplicate field `disks`"},
  };
  for (const auto& c : cases) {
    auto r = read("{" + std::string(kRequired) + "," + c.extra + "}");
    EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.extra;
  }
  EXPECT_EQ(
      read(
          R"({"osName":"o","osVersion":"v","kernel":"k","cpu":"c","cores":-1,"ramMb":2,"disks":[],"uptimeSecs":3,"user":"u","localIps":[]})")
          .error(),
      "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(
      read(
          R"({"osName":"o","osVersion":"v","kernel":"k","cpu":"c","cores":1,"ramMb":2,"disks":[["/",1]],"uptimeSecs":3,"user":"u","localIps":[]})")
          .error(),
      "invalid length 2, expected struct DiskInfo with 3 elements");

  // An empty defender object is present, unlike a missing one: both flags default to false and the
  // signature age stays out of the output.
  auto defender = read("{" + std::string(kRequired) + R"(,"defender":{}})");
  ASSERT_TRUE(defender);
  EXPECT_EQ(defender->defender, DefenderStatus{});
  EXPECT_EQ(fields::to_json(*defender->defender), R"({"enabled":false,"realtime":false})");
}

TEST(InventoryRecord, ArrayFormNeedsTheFirstTenElements) {
  // Left without its closing bracket so that each case can end the array or extend it.
  const std::string ten = R"(["o","v","k","c",1,2,[],3,"u",[])";
  EXPECT_TRUE(read(ten + "]"));
  // The message names all 20 fields, although ten elements are enough.
  EXPECT_EQ(read(R"(["o","v","k","c",1,2,[],3,"u"])").error(),
            "invalid length 9, expected struct Inventory with 20 elements");
  // The added ten start with macs and follow the field order. The null in third place is defender,
  // and "s" at the end is serial.
  const std::string twenty = ten + R"(,["AA:BB:CC:DD:EE:FF"],true,null,false,"on","x",50,"m","n","s")";
  auto full = read(twenty + "]");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->serial, "s");
  EXPECT_FALSE(full->defender);
  EXPECT_EQ(read(twenty + ",null]").error(), "invalid length 21, expected 20 elements in sequence");
}

TEST(InventorySanitize, ClipsTextsByCharactersAfterRemovingControls) {
  Inventory inv = base();
  inv.os_name = std::string(70, 'a');
  inv.cpu = std::string(200, 'c');
  // 70 characters take 140 bytes. Clipping keeps 64 whole characters, hence the 128 bytes checked
  // below; a limit in bytes would keep only 32.
  inv.kernel = repeat("\xC3\xA9", 70);  // é: two bytes each
  // The literal is split because a hex escape takes in all hex digits that follow: "\x07b" would
  // be one escape. The bytes C2 85 encode U+0085, a control character outside ASCII.
  inv.user =
      "a\x07"
      "b\tc\nd\x7F"
      "e\xC2\x85"
      "f\xC2\xA0g";
  // Controls go first: 140 characters become 70 and are then clipped to 64. In the other order
  // only 32 would remain.
  inv.os_version = repeat("x\x01", 70);
  const Inventory out = inv.sanitized();
  EXPECT_EQ(out.os_name, std::string(64, 'a'));
  EXPECT_EQ(out.cpu, std::string(128, 'c'));
  EXPECT_EQ(out.kernel, repeat("\xC3\xA9", 64));
  EXPECT_EQ(out.kernel.size(), 128u);
  EXPECT_EQ(out.user, "abcdef\xC2\xA0g");  // no-break space is no control character
  EXPECT_EQ(out.os_version, std::string(64, 'x'));
  // Invalid UTF-8 becomes U+FFFD, one character each.
  inv.os_name = "ab\xFF\xC3" + std::string(70, 'z');
  // FF and the C3 that lacks its second byte give two replacement characters. With "ab" they use
  // four of the 64 places, which leaves 60 for z.
  EXPECT_EQ(inv.sanitized().os_name, "ab\xEF\xBF\xBD\xEF\xBF\xBD" + std::string(60, 'z'));
}

TEST(InventorySanitize, BoundsListsAndClipsTheirEntries) {
  Inventory inv = base();
  // Removes the disk from base(), so that index i in the result matches the loop value.
  inv.disks.clear();
  for (std::uint64_t i = 0; i < 20; ++i)
    inv.disks.push_back({std::to_string(i) + std::string(70, 'm'), i, i + 1});
  inv.disks.push_back({"", 0, 0});
  // Ten addresses are cut to the first eight. The empty one stays and takes a place, and the long
  // one is clipped to 45 characters.
  inv.local_ips = {std::string(50, '1'), "", "3", "4", "5", "6", "7", "8", "9", "10"};
  const Inventory out = inv.sanitized();
  ASSERT_EQ(out.disks.size(), 16u);
  for (std::uint64_t i = 0; i < 16; ++i) {
    // The number counts towards the 64 characters: disk 10 keeps its two digits and 62 times m.
    EXPECT_EQ(out.disks[i].mount, (std::to_string(i) + std::string(70, 'm')).substr(0, 64));
    EXPECT_EQ(out.disks[i].total_gb, i);
    EXPECT_EQ(out.disks[i].free_gb, i + 1);
  }
  EXPECT_EQ(out.local_ips,
            (std::vector<std::string>{std::string(45, '1'), "", "3", "4", "5", "6", "7", "8"}));

  // A mount that is empty after control characters are removed keeps its entry and sizes.
  Inventory empty_mount = base();
  empty_mount.disks = {{"\n", 1, 1}};
  EXPECT_EQ(empty_mount.sanitized().disks, (std::vector<DiskInfo>{{"", 1, 1}}));
}

TEST(InventorySanitize, HealthFields) {
  struct TextCase {
    std::optional<std::string> in, out;
  };
  // Blank texts become absent, and Unicode white space counts as blank. The test for blank follows
  // clipping, so 64 spaces and an x lose the x and then the whole value. Outer spaces around real
  // text are kept.
  const TextCase hardware[] = {
      {"   ", std::nullopt},
      {"\t", std::nullopt},
      {"\xC2\xA0\xE3\x80\x80", std::nullopt},  // white space only
      {"", std::nullopt},
      {" SN 1 ", " SN 1 "},
      {std::string(70, 's'), std::string(64, 's')},
      {std::string(64, ' ') + "x", std::nullopt},  // the clipped text is blank
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : hardware) {
    Inventory inv = base();
    inv.manufacturer = inv.model = inv.serial = c.in;
    const Inventory out = inv.sanitized();
    EXPECT_EQ(out.manufacturer, c.out);
    EXPECT_EQ(out.model, c.out);
    EXPECT_EQ(out.serial, c.out);
  }
  Inventory updates = base();
  updates.last_update_install = std::string(40, 'u');
  EXPECT_EQ(updates.sanitized().last_update_install, std::string(32, 'u'));

  // Only exact spellings pass. Any other text here, even an empty one, becomes "unknown", while an
  // absent value stays absent.
  const TextCase bitlocker[] = {
      {"on", "on"},       {"off", "off"},  {"suspended", "suspended"}, {"On", "unknown"},
      {" on", "unknown"}, {"", "unknown"}, {"unknown", "unknown"},     {std::nullopt, std::nullopt},
  };
  for (const auto& c : bitlocker) {
    Inventory inv = base();
    inv.bitlocker_system = c.in;
    EXPECT_EQ(inv.sanitized().bitlocker_system, c.out) << c.in.value_or("none");
  }

  // Levels above 100 are lowered to 100; zero is a real reading and stays.
  const std::pair<std::optional<std::uint8_t>, std::optional<std::uint8_t>> battery[] = {
      {250, 100}, {101, 100}, {100, 100}, {0, 0}, {std::nullopt, std::nullopt}};
  for (const auto& [in, out] : battery) {
    Inventory inv = base();
    inv.battery_percent = in;
    EXPECT_EQ(inv.sanitized().battery_percent, out);
  }

  // A false flag must not turn into an absent one, and large numbers are not capped.
  Inventory untouched = base();
  untouched.pending_reboot = true;
  untouched.firewall_on = false;
  untouched.defender = DefenderStatus{true, false, 400};
  untouched.cores = 0xFFFFFFFF;
  EXPECT_EQ(untouched.sanitized(), untouched);
}

TEST(InventorySanitize, NormalisesMacAddresses) {
  struct Case {
    std::vector<std::string> in, out;
  };
  const std::string a = "02:00:00:00:00:0A", b = "02:00:00:00:00:0B";
  // Hyphens, dots, no separators and outer white space are accepted, and the result is upper case
  // with colons. Neighbouring spellings of one address merge after this step. Text that is no
  // address, the all-zero address, a multicast address (low bit of the first byte set) and one
  // with five bytes are dropped. At most eight remain, the first ones.
  const Case cases[] = {
      {{"aa-bb-cc-dd-ee-ff", "AABB.CCDD.EEFF", "zz"}, {"AA:BB:CC:DD:EE:FF"}},
      {{a, b, a}, {a, b, a}},
      {{" 02-00-00-00-00-0a\t", "02000000000A", b}, {a, b}},
      {{"00:00:00:00:00:00", "01:00:5e:00:00:01", "02:00:00:00:00"}, {}},
      {{"02:00:00:00:00:01", "02:00:00:00:00:02", "02:00:00:00:00:03", "02:00:00:00:00:04",
        "02:00:00:00:00:05", "02:00:00:00:00:06", "02:00:00:00:00:07", "02:00:00:00:00:08",
        "02:00:00:00:00:09", "02:00:00:00:00:10", "02:00:00:00:00:11", "02:00:00:00:00:12"},
       {"02:00:00:00:00:01", "02:00:00:00:00:02", "02:00:00:00:00:03", "02:00:00:00:00:04",
        "02:00:00:00:00:05", "02:00:00:00:00:06", "02:00:00:00:00:07", "02:00:00:00:00:08"}},
      // Duplicates go before the limit counts.
      {{a, a, a, a, a, a, a, a, a, b}, {a, b}},
  };
  for (const auto& c : cases) {
    Inventory inv = base();
    inv.macs = c.in;
    EXPECT_EQ(inv.sanitized().macs, c.out) << c.in.front();
  }
  Inventory none = base();
  none.macs = {"zz"};
  // A list emptied by cleaning disappears from the JSON, just like one that was never filled.
  EXPECT_EQ(fields::to_json(none.sanitized()).find("macs"), std::string::npos);
}

TEST(InventorySanitize, IsIdempotent) {
  // Fills the fields with input that needs nearly every kind of cleaning, so a rule whose own
  // output would be changed by a second pass shows up.
  Inventory inv = base();
  inv.os_name = repeat("\xC3\xA9\x01", 80);
  // E2 82 begins a three-byte character that the space cuts short.
  inv.cpu = "bad \xE2\x82 utf8" + std::string(200, 'q');
  inv.user = "u\xF0\x9F\x98";
  for (int i = 0; i < 20; ++i) inv.disks.push_back({std::string(100, 'd'), 1, 2});
  inv.local_ips.assign(12, std::string(60, 'f'));
  inv.macs = {"aa-bb-cc-dd-ee-ff", "AABB.CCDD.EEFF", "02-00-00-00-00-01", "bogus"};
  inv.manufacturer = std::string(100, 'm');
  inv.model = " \t ";
  inv.serial = " x ";
  inv.last_update_install = repeat("\xE2\x80\x83", 40);  // em spaces: blank after clipping
  inv.bitlocker_system = "ON";
  inv.battery_percent = 180;
  const Inventory once = inv.sanitized();
  EXPECT_EQ(once.sanitized(), once);
  // Repeats the check on a temporary copy, while the line above calls it on a const object.
  EXPECT_EQ(Inventory(once).sanitized(), once);
  EXPECT_EQ(base().sanitized(), base());
}

}  // namespace
}  // namespace vl_protocol::messages
