// Every period and limit of the engine in one place, so that tests can run the connection
// loop with the same logic on a compressed time scale. Plain values; any thread.
#pragma once

#include <chrono>

namespace vl_agent::runtime {

struct EngineTimings {
  using Duration = std::chrono::steady_clock::duration;
  using seconds = std::chrono::seconds;
  using milliseconds = std::chrono::milliseconds;

  // A dial that has neither connected nor failed by then is given up.
  Duration dial_limit = seconds(15);
  // Registration waits this long for a first inventory, then registers without one.
  Duration inventory_wait = seconds(5);
  // A hub that has not answered RegisterAgent by then is not a hub of ours.
  Duration registration_limit = seconds(20);
  // Keep-alive ping period; the silence check runs on the same tick.
  Duration keep_alive = seconds(25);
  // Nothing received for longer than this ends the connection.
  Duration silence_limit = seconds(90);
  // Waits between dials: doubled after each failure, up to the maximum.
  Duration backoff_initial = seconds(1);
  Duration backoff_max = seconds(30);
  // BitLocker escrow collection period while the hub asks for it.
  Duration bitlocker_period = seconds(3600);
  // An unchanged BitLocker report is not repeated within this time.
  Duration bitlocker_repeat = seconds(86400);
  // Inventory collection cycle.
  Duration inventory_period = seconds(21600);
  // A session's file request that has not returned by then is given up: its file system
  // (a dead network mount) may never answer, and the requests behind it would hold the hub.
  // Long enough for one large chunk to reach a slow disk.
  Duration file_stall = seconds(20);

  // Every duration multiplied by `factor` (tests run at a small fraction of real time).
  EngineTimings scaled(double factor) const {
    auto s = [factor](Duration d) {
      return std::chrono::duration_cast<Duration>(
          std::chrono::duration<double, Duration::period>(static_cast<double>(d.count()) * factor));
    };
    EngineTimings t;
    t.dial_limit = s(dial_limit);
    t.inventory_wait = s(inventory_wait);
    t.registration_limit = s(registration_limit);
    t.keep_alive = s(keep_alive);
    t.silence_limit = s(silence_limit);
    t.backoff_initial = s(backoff_initial);
    t.backoff_max = s(backoff_max);
    t.bitlocker_period = s(bitlocker_period);
    t.bitlocker_repeat = s(bitlocker_repeat);
    t.inventory_period = s(inventory_period);
    t.file_stall = s(file_stall);
    return t;
  }
};

}  // namespace vl_agent::runtime
