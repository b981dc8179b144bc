// A clipboard for tests: its content lives in a state shared with the test, which can also
// make opening fail. Any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vl_agent/platform/clipboard.hpp"

namespace vl_agent::platform::fake {

struct ClipboardState {
  std::mutex mutex;
  // The text on the clipboard; none reads as "no text".
  std::optional<std::string> text;
  // When set, opening fails with this error.
  std::optional<ClipboardError> open_error;
  // When set, reading fails with this error.
  std::optional<ClipboardError> read_error;
  // Every text set, in order.
  std::vector<std::string> sets;
  std::condition_variable changed;

  // Waits until `count` texts were set; false when `limit` passes first.
  bool wait_for_sets(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));
};

ClipboardOpener clipboard_opener(std::shared_ptr<ClipboardState> state);

}  // namespace vl_agent::platform::fake
