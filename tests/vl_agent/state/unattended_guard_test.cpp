/*
 * Drives the failure counter with hand-made time points, so no test waits. Failures inside a
 * 900-second window add up to a lock, and a later failure opens a new window.
 */
#include "vl_agent/state/unattended_guard.hpp"

#include <gtest/gtest.h>

namespace vl_agent::net {
namespace {

using namespace std::chrono_literals;
using Clock = UnattendedGuard::Clock;

TEST(UnattendedGuard, FiveFailuresInAWindowLockFor900Seconds) {
  UnattendedGuard guard;
  const auto t0 = Clock::time_point{} + 10000s;
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(guard.record_failure(t0 + i * 100s));
  // The fifth failure at 899 s locks and clears the count. The lock then holds at 1798 s and has
  // ended at 1799 s.
  EXPECT_TRUE(guard.record_failure(t0 + 899s));
  EXPECT_EQ(guard.failures, 0u);
  EXPECT_FALSE(guard.first_failure);
  EXPECT_TRUE(guard.locked(t0 + 899s + 899s));
  EXPECT_FALSE(guard.locked(t0 + 899s + 900s));
  EXPECT_FALSE(guard.locked_until);
}

TEST(UnattendedGuard, FailureAfterTheWindowStartsCountingAgain) {
  UnattendedGuard guard;
  const auto t0 = Clock::time_point{} + 10000s;
  for (int i = 0; i < 4; ++i) guard.record_failure(t0 + i * 10s);
  EXPECT_FALSE(guard.record_failure(t0 + 901s));
  EXPECT_EQ(guard.failures, 1u);
  EXPECT_EQ(guard.first_failure, t0 + 901s);
  EXPECT_FALSE(guard.locked(t0 + 901s));
}

}  // namespace
}  // namespace vl_agent::net
