// The test support's one translation unit that compiles Beast.
#include "support/fake_hub.hpp"

#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "support/async.hpp"

namespace vl_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;
using vl_protocol::dial::Frame;
using vl_protocol::dial::FrameKind;

namespace {

// One item of a peer's send queue. For Close, data is the reason; code is used for that kind
// alone.
struct Outgoing {
  enum class Kind { Text, Binary, Close } kind;
  std::string data;
  std::uint16_t code = 0;
};

// Compares header names, which HTTP treats as case-insensitive. The casts matter because tolower
// is undefined for negative char values.
bool equal_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace

// Shared by the hub's coroutines and the test's HubPeer. The mutex guards ioc, inbox, ended and
// close_code. The target, headers, server name and ALPN are written before the peer enters the
// ready queue and not changed after, so they are read without it.
struct HubPeer::State {
  std::mutex mutex;
  std::condition_variable changed;
  asio::io_context* ioc = nullptr;  // none once the hub has stopped
  std::deque<Frame> inbox;
  bool ended = false;
  std::optional<std::uint16_t> close_code;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string server_name;
  std::string alpn;

  // Hub thread only.
  std::deque<Outgoing> outbox;
  // Wakes write_loop: it is set to never expire, and cancelling it ends the wait. It is created
  // before a test can get hold of the peer, so the send calls find it in place.
  std::unique_ptr<asio::steady_timer> doorbell;
  std::function<void()> drop_now;
  // stop_reading: ends the hub's read without touching the connection, which is then
  // kept open (and silent: no pongs either) by `held` until dropped or the hub stops.
  std::function<void()> stop_reading_now;
  std::function<void()> stop_reading_later;
  bool reading_stopped = false;
  std::shared_ptr<void> held;

  // Without a code an earlier one is kept. The inbox is left alone, so frames already read can
  // still be fetched.
  void end(std::optional<std::uint16_t> code) {
    std::lock_guard lock(mutex);
    ended = true;
    if (code) close_code = code;
    changed.notify_all();
  }

  // Runs `fn` on the hub's thread, unless the hub has stopped.
  void on_hub(std::function<void()> fn) {
    // Held across the post: the hub's destructor clears ioc under the same lock, so the context
    // cannot go away between the check and the post. The function is queued, not run here, so it
    // may take this mutex itself.
    std::lock_guard lock(mutex);
    if (ioc) asio::post(*ioc, std::move(fn));
  }
};

struct FakeHub::State {
  // Declared first so that it is destroyed last, after the acceptor that is bound to it.
  asio::io_context ioc;
  asio::ssl::context ssl{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  bool tls = false;
  std::optional<TestCert> cert;
  std::thread thread;
  mutable std::mutex mutex;
  std::condition_variable changed;
  // Upgraded peers that accept has not handed out yet; all_peers keeps them beyond that, so the
  // destructor can detach each one.
  std::deque<std::shared_ptr<HubPeer::State>> ready;
  std::vector<std::shared_ptr<HubPeer::State>> all_peers;
  std::size_t failed = 0;

  void handshake_failed() {
    std::lock_guard lock(mutex);
    ++failed;
    changed.notify_all();
  }
};

namespace {

int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                unsigned inlen, void*) {
  // The ALPN wire format puts a length byte before each name: 8, then the eight characters of
  // "http/1.1". It is static because the selected pointer may point into it after the return.
  static constexpr unsigned char kOffer[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* selected = nullptr;
  // Without a common protocol the function still sets a pointer, so the result decides. NOACK lets
  // the handshake go on with no protocol agreed, and alpn() is then empty.
  if (SSL_select_next_proto(&selected, outlen, kOffer, sizeof kOffer, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

// The one place that sends messages, since a Beast stream allows a single write at a time. It
// takes the queue in order and ends when a write fails, or when the queue is empty and the
// connection has ended.
template <class Ws>
asio::awaitable<void> write_loop(std::shared_ptr<Ws> ws, std::shared_ptr<HubPeer::State> peer) {
  for (;;) {
    while (peer->outbox.empty()) {
      {
        std::lock_guard lock(peer->mutex);
        if (peer->ended) co_return;
      }
      // No ring is lost: the queue and ended are checked right before the wait, and the code that
      // rings runs on this same thread, so it cannot slip in between.
      peer->doorbell->expires_at(asio::steady_timer::time_point::max());
      error_code ignored;
      // A ring arrives as a cancelled wait, so the error is the normal way to wake up.
      co_await peer->doorbell->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    Outgoing out = std::move(peer->outbox.front());
    peer->outbox.pop_front();
    error_code ec;
    if (out.kind == Outgoing::Kind::Close) {
      co_await ws->async_close(
          websocket::close_reason(static_cast<websocket::close_code>(out.code), out.data),
          asio::redirect_error(asio::use_awaitable, ec));
    } else {
      ws->binary(out.kind == Outgoing::Kind::Binary);
      // asio::buffer does not copy; the data stays valid because out lives in the coroutine's
      // frame until the write is done.
      co_await ws->async_write(asio::buffer(out.data), asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) co_return;
  }
}

template <class Ws>
asio::awaitable<void> read_loop(std::shared_ptr<Ws> ws, std::shared_ptr<HubPeer::State> peer) {
  // A read that completed just before the stop was asked for is not cancelled by it.
  while (!peer->reading_stopped) {
    beast::flat_buffer buffer;
    error_code ec;
    co_await ws->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    // A read cancelled by stop_reading is no end of the connection, so end() is not called and
    // wait_closed keeps waiting.
    if (ec && peer->reading_stopped) co_return;
    if (ec) {
      std::optional<std::uint16_t> code;
      // Only a close frame brings a code; after a dropped connection close_code() stays empty.
      if (ec == websocket::error::closed) code = static_cast<std::uint16_t>(ws->reason().code);
      peer->end(code);
      // Lets an idle write_loop wake, see ended and return.
      peer->doorbell->cancel();
      co_return;
    }
    std::lock_guard lock(peer->mutex);
    peer->inbox.push_back(
        Frame{ws->got_text() ? FrameKind::Text : FrameKind::Binary, beast::buffers_to_string(buffer.data())});
    peer->changed.notify_all();
  }
}

template <class Ws>
asio::awaitable<void> serve_ws(FakeHub::State* hub, std::shared_ptr<Ws> ws,
                               std::shared_ptr<HubPeer::State> peer) {
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  error_code ec;
  // The request is read here rather than by async_accept, so that its target and headers can be
  // kept. The next layer is the TCP or the TLS stream, which lets one function serve both.
  co_await http::async_read(ws->next_layer(), buffer, req, asio::redirect_error(asio::use_awaitable, ec));
  // A plain HTTP request without an upgrade counts as a failed handshake too.
  if (ec || !websocket::is_upgrade(req)) {
    hub->handshake_failed();
    co_return;
  }
  co_await ws->async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    hub->handshake_failed();
    co_return;
  }
  peer->target = std::string(req.target());
  for (const auto& field : req) peer->headers.emplace_back(field.name_string(), field.value());
  peer->doorbell = std::make_unique<asio::steady_timer>(hub->ioc);
  // The state owns these callbacks, so they refer to it without owning it.
  peer->drop_now = [ws, st = peer.get()] {
    // Does not destroy the stream yet: the callback holds ws as well.
    st->held.reset();
    beast::get_lowest_layer(*ws).close();
  };
  // Leaves the pending read alone: read_loop stores the message it brings, then sees the flag and
  // stops.
  peer->stop_reading_later = [ws, st = peer.get()] {
    st->reading_stopped = true;
    st->held = ws;
  };
  peer->stop_reading_now = [ws, st = peer.get()] {
    st->reading_stopped = true;
    st->held = ws;
    // Aborts the pending read; with the flag set, read_loop takes the error for a stop.
    beast::get_lowest_layer(*ws).cancel();
  };
  {
    // Publishes the peer. Whatever the test reads without a lock must be filled in above this
    // point; taking the peer under the same mutex makes it visible to the test's thread.
    std::lock_guard lock(hub->mutex);
    hub->ready.push_back(peer);
    hub->all_peers.push_back(peer);
    hub->changed.notify_all();
  }
  asio::co_spawn(hub->ioc, write_loop(ws, peer), asio::detached);
  co_await read_loop(ws, peer);
}

// Takes one connection from the TCP accept through the optional TLS handshake to serve_ws. The
// peer reaches the test only if these steps succeed; otherwise the failure is counted.
asio::awaitable<void> serve(FakeHub::State* hub, tcp::socket socket) {
  auto peer = std::make_shared<HubPeer::State>();
  peer->ioc = &hub->ioc;
  if (!hub->tls) {
    co_await serve_ws(hub, std::make_shared<websocket::stream<beast::tcp_stream>>(std::move(socket)), peer);
    co_return;
  }
  auto ws =
      std::make_shared<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>(std::move(socket), hub->ssl);
  error_code ec;
  co_await ws->next_layer().async_handshake(asio::ssl::stream_base::server,
                                            asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    hub->handshake_failed();
    co_return;
  }
  SSL* ssl = ws->next_layer().native_handle();
  if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) peer->server_name = name;
  const unsigned char* proto = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(ssl, &proto, &len);
  // The protocol name is not null-terminated, so its length must be passed.
  if (proto) peer->alpn.assign(reinterpret_cast<const char*>(proto), len);
  co_await serve_ws(hub, ws, peer);
}

asio::awaitable<void> accept_loop(FakeHub::State* hub) {
  for (;;) {
    error_code ec;
    tcp::socket socket = co_await hub->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // Each connection gets its own coroutine, so one stuck in its handshake does not hold up the
    // next.
    asio::co_spawn(hub->ioc, serve(hub, std::move(socket)), asio::detached);
  }
}

}  // namespace

HubPeer::HubPeer(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::string HubPeer::target() const {
  return state_->target;
}

std::string HubPeer::header(std::string_view name) const {
  // When a header is repeated, the first one wins.
  for (const auto& [key, value] : state_->headers)
    if (equal_ci(key, name)) return value;
  return {};
}

std::string HubPeer::server_name() const {
  return state_->server_name;
}
std::string HubPeer::alpn() const {
  return state_->alpn;
}

std::optional<Frame> HubPeer::next_frame(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  // Wakes for a frame or for the end. Frames that arrived before the end are handed out first;
  // none is returned once the inbox is empty.
  state_->changed.wait_for(lock, timeout, [&] { return !state_->inbox.empty() || state_->ended; });
  if (state_->inbox.empty()) return std::nullopt;
  Frame f = std::move(state_->inbox.front());
  state_->inbox.pop_front();
  return f;
}

// Returns before the text is sent; it is queued on the hub's thread behind earlier messages. Once
// the hub has stopped, the call does nothing.
void HubPeer::send_text(std::string text) {
  state_->on_hub([st = state_, text = std::move(text)]() mutable {
    st->outbox.push_back({Outgoing::Kind::Text, std::move(text)});
    st->doorbell->cancel();
  });
}

void HubPeer::send_binary(vl_protocol::Bytes data) {
  state_->on_hub([st = state_, data = std::move(data)] {
    st->outbox.push_back({Outgoing::Kind::Binary, std::string(data.begin(), data.end())});
    st->doorbell->cancel();
  });
}

void HubPeer::close(std::uint16_t code, std::string reason) {
  state_->on_hub([st = state_, code, reason = std::move(reason)]() mutable {
    st->outbox.push_back({Outgoing::Kind::Close, std::move(reason), code});
    st->doorbell->cancel();
  });
}

void HubPeer::drop() {
  state_->on_hub([st = state_] {
    if (st->drop_now) st->drop_now();
  });
}

void HubPeer::stop_reading() {
  state_->on_hub([st = state_] {
    if (st->stop_reading_now) st->stop_reading_now();
  });
}

void HubPeer::stop_reading_after_next() {
  state_->on_hub([st = state_] {
    if (st->stop_reading_later) st->stop_reading_later();
  });
}

// Also true once the hub is destroyed, as its destructor marks its peers as ended.
bool HubPeer::wait_closed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->ended; });
}

std::optional<std::uint16_t> HubPeer::close_code() const {
  std::lock_guard lock(state_->mutex);
  return state_->close_code;
}

std::unique_ptr<FakeHub> FakeHub::start(Options options) {
  auto st = std::make_unique<State>();
  st->tls = options.tls;
  if (options.tls) {
    st->cert = options.cert ? std::move(*options.cert) : mint_cert(loopback_spec());
    SSL_CTX* ctx = st->ssl.native_handle();
    if (SSL_CTX_use_certificate(ctx, st->cert->cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, st->cert->key.get()) != 1)
      return nullptr;
    // The chain belongs to the certificate set last, so it follows the server's own. OpenSSL takes
    // its own reference, and options may go when start returns.
    for (const auto& extra : options.chain)
      if (SSL_CTX_add1_chain_cert(ctx, extra.cert.get()) != 1) return nullptr;
    SSL_CTX_set_alpn_select_cb(ctx, select_alpn, nullptr);
  }
  if (!listen_on(st->acceptor, options.address)) return nullptr;
  // Spawned before the thread starts, because run() returns at once when there is no work.
  asio::co_spawn(st->ioc, accept_loop(st.get()), asio::detached);
  // The raw pointer stays good when st moves into the hub: the State itself does not move.
  st->thread = std::thread([raw = st.get()] { raw->ioc.run(); });
  std::unique_ptr<FakeHub> hub(new FakeHub());
  hub->state_ = std::move(st);
  return hub;
}

FakeHub::~FakeHub() {
  // After the join no coroutine runs any more, so the fields kept for the hub's thread can be
  // cleared from here.
  state_->ioc.stop();
  state_->thread.join();
  // Peers may outlive the hub in a test; they must not reach its io_context any more.
  for (auto& peer : state_->all_peers) {
    std::lock_guard lock(peer->mutex);
    peer->ioc = nullptr;
    peer->ended = true;
    // The callbacks own the stream, and the doorbell is bound to the io_context; both must go
    // before the context does, even if a test still holds the peer.
    peer->drop_now = nullptr;
    peer->stop_reading_now = nullptr;
    peer->stop_reading_later = nullptr;
    peer->held.reset();
    peer->doorbell.reset();
    peer->changed.notify_all();
  }
}

std::uint16_t FakeHub::port() const {
  return state_->acceptor.local_endpoint().port();
}

// Only for a wss hub: start sets the certificate only with tls.
const TestCert& FakeHub::cert() const {
  return *state_->cert;
}

std::string FakeHub::url(std::string_view host, std::string_view path) const {
  const bool v6 = host.find(':') != std::string_view::npos;
  std::string out = state_->tls ? "wss://" : "ws://";
  out += v6 ? "[" + std::string(host) + "]" : std::string(host);
  out += ":" + std::to_string(port());
  out += path;
  return out;
}

std::optional<HubPeer> FakeHub::accept(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  if (!state_->changed.wait_for(lock, timeout, [&] { return !state_->ready.empty(); })) return std::nullopt;
  auto peer = std::move(state_->ready.front());
  state_->ready.pop_front();
  return HubPeer(std::move(peer));
}

std::size_t FakeHub::failed_handshakes(std::size_t at_least, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // With at_least 0 this returns at once; on time-out the count so far is returned.
  state_->changed.wait_for(lock, timeout, [&] { return state_->failed >= at_least; });
  return state_->failed;
}

}  // namespace vl_test
