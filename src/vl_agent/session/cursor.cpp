#include "vl_agent/session/cursor.hpp"

namespace vl_agent::cursor {

boost::asio::awaitable<void> run(CursorDeps deps) {
  while (!deps.stopped()) {
    // A resend request stays set: without a shape source there is nothing to send again.
    (void)deps.ctl->cursor_resend.load();
    co_await deps.clock->wait_until(deps.clock->now() + kPollInterval);
  }
}

}  // namespace vl_agent::cursor
