/*
 * Relays bytes between an event sink and one TCP connection. open_rdp() starts run() on a strand;
 * it chooses and checks the target, connects, emits Opened, and then runs one coroutine per
 * direction until either ends. The Tunnel handle works from outside the strand: it touches only
 * the queue and the ended flag, under the mutex, and posts everything else to the strand. A
 * failure before the connection stands is reported as Closed with a text, a later end as Closed
 * without one. Once an abort has run on the strand, no more events are emitted.
 */
#include "vl_agent/session/tunnel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <deque>
#include <mutex>

#include "vl_agent/platform/posix/system_info.hpp"
#include "vl_protocol/dial/socket.hpp"
#include "vl_protocol/utf8.hpp"

namespace vl_agent::tunnel {

namespace asio = boost::asio;
using asio::ip::tcp;
using vl_protocol::err;
using vl_protocol::Result;

namespace {

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  // Wider than a port, so 65536 is read whole and refused instead of wrapping to 0.
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Checks characters only, not the form. The colon admits IPv6 addresses and the percent sign their
// zone, as in fe80::1%eth0.
bool valid_host(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == ':' || c == '_' || c == '%';
    if (!ok) return false;
  }
  return true;
}

std::string endpoint_text(const tcp::endpoint& ep) {
  const auto& a = ep.address();
  std::string host = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  return host + ":" + std::to_string(ep.port());
}

}  // namespace

// With default port 3389, "[::1]:3390" gives ::1 and 3390, "pc1:3390" gives pc1 and 3390, and
// "pc1" gives pc1 and 3389. A colon with nothing after it is an error, not the default.
Result<std::pair<std::string, std::uint16_t>> split_host_port(std::string_view text,
                                                              std::uint16_t default_port) {
  const auto bad_port = [&] { return err("invalid port in " + std::string(text)); };
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return err("invalid address " + std::string(text));
    std::string host(text.substr(1, close - 1));
    const std::string_view rest = text.substr(close + 1);
    if (rest.empty()) return std::pair{host, default_port};
    if (rest.front() != ':') return bad_port();
    const auto port = parse_port(rest.substr(1));
    if (!port) return bad_port();
    return std::pair{host, *port};
  }
  // Two or more colons without brackets can only be a bare IPv6 address, so "fe80::1" is taken
  // whole with the default port.
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos)
    return std::pair{std::string(text), default_port};
  const auto port = parse_port(text.substr(colon + 1));
  if (!port) return bad_port();
  return std::pair{std::string(text.substr(0, colon)), *port};
}

// IPv4 is preferred; loopback is the answer when neither family yields an address that parses.
asio::ip::address own_address() {
  for (const auto family : {platform::AddressFamily::V4, platform::AddressFamily::V6}) {
    if (const auto text = platform::posix::route_ip(family)) {
      boost::system::error_code ec;
      const auto address = asio::ip::make_address(*text, ec);
      if (!ec) return address;
    }
  }
  return asio::ip::make_address_v4("127.0.0.1");
}

bool is_private(const asio::ip::address& address) {
  if (address.is_v4()) {
    const auto b = address.to_v4().to_bytes();
    // The mask keeps the upper four bits, so 172.16 to 172.31 match (31 & 0xF0 is 16) and 172.32
    // does not. Loopback and link-local 169.254 count as private too.
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) ||
           b[0] == 127 || (b[0] == 169 && b[1] == 254);
  }
  const auto v6 = address.to_v6();
  if (v6.is_loopback()) return true;
  const auto b = v6.to_bytes();
  return (b[0] & 0xFE) == 0xFC || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80);
}

// Shared by the coroutines, the posted handlers and the Tunnel handle, so it outlives the handle
// until the last of them is done. The socket, resolver, timers and aborted belong to the strand;
// only the members after the mutex may be touched from other threads, and only with it held.
struct Tunnel::State : std::enable_shared_from_this<Tunnel::State> {
  State(const asio::any_io_executor& executor, std::uint32_t tunnel_id, EventSink sink_, Options options_)
      : strand(asio::make_strand(executor)),
        id(tunnel_id),
        sink(std::move(sink_)),
        options(std::move(options_)) {}

  // Strand only.
  void emit(TunnelEvent event) {
    if (!aborted) sink(std::move(event));
  }
  // Makes whatever the coroutines are waiting for complete at once; they then see aborted and
  // return.
  void close_all() {
    boost::system::error_code ignored;
    socket.close(ignored);
    resolver.cancel();
    timer.cancel();
    bell.cancel();
  }

  asio::strand<asio::any_io_executor> strand;
  // The strand must stay declared before the members built from it, since members are initialized
  // in declaration order.
  tcp::socket socket{strand};
  tcp::resolver resolver{strand};
  asio::steady_timer timer{strand};
  // Wakes the writer when a chunk is queued; never expires on its own.
  asio::steady_timer bell{strand, asio::steady_timer::time_point::max()};
  std::uint32_t id;
  EventSink sink;
  Options options;
  bool aborted = false;  // strand only

  std::mutex mutex;  // guards the queue and the flags below, shared with the engine
  std::deque<vl_protocol::Bytes> queue;
  std::size_t queued_bytes = 0;
  bool ended = false;
};

namespace {

using State = Tunnel::State;
using namespace asio::experimental::awaitable_operators;

// Waits for the tunnel's timer; true when it expired (the operation it guards is cancelled).
asio::awaitable<bool> expired(State& s) {
  auto [ec] = co_await s.timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

// Waits while the way to the technician is full, so a hub that stops reading stops the
// reading from the target instead of growing the queues; false when the tunnel ends.
asio::awaitable<bool> hold_while_congested(State& s) {
  while (s.options.congested && s.options.congested()) {
    // The timer is free for this use, as the lookup and connect phases are over by the time data
    // flows. The congestion callback gives no signal when it clears, so it is polled.
    s.timer.expires_after(kHoldPoll);
    co_await s.timer.async_wait(asio::as_tuple(asio::use_awaitable));
    const auto state = co_await asio::this_coro::cancellation_state;
    if (s.aborted || state.cancelled() != asio::cancellation_type::none) co_return false;
  }
  co_return true;
}

asio::awaitable<void> target_to_technician(std::shared_ptr<State> s) {
  std::array<std::uint8_t, kReadSize> buf{};
  for (;;) {
    if (!co_await hold_while_congested(*s)) co_return;
    auto [ec, n] = co_await s->socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // Bytes that arrive together with an error are still delivered before the loop ends.
    if (n > 0)
      s->emit(Data{s->id, vl_protocol::Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n))});
    if (ec || s->aborted) co_return;
  }
}

asio::awaitable<void> technician_to_target(std::shared_ptr<State> s) {
  for (;;) {
    std::optional<vl_protocol::Bytes> chunk;
    {
      std::lock_guard lock(s->mutex);
      if (!s->queue.empty()) {
        // Taken out under the lock but written after it is released, so send() never waits for the
        // network. The chunk being written no longer counts towards the queue limits.
        chunk = std::move(s->queue.front());
        s->queue.pop_front();
        s->queued_bytes -= chunk->size();
      }
    }
    if (!chunk) {
      // Resetting the expiry makes the timer usable for another wait without letting it expire by
      // itself.
      s->bell.expires_at(asio::steady_timer::time_point::max());
      {
        std::lock_guard lock(s->mutex);
        if (!s->queue.empty()) continue;
      }
      // No wake-up is lost: send() queues first and cancels the bell on this strand, so the cancel
      // for a chunk queued after the check above can run only once this wait has begun.
      co_await s->bell.async_wait(asio::as_tuple(asio::use_awaitable));
      // A wake-up from send() looks like a cancel; only the coroutine's own state tells
      // that the other direction has ended.
      const auto state = co_await asio::this_coro::cancellation_state;
      if (s->aborted || state.cancelled() != asio::cancellation_type::none) co_return;
      continue;
    }
    // Returns only when the whole chunk is written or an error occurs, so chunks reach the target
    // complete and in order.
    auto [ec, n] =
        co_await asio::async_write(s->socket, asio::buffer(*chunk), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec || s->aborted) co_return;
  }
}

// A missing or blank target means this machine, which needs no lookup and skips the
// private-address check. Each early return emits Closed with the reason, except after an abort.
asio::awaitable<void> run(std::shared_ptr<State> s, std::optional<std::string> target) {
  const auto fail = [&](std::string error) { s->emit(Closed{s->id, std::move(error)}); };
  const std::uint16_t port = s->options.port;
  tcp::endpoint endpoint;
  const std::string trimmed(vl_protocol::utf8::trim(target.value_or("")));
  if (trimmed.empty()) {
    endpoint = tcp::endpoint(s->options.own_address ? s->options.own_address() : own_address(), port);
  } else {
    auto split = split_host_port(trimmed, port);
    if (!split) co_return fail(split.error());
    const auto& [host, wanted] = split.value();
    // A port in the target may only repeat the configured one: with 3389, "pc1" and "pc1:3389"
    // pass and "pc1:22" is refused.
    if (wanted != port)
      co_return fail("only Remote Desktop (port " + std::to_string(port) + ") can be tunneled");
    if (!valid_host(host)) co_return fail("invalid host " + trimmed);

    // Resolved once: the address checked here is the one connected to.
    struct Lookup {
      boost::system::error_code ec;
      tcp::resolver::results_type results;
      bool done = false;
    };
    // Held by the handler as well, because after a time-out the handler can still run when this
    // coroutine has already returned.
    auto lookup = std::make_shared<Lookup>();
    s->timer.expires_after(s->options.lookup_limit);
    s->resolver.async_resolve(host, std::to_string(port), tcp::resolver::numeric_service,
                              [s, lookup](boost::system::error_code ec, tcp::resolver::results_type results) {
                                *lookup = {ec, std::move(results), true};
                                s->timer.cancel();
                              });
    // The answer cancels the timer to end this wait early. The done flag, not the timer's result,
    // then tells an answer from a time-out.
    if (!lookup->done) co_await expired(*s);
    if (s->aborted) co_return;
    if (!lookup->done) co_return fail(host + ": name lookup timed out");
    if (lookup->ec) co_return fail(host + ": " + lookup->ec.message());
    if (lookup->results.empty()) co_return fail(host + ": no address");
    // Every address has to be private: a name with one private and one public address is refused
    // as a whole. Of those that pass, only the first is tried.
    for (const auto& entry : lookup->results)
      if (!is_private(entry.endpoint().address()))
        co_return fail(host +
                       " is not on a private network: only PCs on the same local network can be reached");
    endpoint = lookup->results.begin()->endpoint();
    if (s->options.on_checked) s->options.on_checked();
  }

  const std::string address_text = endpoint_text(endpoint);
  s->timer.expires_after(s->options.connect_limit);
  // Opened here because async_connect would otherwise open the socket itself, without the
  // close-on-exec setting.
  if (const auto opened = vl_protocol::dial::open_close_on_exec(s->socket, endpoint.protocol()))
    co_return fail("Remote Desktop not reachable at " + address_text + ": " + opened.message());
  // Whichever finishes first cancels the other. Index 0 means the connect finished, possibly with
  // an error, so the error code is checked as well.
  const auto outcome =
      co_await (s->socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable)) || expired(*s));
  if (s->aborted) co_return;
  const bool connected = outcome.index() == 0 && !std::get<0>(std::get<0>(outcome));
  if (!connected)
    co_return fail("Remote Desktop not reachable at " + address_text +
                   " (RDP not enabled, firewall, or PC off).");
  boost::system::error_code ignored;
  // Sends small writes at once instead of collecting them; if the option cannot be set, the tunnel
  // works without it.
  s->socket.set_option(tcp::no_delay(true), ignored);
  s->emit(Opened{s->id});

  // The end of one direction cancels the other, so chunks still queued when the target closes are
  // not written.
  co_await (target_to_technician(s) || technician_to_target(s));
  s->socket.close(ignored);
  s->emit(Closed{s->id, std::nullopt});
}

}  // namespace

Tunnel open_rdp(const asio::any_io_executor& executor, std::uint32_t tunnel_id,
                std::optional<std::string> target, EventSink sink, Options options) {
  auto state = std::make_shared<State>(executor, tunnel_id, std::move(sink), std::move(options));
  // The completion handler runs whether run() returned or threw. It comes after the Closed event,
  // so finished() may still be false while the sink handles that event.
  asio::co_spawn(state->strand, run(state, std::move(target)), [state](std::exception_ptr) {
    std::lock_guard lock(state->mutex);
    state->ended = true;
    state->queue.clear();
    state->queued_bytes = 0;
  });
  return Tunnel(std::move(state));
}

Tunnel& Tunnel::operator=(Tunnel&& other) noexcept {
  if (this != &other) {
    // Dropping the old state would not stop its relay, since the coroutine holds its own
    // reference; it has to be aborted first.
    abort();
    state_ = std::move(other.state_);
  }
  return *this;
}

Tunnel::~Tunnel() {
  abort();
}

// Can be called repeatedly, and does nothing on a moved-from handle. The socket is closed later on
// the strand, so an event may still reach the sink after this returns.
void Tunnel::abort() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->ended = true;
    state_->queue.clear();
    state_->queued_bytes = 0;
  }
  asio::post(state_->strand, [s = state_] {
    s->aborted = true;
    s->close_all();
  });
  state_.reset();
}

// Never waits for room: a chunk that does not fit is refused and the queue stays as it was. With
// queue_bytes 100 and 60 bytes waiting, 40 more are taken and 50 are refused.
Result<void> Tunnel::send(vl_protocol::Bytes data) {
  if (!state_) return err(std::string(kClosed));
  {
    std::lock_guard lock(state_->mutex);
    if (state_->ended) return err(std::string(kClosed));
    // One chunk of any size fits an empty queue; beyond that the bytes are counted too.
    if (state_->queue.size() >= state_->options.queue_capacity ||
        (!state_->queue.empty() && state_->queued_bytes + data.size() > state_->options.queue_bytes))
      return err(std::string(kNotKeepingUp));
    state_->queued_bytes += data.size();
    state_->queue.push_back(std::move(data));
  }
  // Posted because the bell belongs to the strand. If the writer is busy writing, the cancel has
  // no effect and it finds the chunk at its next look at the queue.
  asio::post(state_->strand, [s = state_] { s->bell.cancel(); });
  return {};
}

// An aborted or moved-from handle counts as finished, even if its coroutine is still winding down.
bool Tunnel::finished() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->ended;
}

}  // namespace vl_agent::tunnel
