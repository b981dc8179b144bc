#include "vl_agent/engine/hub_link.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "vl_agent/runtime/async_queue.hpp"
#include "vl_agent/runtime/doorbell.hpp"

namespace vl_agent::net {

namespace asio = boost::asio;
using vl_protocol::dial::Connection;
using vl_protocol::dial::LinkError;

namespace {

asio::awaitable<void> ws_writer(std::shared_ptr<Connection> conn, runtime::AsyncReceiver<WsMessage> queue,
                                std::shared_ptr<HubInbox> inbox, std::shared_ptr<const runtime::Clock> clock,
                                std::function<void()> ring) {
  while (auto m = co_await queue.pop()) {
    vl_protocol::Result<void, LinkError> sent;
    switch (m->kind) {
      case WsMessage::Kind::Text:
        sent = co_await conn->send_text(std::move(m->text));
        break;
      case WsMessage::Kind::Binary:
        sent = co_await conn->send_binary(std::move(m->binary));
        break;
      case WsMessage::Kind::Ping:
        sent = co_await conn->ping();
        break;
    }
    if (!sent) break;
    if (inbox->hold.on() || (inbox->engine_full && inbox->engine_full())) {
      // Nothing is read while the hold is on, so the hub's frames and pongs cannot show it
      // alive; its taking our frames does. A hub that neither reads nor is read from is
      // silent, and the silence check drops it: one that keeps asking without reading is
      // stalled or hostile, and waiting longer only keeps its answers in memory.
      inbox->last_receive = clock->now();
      if (!inbox->holding()) ring();
    }
  }
  // Nothing more will be written: drop what is queued and release the socket, which also
  // ends the reader, held or not.
  queue.close();
  conn->abort();
  inbox->writer_ended = true;
  inbox->holding();
  ring();
}

asio::awaitable<void> wait_for_release(HubInbox& inbox) {
  auto bell = runtime::Doorbell::create(co_await asio::this_coro::executor);
  while (inbox.holding()) {
    inbox.wake_reader = bell->ringer();
    co_await bell->wait();
  }
}

asio::awaitable<void> ws_reader(std::shared_ptr<Connection> conn, std::shared_ptr<HubInbox> inbox,
                                std::shared_ptr<const runtime::Clock> clock, std::function<void()> ring) {
  for (;;) {
    if (inbox->holding()) co_await wait_for_release(*inbox);
    auto frame = co_await conn->read();
    inbox->last_receive = clock->now();
    const bool ended = !frame;
    inbox->frames.push_back(std::move(frame));
    ring();
    if (ended) co_return;
  }
}

}  // namespace

std::optional<HubFrame> HubInbox::take() {
  // Looked at even with nothing to take: the loop is how a hold the engine ended is found.
  if (holding() || frames.empty()) return std::nullopt;
  auto frame = std::move(frames.front());
  frames.pop_front();
  return frame;
}

HubLink open_hub_link(const asio::any_io_executor& strand, std::shared_ptr<Connection> conn,
                      std::shared_ptr<const runtime::Clock> clock, std::function<void()> ring,
                      std::size_t backlog) {
  auto [out, queue] = runtime::AsyncQueue<WsMessage>::create();
  auto inbox = std::make_shared<HubInbox>();
  inbox->last_receive = clock->now();
  inbox->hold = ReadHold(out.gauge(), backlog);
  // The hub's pongs count as traffic for the silence check, like any frame.
  conn->on_control_frame([inbox, clock] { inbox->last_receive = clock->now(); });
  asio::co_spawn(strand, ws_writer(conn, std::move(queue), inbox, clock, ring), asio::detached);
  asio::co_spawn(strand, ws_reader(std::move(conn), inbox, std::move(clock), std::move(ring)),
                 asio::detached);
  return {std::move(out), std::move(inbox)};
}

}  // namespace vl_agent::net
