// The one translation unit of the library that compiles Beast.
#include "vl_protocol/dial/connect.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <variant>

#include "vl_protocol/dial/internal.hpp"
#include "vl_protocol/dial/trust.hpp"

namespace vl_protocol::dial {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Bounds what one hub message can make the agent buffer; session frames
// (screen tiles, 256 KiB file chunks) stay far below it.
constexpr std::size_t kMaxMessageBytes = 16 * 1024 * 1024;
// A whole-screen update (several hundred KiB of tiles) is masked and written in one piece:
// with Beast's 4 KiB default it left as ~180 frames, each a system call and a wake-up.
constexpr std::size_t kWriteBufferBytes = 1024 * 1024;

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Only a close by handshake carries a code and text from the peer, which Beast keeps in the
// stream's close reason. A locally aborted operation is kept apart from real failures so that
// callers can tell them from each other.
LinkError link_error(const error_code& ec, const websocket::close_reason& reason) {
  if (ec == websocket::error::closed)
    return {LinkError::Kind::Closed, static_cast<std::uint16_t>(reason.code),
            std::string(reason.reason.data(), reason.reason.size())};
  if (ec == asio::error::operation_aborted) return {LinkError::Kind::Aborted, 0, ec.message()};
  return {LinkError::Kind::Failed, 0, ec.message()};
}

}  // namespace

// Hides whether the stream is plain or TLS, so that Connection has one type for both and its users
// need no Beast headers.
class Connection::Impl {
 public:
  virtual ~Impl() = default;
  virtual asio::awaitable<Result<Frame, LinkError>> read() = 0;
  virtual asio::awaitable<Result<void, LinkError>> write(bool binary, asio::const_buffer data) = 0;
  virtual asio::awaitable<Result<void, LinkError>> ping() = 0;
  virtual asio::awaitable<Result<void, LinkError>> close() = 0;
  virtual void abort() = 0;
  virtual void on_control_frame(std::function<void()> fn) = 0;

  bool tls = false;
  HandshakeResponse response;
  // The verifier of a TLS session lives in its configuration.
  std::shared_ptr<const TlsConfig> config;
};

namespace {

// Runs one stream operation; a task that was cancelled before it started gets
// operation_aborted back instead of an exception.
template <class Start>
asio::awaitable<error_code> run_op(Start start) {
  // Failures of the operation itself arrive through redirect_error, thrown ones through the catch;
  // both end up in this one code.
  error_code ec;
  try {
    co_await start(asio::redirect_error(asio::use_awaitable, ec));
  } catch (const boost::system::system_error& e) {
    ec = e.code();
  }
  co_return ec;
}

// One implementation for both stream types; the arguments go straight to the Beast stream's
// constructor, a socket for plain and a socket with a TLS context for TLS.
template <class Ws>
class StreamConnection final : public Connection::Impl {
 public:
  template <class... Args>
  explicit StreamConnection(Args&&... args) : ws(std::forward<Args>(args)...) {
    // A longer message makes the read fail instead of growing the buffer further.
    ws.read_message_max(kMaxMessageBytes);
    // One message, one frame: the hub reassembles either way, but fragments cost us per piece.
    ws.auto_fragment(false);
    ws.write_buffer_bytes(kWriteBufferBytes);
  }

  asio::awaitable<Result<Frame, LinkError>> read() override {
    // A new buffer for each call: async_read completes with one whole message, however many frames
    // it came in, and nothing carries over to the next read.
    beast::flat_buffer buffer;
    const error_code ec = co_await run_op([&](auto token) { return ws.async_read(buffer, token); });
    if (ec) co_return err(link_error(ec, ws.reason()));
    co_return Frame{ws.got_text() ? FrameKind::Text : FrameKind::Binary,
                    beast::buffers_to_string(buffer.data())};
  }

  asio::awaitable<Result<void, LinkError>> write(bool binary, asio::const_buffer data) override {
    // The text or binary mode is a setting of the stream that the next message takes, so it is set
    // before each write. Beast allows one write at a time; a second must not start before the
    // first has completed.
    ws.binary(binary);
    const error_code ec = co_await run_op([&](auto token) { return ws.async_write(data, token); });
    if (ec) co_return err(link_error(ec, ws.reason()));
    co_return Result<void, LinkError>{};
  }

  asio::awaitable<Result<void, LinkError>> ping() override {
    const error_code ec = co_await run_op([&](auto token) { return ws.async_ping({}, token); });
    if (ec) co_return err(link_error(ec, ws.reason()));
    co_return Result<void, LinkError>{};
  }

  // Sends a normal close frame and waits for the peer's answer, unlike abort, which drops the
  // socket without a word.
  asio::awaitable<Result<void, LinkError>> close() override {
    const error_code ec =
        co_await run_op([&](auto token) { return ws.async_close(websocket::close_code::normal, token); });
    if (ec) co_return err(link_error(ec, ws.reason()));
    co_return Result<void, LinkError>{};
  }

  // Closing the TCP socket below TLS and WebSocket makes pending operations complete with an
  // error, so a suspended read or write does not stay waiting.
  void abort() override { beast::get_lowest_layer(ws).close(); }

  void on_control_frame(std::function<void()> fn) override {
    // Beast calls this from within a read, for ping, pong and close frames alike, so nothing is
    // reported while no read is running.
    ws.control_callback([fn = std::move(fn)](websocket::frame_type, beast::string_view) { fn(); });
  }

  // Destroyed before the members of the base class, so a TLS stream is gone before its
  // configuration is released.
  Ws ws;
};

HandshakeResponse response_of(const websocket::response_type& res) {
  HandshakeResponse out;
  out.status = res.result_int();
  for (const auto& field : res) out.headers.emplace_back(field.name_string(), field.value());
  return out;
}

TlsError tls_error(TlsKind kind, std::string text) {
  TlsError e;
  e.kind = kind;
  e.text = std::move(text);
  return e;
}

// Sorts a TLS error by where it came from. Errors outside the OpenSSL category, such as a reset
// socket, are plain I/O errors; a truncated stream is caught first because it has a category of
// its own and means that the peer hung up without ending TLS.
WsError tls_failure(const error_code& ec, SSL* ssl) {
  if (ec == asio::ssl::error::stream_truncated) return IoError{IoKind::UnexpectedEof, ec.message()};
  if (ec.category() != asio::error::get_ssl_category()) return to_io_error(ec);
  // A refused certificate ends the handshake at once, whatever error OpenSSL queued with it.
  if (const long verified = SSL_get_verify_result(ssl); verified != X509_V_OK)
    return certificate_error(verified);
  // The error value is OpenSSL's packed code; the text and the reason number below are both taken
  // from it.
  const auto code = static_cast<unsigned long>(ec.value());
  const char* reason_text = ERR_reason_error_string(code);
  // OpenSSL has no text for some reasons and then returns null, so the message of the error code
  // stands in.
  const std::string text = reason_text ? reason_text : ec.message();
  switch (ERR_GET_REASON(code)) {
    // These reasons mean that the bytes received do not form valid TLS records or messages, as
    // when a plain HTTP server answers on the port.
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_UNKNOWN_PROTOCOL:
    case SSL_R_PACKET_LENGTH_TOO_LONG:
    case SSL_R_RECORD_LENGTH_MISMATCH:
    case SSL_R_BAD_PACKET_LENGTH:
    case SSL_R_BAD_RECORD_TYPE:
    case SSL_R_LENGTH_MISMATCH:
    case SSL_R_LENGTH_TOO_SHORT:
    case SSL_R_BAD_LENGTH:
    case SSL_R_HTTP_REQUEST:
    case SSL_R_HTTPS_PROXY_REQUEST:
      return tls_error(TlsKind::InvalidMessage, text);
    case SSL_R_UNEXPECTED_MESSAGE:
      return tls_error(TlsKind::InappropriateHandshakeMessage, text);
    case SSL_R_UNEXPECTED_RECORD:
      return tls_error(TlsKind::InappropriateMessage, text);
    default:
      return tls_error(TlsKind::Other, text);
  }
}

// Tests single errors before whole categories, because the order decides the result: end_of_stream
// also belongs to the HTTP category and would otherwise be reported as a protocol error instead of
// an unexpected end. A declined upgrade keeps its HTTP status, for example 403, for the caller.
WsError handshake_failure(const error_code& ec, const websocket::response_type& res, SSL* ssl) {
  if (ec == websocket::error::upgrade_declined) return HttpError{res.result_int()};
  if (ec == websocket::error::closed) return OtherError{"Connection closed normally"};
  if (ec.category() == websocket::make_error_code(websocket::error::closed).category())
    return OtherError{"WebSocket protocol error: " + ec.message()};
  if (ec == beast::http::error::end_of_stream) return IoError{IoKind::UnexpectedEof, ec.message()};
  if (ec == beast::http::error::buffer_overflow || ec == beast::http::error::header_limit ||
      ec == beast::http::error::body_limit)
    return OtherError{"Space limit exceeded: " + ec.message()};
  if (ec.category() == beast::http::make_error_code(beast::http::error::end_of_stream).category())
    return OtherError{"WebSocket protocol error: " + ec.message()};
  // TLS errors can still surface during the WebSocket upgrade, since it runs over the encrypted
  // stream. For plain connections ssl is null and this test is skipped.
  if (ssl && (ec.category() == asio::error::get_ssl_category() || ec == asio::ssl::error::stream_truncated))
    return tls_failure(ec, ssl);
  return to_io_error(ec);
}

bool is_ip_text(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Lets the dial's owner close the handshaking socket until the scope ends.
struct WatchSocket {
  // Holds a raw pointer, so it must be declared after the connection it watches and so be
  // destroyed first. Moving the owning unique_ptr does not matter, because the object itself stays
  // where it is.
  DialControl& control;
  WatchSocket(DialControl& c, Connection::Impl* impl) : control(c) {
    control.close_socket = [impl] { impl->abort(); };
  }
  ~WatchSocket() { control.close_socket = nullptr; }
};

// Ends the worker early; the caller does not see this error, since the abandon that set the stop
// flag has already marked the job finished and finish drops what comes later.
WsError stopped_error() {
  return IoError::from_message(std::string(kCancelledText));
}

}  // namespace

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

bool Connection::is_tls() const {
  return impl_->tls;
}
const HandshakeResponse& Connection::response() const {
  return impl_->response;
}
asio::awaitable<Result<Frame, LinkError>> Connection::read() {
  return impl_->read();
}

// A coroutine of its own, not a plain forward like read: the text lives in this frame until the
// write completes, while returning the inner awaitable would leave the buffer pointing at a
// destroyed parameter.
asio::awaitable<Result<void, LinkError>> Connection::send_text(std::string text) {
  co_return co_await impl_->write(false, asio::buffer(text));
}

asio::awaitable<Result<void, LinkError>> Connection::send_binary(Bytes data) {
  co_return co_await impl_->write(true, asio::buffer(data));
}

asio::awaitable<Result<void, LinkError>> Connection::ping() {
  return impl_->ping();
}
asio::awaitable<Result<void, LinkError>> Connection::close() {
  return impl_->close();
}
void Connection::abort() {
  impl_->abort();
}
void Connection::on_control_frame(std::function<void()> fn) {
  impl_->on_control_frame(std::move(fn));
}

// Resolves, races the addresses, then does the TLS and WebSocket handshakes on the winning socket.
// It runs on the job's strand, and an abandon can run there whenever this coroutine is suspended,
// so the stop flag is tested after the resolve and race steps. The references must stay valid
// until it ends; the worker that awaits it holds both.
asio::awaitable<Result<Connection, WsError>> connect_inner(std::string url, const DialSteps& steps,
                                                           DialControl& control) {
  auto parsed = parse_ws_url(url);
  if (!parsed) co_return err(parsed.error());
  const WsUrl& u = *parsed;

  auto resolved = co_await steps.resolve(u.host, u.port);
  if (control.stopped) co_return err(stopped_error());
  if (!resolved)
    co_return err(WsError{IoError::from_message(fmt::format(
        "cannot resolve host name '{}' (DNS lookup failed: {}) - check the address and the device's "
        "internet/DNS",
        u.host, resolved.error()))});

  auto raced = co_await race(interleave(std::move(resolved).value()), steps.connect, steps.stagger);
  if (control.stopped) co_return err(stopped_error());
  if (!raced)
    co_return err(
        WsError{IoError::from_message(fmt::format("{}:{}: {}", u.host, u.port, io_text(raced.error())))});
  tcp::socket socket = std::move(raced).value();
  error_code ignored;
  // Small frames should leave at once instead of waiting for earlier data to be acknowledged. A
  // failure costs only latency, so it is ignored.
  socket.set_option(tcp::no_delay(true), ignored);

  std::unique_ptr<Connection::Impl> impl;
  websocket::response_type res;
  error_code ec;
  if (u.tls) {
    // The host must be an address or a valid DNS name before any TLS object is made for it.
    if (!is_ip_text(u.host) && !valid_dns_name(u.host))
      co_return err(WsError{OtherError{"TLS error: Invalid DNS name"}});
    auto config = tls_config();
    // The Asio context takes over the handle and frees it when it is destroyed, while the shared
    // configuration still owns its own reference. Without the extra count, the end of this block
    // would release a reference that belongs to the configuration.
    SSL_CTX_up_ref(config->native_handle());
    asio::ssl::context context(config->native_handle());
    auto conn = std::make_unique<StreamConnection<TlsWs>>(std::move(socket), context);
    conn->tls = true;
    conn->config = std::move(config);
    SSL* ssl = conn->ws.next_layer().native_handle();
    // Has to come before the handshake, since settings on the SSL object take effect only for a
    // handshake that has not started.
    if (auto prepared = prepare_connection(ssl, u.host); !prepared)
      co_return err(WsError{tls_error(TlsKind::Other, prepared.error())});
    // From here on a stop can close the socket directly, which ends either handshake.
    WatchSocket watch(control, conn.get());
    co_await conn->ws.next_layer().async_handshake(asio::ssl::stream_base::client,
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return err(tls_failure(ec, ssl));
    co_await conn->ws.async_handshake(res, u.host_header, u.target,
                                      asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return err(handshake_failure(ec, res, ssl));
    // The watcher still points at this object until the block ends, which is fine because only its
    // ownership moves.
    impl = std::move(conn);
  } else {
    auto conn = std::make_unique<StreamConnection<PlainWs>>(std::move(socket));
    WatchSocket watch(control, conn.get());
    co_await conn->ws.async_handshake(res, u.host_header, u.target,
                                      asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return err(handshake_failure(ec, res, nullptr));
    impl = std::move(conn);
  }
  impl->response = response_of(res);
  co_return Connection(std::move(impl));
}

namespace {

// Marks a dial the caller gave up, so that it can be told apart from a worker's error.
struct Cancelled {};
using Outcome = std::variant<Connection, WsError, std::string, Cancelled>;
using OutcomeChannel = asio::experimental::concurrent_channel<void(error_code, std::shared_ptr<Outcome>)>;

// One dial: the worker on its own strand, and the handover to the caller.
struct Job : std::enable_shared_from_this<Job> {
  // The channel has room for one result, so finish can leave it there without waiting, even when
  // the caller has not begun to receive.
  explicit Job(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)), done(ex, 1) {}

  // Strand only: the worker's result, dropped (and closed) when the caller left.
  void finish(std::shared_ptr<Outcome> outcome) {
    // Whichever of finish and abandon runs first sets the flag and decides the result. Both run on
    // the strand, so the flag needs no lock.
    if (finished) {
      if (auto* conn = std::get_if<Connection>(outcome.get())) conn->abort();
      return;
    }
    finished = true;
    done.try_send(error_code{}, std::move(outcome));
  }

  // Any thread: the caller stops waiting.
  void abandon() {
    // Posting to the strand lets any thread call this, and the captured shared pointer keeps the
    // job alive even when the caller's frame is already gone.
    asio::post(strand, [self = shared_from_this()] {
      if (self->finished) {
        // A result the caller will never take is closed now.
        self->done.try_receive([](error_code, std::shared_ptr<Outcome> outcome) {
          if (!outcome) return;
          if (auto* conn = std::get_if<Connection>(outcome.get())) conn->abort();
        });
        return;
      }
      self->finished = true;
      self->control.stopped = true;
      // A signal that reaches the worker before its first step makes Asio
      // throw outside the worker's own error handling; a worker that has not
      // begun sees `stopped` instead.
      if (self->started) self->worker_signal.emit(asio::cancellation_type::terminal);
      // Set only while a handshake runs, and empty during the resolve and race steps, where the
      // signal above does the work.
      if (self->control.close_socket) self->control.close_socket();
      // The caller is released right away and does not wait for the worker to unwind.
      self->done.try_send(error_code{}, std::make_shared<Outcome>(Cancelled{}));
    });
  }

  asio::strand<asio::any_io_executor> strand;
  OutcomeChannel done;
  // Strand only from here on.
  asio::cancellation_signal worker_signal;
  DialControl control;
  bool finished = false;
  bool started = false;  // the worker has begun its first step
};

// The parameters are taken by value because the coroutine outlives the call that starts it; the
// job pointer also keeps the control block alive for connect_inner.
asio::awaitable<void> run_worker(std::shared_ptr<Job> job, std::string url, DialSteps steps) {
  job->started = true;
  // No result is sent here: the abandon that set the flag has already sent Cancelled.
  if (job->control.stopped) co_return;
  auto result = co_await connect_inner(std::move(url), steps, job->control);
  job->finish(result ? std::make_shared<Outcome>(std::move(result).value())
                     : std::make_shared<Outcome>(std::move(result).error()));
}

std::string failure_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace

// Starts the dial as a separate worker and waits for one outcome on a channel, so a stop request
// or a cancelled caller never has to wait for a slow lookup or handshake. The outcome is then
// translated into a connection or an error with a text for the user.
asio::awaitable<Result<Connection, DialError>> connect_with(std::string url, std::stop_token stop,
                                                            DialSteps steps) {
  auto ex = co_await asio::this_coro::executor;
  // Taken now, because the url is moved into the worker below and the error text needs the host
  // later.
  const auto host = display_host(url);
  auto job = std::make_shared<Job>(ex);
  // However this frame ends before the result is taken, the dial is abandoned.
  struct AbandonGuard {
    std::shared_ptr<Job> job;
    ~AbandonGuard() {
      if (job) job->abandon();
    }
  } guard{job};
  // A token that is already stopped runs the callback right here, so the abandon is posted before
  // the worker is spawned.
  std::stop_callback on_stop(stop, [job] { job->abandon(); });

  asio::co_spawn(job->strand, run_worker(job, std::move(url), std::move(steps)),
                 asio::bind_cancellation_slot(job->worker_signal.slot(), [job](std::exception_ptr failure) {
                   // Only an escaped exception needs reporting here; a worker that ended normally
                   // has delivered its own result or was stopped.
                   if (failure)
                     job->finish(std::make_shared<Outcome>(
                         fmt::format("internal error while connecting: {}", failure_text(failure))));
                 }));

  std::shared_ptr<Outcome> outcome;
  try {
    // as_tuple returns the channel's error as a value, so a failed receive leaves the outcome null
    // and is reported as cancelled below.
    auto [ec, received] = co_await job->done.async_receive(asio::as_tuple(asio::use_awaitable));
    if (!ec) outcome = std::move(received);
  } catch (const boost::system::system_error&) {
    // The caller's task was cancelled before the wait began; the guard abandons the dial.
  }
  const DialError cancelled{std::string(kCancelledText), DialErrorKind::Cancelled};
  if (!outcome) co_return err(cancelled);
  // The result is in hand, so the guard is disarmed and leaving this frame no longer abandons the
  // dial.
  guard.job.reset();
  if (auto* conn = std::get_if<Connection>(outcome.get())) co_return std::move(*conn);
  if (auto* error = std::get_if<WsError>(outcome.get())) {
    const auto* http = std::get_if<HttpError>(error);
    // The status is that of the declined upgrade; every other kind of error reports 0.
    co_return err(DialError{explain(host, *error), kind_of(*error), http ? http->status : 0});
  }
  if (auto* internal = std::get_if<std::string>(outcome.get()))
    co_return err(DialError{*internal, DialErrorKind::Network});
  co_return err(cancelled);
}

// Of the TLS errors only a refused certificate counts as Untrusted; the rest, like WebSocket
// errors and an invalid DNS name, fall through to Protocol.
DialErrorKind kind_of(const WsError& error) {
  if (std::holds_alternative<IoError>(error)) return DialErrorKind::Network;
  if (std::holds_alternative<HttpError>(error)) return DialErrorKind::Http;
  if (const auto* tls = std::get_if<TlsError>(&error); tls && tls->kind == TlsKind::InvalidCertificate)
    return DialErrorKind::Untrusted;
  return DialErrorKind::Protocol;
}

asio::awaitable<Result<Connection, DialError>> connect(std::string url, std::stop_token stop) {
  return connect_with(std::move(url), std::move(stop), DialSteps{});
}

}  // namespace vl_protocol::dial
