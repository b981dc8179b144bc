/*
 * Shares one system clock and works out the manual clock's UTC time from its offset.
 */
#include "vl_agent/runtime/clock.hpp"

namespace vl_agent::runtime {

std::shared_ptr<const Clock> system_clock() {
  static const auto clock = std::make_shared<const SystemClock>();
  return clock;
}

vl_protocol::time::Timestamp ManualClock::wall() const {
  const std::int64_t off = offset_.load();
  const std::int64_t per = vl_protocol::time::kNanosPerSecond;
  // From 0.7 s, an offset of 1.5 s gives 1.2 s here, so one second is carried.
  std::int64_t nanos = static_cast<std::int64_t>(wall_start_.nanos) + off % per;
  std::int64_t secs = wall_start_.seconds + off / per;
  if (nanos >= per) {
    nanos -= per;
    ++secs;
  }
  return {secs, static_cast<std::uint32_t>(nanos)};
}

}  // namespace vl_agent::runtime
