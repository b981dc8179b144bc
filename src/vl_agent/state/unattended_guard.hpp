// The process-wide lock-out of unattended-password pairing: five failures within one
// counting window lock unattended access for a while. Lives in the shared stores behind
// their mutex; only the engine task touches it, one check or update per lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace vl_agent::net {

struct UnattendedGuard {
  using Clock = std::chrono::steady_clock;

  // A counting window opens with a failure and lasts this long; the lock lasts as long.
  static constexpr std::chrono::seconds kWindow{900};
  static constexpr std::chrono::seconds kLockFor{900};
  // Failures within one window that lock unattended access.
  static constexpr std::uint32_t kMaxFailures = 5;

  std::optional<Clock::time_point> first_failure;
  std::optional<Clock::time_point> locked_until;
  std::uint32_t failures = 0;

  // True while locked at `now`. A lock that has run out clears the whole record.
  bool locked(Clock::time_point now) {
    if (!locked_until) return false;
    if (now < *locked_until) return true;
    clear();
    return false;
  }

  // Counts one failed attempt; true when this failure locked unattended access. A failure
  // more than a window after the window's first opens a new window.
  bool record_failure(Clock::time_point now) {
    if (!first_failure || now - *first_failure > kWindow) {
      failures = 0;
      first_failure = now;
    }
    ++failures;
    if (failures < kMaxFailures) return false;
    locked_until = now + kLockFor;
    first_failure.reset();
    failures = 0;
    return true;
  }

  // A successful pairing forgives everything.
  void clear() { *this = UnattendedGuard{}; }
};

}  // namespace vl_agent::net
