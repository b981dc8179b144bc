// Where the engine and its handlers read the time: the monotonic instant for deadlines and
// lock-outs, and the UTC time for expiries shown to the user. Tests inject a ManualClock.
// Any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "vl_protocol/time.hpp"

namespace vl_agent::runtime {

class Clock {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
  virtual vl_protocol::time::Timestamp wall() const = 0;
};

class SystemClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  vl_protocol::time::Timestamp wall() const override {
    return vl_protocol::time::from_system_clock(std::chrono::system_clock::now());
  }
};

std::shared_ptr<const Clock> system_clock();

// A clock that moves only when told to.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(vl_protocol::time::Timestamp wall_start = {}) : wall_start_(wall_start) {}
  Instant now() const override { return Instant{} + std::chrono::nanoseconds(offset_.load()); }
  vl_protocol::time::Timestamp wall() const override;
  void advance(std::chrono::nanoseconds by) { offset_ += by.count(); }

 private:
  vl_protocol::time::Timestamp wall_start_;
  std::atomic<std::int64_t> offset_{0};
};

}  // namespace vl_agent::runtime
