// An input injector for tests: records every call as a line of text in a log shared with
// the test, and can be told to fail pointer moves. Safe to read from the test's thread while
// the input thread injects.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vl_agent/platform/input_injector.hpp"

namespace vl_agent::platform::fake {

class InputLog {
 public:
  void add(std::string line);
  std::vector<std::string> lines() const;
  // Waits until at least `count` lines are logged; false when `limit` passes first.
  bool wait_for(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // While held, each call is logged and then waits until let_go, so a test can stop the
  // input thread in the middle of its work.
  void hold();
  void let_go();

  std::atomic<bool> fail_moves{false};

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool held_ = false;
};

// Lines: "move X Y", "down left|right|middle", "up ...", "scroll N", "key down NAME",
// "key up NAME" (NAME is the named key or the character), "type TEXT"; "released" when
// the injector is destroyed.
std::unique_ptr<InputInjector> make_input_injector(std::shared_ptr<InputLog> log);

// A factory for the input thread that hands out injectors on `log`.
InjectorFactory input_factory(std::shared_ptr<InputLog> log);

std::string key_label(const Key& key);

}  // namespace vl_agent::platform::fake
