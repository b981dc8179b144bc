/*
 * Pins down how hardware address texts are read and printed, and what is built for waking a
 * machine: the packet itself and the broadcast targets. Formatted addresses go back through the
 * parser to prove that the two agree. The broadcast cases compare the whole result list, so order
 * and the absence of duplicates are checked along with the values.
 */
#include "vl_protocol/wol.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vl_protocol::wol {
namespace {

TEST(Mac, ParsesTrimmedHyphenFormAndFormatsUpperCaseWithColons) {
  const auto mac = parse_mac(" 00-1a-2B-3c-4D-5e ");
  ASSERT_TRUE(mac);
  EXPECT_EQ(*mac, (Mac{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}));
  EXPECT_EQ(format_mac(*mac), "00:1A:2B:3C:4D:5E");
  EXPECT_EQ(format_mac(Mac{0x0a, 0, 0xff, 1, 2, 3}), "0A:00:FF:01:02:03");
}

TEST(Mac, AcceptsEverySeparatorStyle) {
  const Mac expected{0x02, 0xAB, 0xCD, 0xEF, 0x01, 0x23};
  // U+3000, written as its UTF-8 bytes, is trimmed like a tab. Its literal ends before the digits
  // because a hex escape takes in every hex digit that follows it.
  for (const char* text :
       {"02:ab:cd:ef:01:23", "02-AB-CD-EF-01-23", "02ab.cdef.0123", "02abcdef0123", "02:ab-cd.ef0123",
        "\t\xE3\x80\x80"
        "02abcdef0123\n",
        "-02abcdef0123:"}) {
    const auto mac = parse_mac(text);
    ASSERT_TRUE(mac) << text;
    EXPECT_EQ(*mac, expected) << text;
  }
}

TEST(Mac, RefusesUnusableTexts) {
  for (const char* text : {
           "00:00:00:00:00:00",                        // all zero
           "FF:FF:FF:FF:FF:FF",                        // broadcast
           "01:00:5E:00:00:01",                        // multicast
           "03:00:00:00:00:01",                        // any group bit
           "02:ab:cd:ef:01:2",                         // 11 digits
           "02:ab:cd:ef:01:234",                       // 13 digits
           "02:ab:cd ef:01:23",                        // inner blank
           "02:ab:cd:ef:01:2g",                        // not hexadecimal
           "02:ab:cd:ef:01:\xEF\xBC\x92\xEF\xBC\x93",  // full-width digits
           "",
       })
    EXPECT_FALSE(parse_mac(text)) << text;
}

TEST(Mac, FormattedUnicastAddressesReadBack) {
  // First octets 02, FE and 00 are even, so the group bit is clear; one set bit in the last
  // address is enough to make it usable.
  for (const Mac& mac :
       {Mac{0x02, 0, 0, 0, 0, 0}, Mac{0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, Mac{0, 0, 0, 0, 0, 1}}) {
    const auto back = parse_mac(format_mac(mac));
    ASSERT_TRUE(back) << format_mac(mac);
    EXPECT_EQ(*back, mac);
  }
}

TEST(MagicPacket, SixFfThenTheAddressSixteenTimes) {
  const Mac mac{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
  const MagicPacket packet = magic_packet(mac);
  // 6 + 16 * 6 = 102. The size must hold before the loops index the packet; the last index, 101,
  // maps to (101 - 6) % 6 = 5, the final octet.
  ASSERT_EQ(packet.size(), 102u);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(packet[i], 0xFF);
  for (std::size_t i = 6; i < packet.size(); ++i) EXPECT_EQ(packet[i], mac[(i - 6) % 6]) << i;
}

TEST(Broadcasts, PrivateAddressesOnlySortedAndUnique) {
  const std::vector<std::string> texts = {"192.168.1.20", "192.168.1.99", " 10.0.5.7 ",    "172.20.3.4",
                                          "172.32.0.1",   "203.0.113.5",  "not an address"};
  EXPECT_EQ(broadcasts_24(texts),
            (std::vector<Ipv4>{{10, 0, 5, 255}, {172, 20, 3, 255}, {192, 168, 1, 255}}));
  EXPECT_TRUE(broadcasts_24({}).empty());
}

TEST(Broadcasts, RangeEdgesAndStrictDottedDecimal) {
  const std::vector<std::string> texts = {
      "172.16.0.1",  "172.31.255.254", "172.15.0.1", "192.169.0.1", "127.0.0.1", "11.0.0.1",
      "10.0.0.256",  "10.0.0",         "10.0.0.1.2", "010.0.0.1",   "10.0.0.01", "10.0.0.1 x",
      "10.0.0.1000", "10..0.1",        "10.0.0.-1",  "+10.0.0.1",   "10.9.8.0"};
  EXPECT_EQ(broadcasts_24(texts),
            (std::vector<Ipv4>{{10, 9, 8, 255}, {172, 16, 0, 255}, {172, 31, 255, 255}}));
}

}  // namespace
}  // namespace vl_protocol::wol
