/*
 * Checks that a UUID is read from four spellings and written back in one, lower-case with hyphens,
 * and that random ones carry the version 4 marks.
 */
#include "vl_protocol/uuid.hpp"

#include <gtest/gtest.h>

namespace vl_protocol {
namespace {

constexpr std::string_view kCanonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(Uuid, ReadsTheFourFormsAndWritesOne) {
  const std::string_view forms[] = {
      "67e5504410b1426f9247bb680e5fe0c8",
      "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "URN:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
  };
  for (auto f : forms) {
    auto u = Uuid::parse(f);
    ASSERT_TRUE(u) << f;
    EXPECT_EQ(u->to_string(), kCanonical);
  }
}

TEST(Uuid, RefusesOtherTexts) {
  // Near misses of the accepted forms. The "urn:uid:" text is as long as a valid "urn:uuid:" one,
  // so a length check alone would let it through.
  const std::string_view bad[] = {
      "",
      "67e55044-10b1-426f-9247-bb680e5fe0c",      // short
      "67e55044_10b1-426f-9247-bb680e5fe0c8",     // wrong separator
      "67e5504410b1-426f-9247-bb680e5fe0c8----",  // hyphens misplaced
      "(67e55044-10b1-426f-9247-bb680e5fe0c8)",
      "urn:uid:67e55044-10b1-426f-9247-bb680e5fe0c8x",
      "g7e5504410b1426f9247bb680e5fe0c8",
  };
  for (auto b : bad) EXPECT_FALSE(Uuid::parse(b)) << b;
}

TEST(Uuid, RandomIsVersion4AndDistinct) {
  const Uuid a = Uuid::random_v4();
  const Uuid b = Uuid::random_v4();
  EXPECT_NE(a, b);
  // Position 14 opens the third group and holds the version. Position 19 opens the fourth, where
  // the variant bits 10 leave only 8, 9, a or b.
  EXPECT_EQ(a.to_string()[14], '4');
  EXPECT_NE(std::string("89ab").find(a.to_string()[19]), std::string::npos);
}

}  // namespace
}  // namespace vl_protocol
