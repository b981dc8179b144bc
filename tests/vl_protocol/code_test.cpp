/*
 * Checks how a five-digit code is drawn from 32-bit random values, and that a failing random
 * source makes both the code and the salt fail. Script plays the random source, so each case fixes
 * the code and also how many values were consumed to get it.
 */
#include "vl_protocol/code.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace vl_protocol::code {
namespace {

// Hands out the given 32-bit values (big-endian) and counts how many were used.
struct Script {
  std::vector<std::uint32_t> values;
  std::size_t used = 0;

  RandomSource source() {
    // The lambda captures this, so the Script must outlive the source and stay where it is.
    return [this](std::span<std::uint8_t> out) {
      if (out.size() != 4 || used >= values.size()) return false;
      const std::uint32_t v = values[used++];
      for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
      return true;
    };
  }
};

TEST(GenerateCode, MapsTheHighHalfOfTheProductAndRejectsTheUnevenTail) {
  struct Case {
    std::vector<std::uint32_t> values;
    const char* code;
    std::size_t used;
  };
  // The value times 100000 is a 64-bit product whose high half is the code: 300648 gives
  // 30,064,800,000, which is 7 * 2^32 + 28,928. Accepting only low halves below 3,276,800,000
  // leaves exactly 32,768 values for each code.
  const Case cases[] = {
      {{0}, "00000", 1},
      {{1}, "00000", 1},
      {{300648}, "00007", 1},
      {{0x1b866f}, "00042", 1},
      {{530213713}, "12345", 1},
      {{0xffff583b}, "99999", 1},
      // Low half 3,276,799,968: the largest that is accepted.
      {{70556131}, "01642", 1},
      // Low half exactly 3,276,800,000: the first that is rejected.
      {{0x8000, 300648}, "00007", 2},
      {{0xffffffff, 0xffffffff, 0x1b866f}, "00042", 3},
  };
  for (const Case& c : cases) {
    Script script{c.values};
    const auto code = generate_code(script.source());
    ASSERT_TRUE(code) << c.code;
    EXPECT_EQ(*code, c.code);
    EXPECT_EQ(script.used, c.used) << c.code;
  }
}

TEST(GenerateCode, FailsWhenTheRandomSourceFails) {
  Script empty;
  EXPECT_FALSE(generate_code(empty.source()));
  // The single value is rejected, and the second draw finds the script used up.
  Script only_rejected{{0xffffffff}};
  EXPECT_FALSE(generate_code(only_rejected.source()));
}

TEST(GenerateCode, SystemSourceGivesFiveDigits) {
  for (int i = 0; i < 200; ++i) {
    const auto code = generate_code();
    ASSERT_TRUE(code);
    ASSERT_EQ(code->size(), 5u);
    for (char ch : *code) EXPECT_TRUE(ch >= '0' && ch <= '9') << *code;
  }
}

TEST(GenerateSalt, SixteenFreshBytes) {
  const auto a = generate_salt();
  const auto b = generate_salt();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_FALSE(generate_salt([](std::span<std::uint8_t>) { return false; }));
}

}  // namespace
}  // namespace vl_protocol::code
