// Fakes for the window state's links: a recording window shell, queues of events and
// notices, a recorder of commands and a hand-moved clock.
#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "vl_agent/ui/app.hpp"

namespace vl_agent::ui::testing {

// Writes each call down as one line of text, in order, so tests can compare arguments and sequence
// as plain strings: set_inner_size(460, 420) gives "size 460x420".
class RecordingShell final : public WindowShell {
 public:
  void set_inner_size(int width, int height) override {
    calls.push_back("size " + std::to_string(width) + "x" + std::to_string(height));
  }
  void set_level(Level level) override {
    calls.push_back(level == Level::AlwaysOnTop ? "level top" : "level normal");
  }
  void restore() override { calls.push_back("restore"); }
  void focus() override { calls.push_back("focus"); }
  void set_title(const std::string& title) override { calls.push_back("title " + title); }

  std::vector<std::string> take() { return std::exchange(calls, {}); }
  std::vector<std::string> calls;
};

struct FakeClock {
  std::chrono::steady_clock::time_point steady{std::chrono::hours(1000)};
  // 2026-12-16T12:00:00Z
  vl_protocol::time::Timestamp utc{1797422400, 0};

  // Both functions read this object through its pointer, so it must outlive the Clock and whatever
  // holds it. A later advance shows at the next reading.
  Clock clock() {
    return Clock{[this] { return steady; }, [this] { return utc; }};
  }
  void advance(std::chrono::steady_clock::duration d) {
    steady += d;
    // Fractions of a second are dropped here but kept in steady: advancing by 30500 ms moves
    // steady by 30.5 s and utc by 30 s.
    utc.seconds += std::chrono::duration_cast<std::chrono::seconds>(d).count();
  }
};

struct FakeLinks {
  std::deque<net::UiEvent> events;
  std::deque<UpdateNotice> notices;
  std::vector<net::UiCmd> sent;
  int update_checks = 0;

  // The closures work on this object's queues, so it must stay in place while the ports are used.
  // The cmdpass port is not set here; callers add it.
  Ports ports() {
    Ports p;
    p.next_event = [this]() -> std::optional<net::UiEvent> {
      if (events.empty()) return std::nullopt;
      auto e = std::move(events.front());
      events.pop_front();
      return e;
    };
    p.next_update = [this]() -> std::optional<UpdateNotice> {
      if (notices.empty()) return std::nullopt;
      auto n = std::move(notices.front());
      notices.pop_front();
      return n;
    };
    p.send = [this](net::UiCmd c) { sent.push_back(std::move(c)); };
    p.check_updates = [this] { ++update_checks; };
    return p;
  }
  std::vector<net::UiCmd> take() { return std::exchange(sent, {}); }
};

}  // namespace vl_agent::ui::testing
