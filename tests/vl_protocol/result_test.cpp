/*
 * Exercises Result, which holds a value or an error and tests true only with a value; err() builds
 * the error side.
 */
#include "vl_protocol/result.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace vl_protocol {
namespace {

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return err(std::string("not a digit: ") + c);
  return c - '0';
}

TEST(Result, CarriesValueOrError) {
  auto ok = parse_digit('7');
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
  auto bad = parse_digit('x');
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "not a digit: x");
}

TEST(Result, SameValueAndErrorTypeStayDistinct) {
  Result<std::string> v = std::string("value");
  // Value and error are both strings here, so the err() wrapper alone decides the side.
  Result<std::string> e = err("error");
  EXPECT_TRUE(v);
  EXPECT_EQ(v.value(), "value");
  EXPECT_FALSE(e);
  EXPECT_EQ(e.error(), "error");
}

TEST(Result, MoveOnlyValuesAndVoid) {
  Result<std::unique_ptr<int>> p = std::make_unique<int>(3);
  // Calling value() on an rvalue moves the pointer out.
  auto owned = std::move(p).value();
  EXPECT_EQ(*owned, 3);
  Result<void> done;
  EXPECT_TRUE(done);
  Result<void> failed = err("no");
  EXPECT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no");
}

TEST(ResultDeathTest, ValueOfAnErrorAborts) {
  Result<int> bad = err("x");
  // Misuse ends the process with a message; nothing is thrown.
  EXPECT_DEATH((void)bad.value(), "misuse");
}

}  // namespace
}  // namespace vl_protocol
