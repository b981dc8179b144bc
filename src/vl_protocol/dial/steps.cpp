/*
 * Supplies the steps a dial is built from: reading the URL, finding addresses, ordering them and
 * racing TCP connections to them. race starts each attempt as its own coroutine and sleeps on a
 * timer that doubles as a doorbell: a finished attempt queues an event and cancels the timer. The
 * race and its attempts share one RaceState without locks, so they must all run on the same
 * strand. The shared pointer keeps that state alive until the last attempt has reported, which may
 * be after race has returned.
 */
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <exception>
#include <memory>

#include "vl_protocol/dial/internal.hpp"
#include "vl_protocol/dial/socket.hpp"

namespace vl_protocol::dial {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::string_view kNoAddress = "no address for host";

// Accepts ASCII only, so a space, a control character or a byte of a UTF-8 sequence makes the
// whole URL invalid; such characters must arrive percent-encoded.
bool uri_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(c) != std::string_view::npos;
}

bool scheme_ok(std::string_view s) {
  if (s.empty() || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Accepts one leading plus sign and leading zeros, so "+0080" reads as 80. An empty text or a lone
// "+" gives nothing.
std::optional<std::uint16_t> read_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Checked after every digit, so v never exceeds 655359 and cannot wrap however long the text
    // is. For "65536" the last step gives 6553 * 10 + 6 = 65536, which is refused.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

WsError format_error(std::string_view detail) {
  return OtherError{"HTTP format error: " + std::string(detail)};
}

}  // namespace

// Works on views into url and copies into WsUrl only at the end. The order of the checks decides
// which error a URL with several faults reports; for instance, an empty host is reported before an
// unsupported scheme.
Result<WsUrl, WsError> parse_ws_url(std::string_view url) {
  if (url.empty()) return err(format_error("empty string"));
  for (char c : url)
    if (!uri_char(c)) return err(format_error("invalid uri character"));
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) {
    if (url.front() == '/') return err(WsError{UrlError{"No host name in the URL"}});
    return err(WsError{UrlError{"URL scheme not supported"}});
  }
  const std::string_view scheme = url.substr(0, sep);
  if (!scheme_ok(scheme)) return err(format_error("invalid scheme"));

  std::string_view rest = url.substr(sep + 3);
  // The authority ends at the first of these characters, so a query may follow the host directly
  // without a path.
  const auto auth_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view after = auth_end == std::string_view::npos ? std::string_view{} : rest.substr(auth_end);
  // The last @ ends the user information, so an earlier one counts as part of it. Cutting it here
  // also keeps credentials out of host_header, which is copied from authority below.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return err(WsError{UrlError{"URL contains empty host name"}});

  std::string_view host;
  std::optional<std::string_view> port_text;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    // A closing bracket at index 1 means "[]", an empty address.
    if (close == std::string_view::npos || close == 1) return err(format_error("invalid authority"));
    host = authority.substr(1, close - 1);
    const std::string_view tail = authority.substr(close + 1);
    if (!tail.empty()) {
      if (tail.front() != ':') return err(format_error("invalid authority"));
      port_text = tail.substr(1);
    }
  } else {
    const auto colon = authority.find(':');
    // A second colon means an IPv6 address without brackets, where host and port could not be told
    // apart.
    if (colon != std::string_view::npos && authority.find(':', colon + 1) != std::string_view::npos)
      return err(format_error("invalid authority"));
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  if (host.empty()) return err(WsError{UrlError{"URL contains empty host name"}});
  if (host.find_first_of("[]") != std::string_view::npos) return err(format_error("invalid authority"));

  WsUrl out;
  if (scheme == "wss") {
    out.tls = true;
  } else if (scheme != "ws") {
    return err(WsError{UrlError{"URL scheme not supported"}});
  }
  // A colon with nothing after it still sets port_text, so it fails as an invalid port and does
  // not fall back to the default.
  if (port_text) {
    auto port = read_port(*port_text);
    if (!port) return err(format_error("invalid port"));
    out.port = *port;
  } else {
    out.port = out.tls ? 443 : 80;
  }
  out.host = std::string(host);
  out.host_header = std::string(authority);
  // The fragment is never sent to a server. A target must start with a slash, so "?a=1#b" becomes
  // "/?a=1" and an empty rest becomes "/".
  after = after.substr(0, after.find('#'));
  out.target = after.empty() || after.front() != '/' ? "/" + std::string(after) : std::string(after);
  return out;
}

std::optional<std::string> display_host(std::string_view url) {
  auto parsed = parse_ws_url(url);
  if (parsed) return parsed->host;
  return std::nullopt;
}

// Sorts out the codes that io_text has advice for. The rest stay Other, where the system's message
// kept here is what the user sees.
IoError to_io_error(const error_code& ec) {
  IoKind kind = IoKind::Other;
  if (ec == asio::error::connection_refused) {
    kind = IoKind::ConnectionRefused;
  } else if (ec == asio::error::connection_reset) {
    kind = IoKind::ConnectionReset;
  } else if (ec == asio::error::connection_aborted) {
    kind = IoKind::ConnectionAborted;
  } else if (ec == asio::error::host_unreachable) {
    kind = IoKind::HostUnreachable;
  } else if (ec == asio::error::network_unreachable) {
    kind = IoKind::NetworkUnreachable;
  } else if (ec == asio::error::timed_out) {
    kind = IoKind::TimedOut;
  } else if (ec == asio::error::eof) {
    kind = IoKind::UnexpectedEof;
  }
  return IoError{kind, ec.message()};
}

// Keeps the order within each family, and once one family runs out the rest of the other follows.
// Addresses 6a, 6b, 6c, 4a come out as 6a, 4a, 6b, 6c, so a broken IPv6 route delays the first
// IPv4 attempt by one step only.
std::vector<Endpoint> interleave(std::vector<Endpoint> addrs) {
  if (addrs.empty()) return addrs;
  const bool v4_first = addrs.front().address().is_v4();
  std::vector<Endpoint> preferred, other;
  for (auto& a : addrs) (a.address().is_v4() == v4_first ? preferred : other).push_back(a);
  std::vector<Endpoint> out;
  out.reserve(addrs.size());
  for (std::size_t i = 0; i < preferred.size() || i < other.size(); ++i) {
    if (i < preferred.size()) out.push_back(preferred[i]);
    if (i < other.size()) out.push_back(other[i]);
  }
  return out;
}

// The caller must keep socket alive until this ends, as it is held by reference across the wait;
// ep is a copy in the coroutine's frame.
asio::awaitable<error_code> tcp_connect(tcp::socket& socket, Endpoint ep) {
  error_code ec;
  if (!socket.is_open()) ec = open_close_on_exec(socket, ep.protocol());
  if (ec) co_return ec;
  co_await socket.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

asio::awaitable<Result<std::vector<Endpoint>, std::string>> system_resolve(std::string host,
                                                                           std::uint16_t port) {
  error_code ec;
  // An address text is its own single address, without a lookup.
  const auto address = asio::ip::make_address(host, ec);
  // Also takes an IPv6 address, since WsUrl::host has its brackets removed.
  if (!ec) co_return std::vector<Endpoint>{Endpoint(address, port)};
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto results = co_await resolver.async_resolve(host, std::to_string(port), tcp::resolver::numeric_service,
                                                 asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return err(ec.message());
  std::vector<Endpoint> out;
  for (const auto& entry : results) out.push_back(entry.endpoint());
  co_return out;
}

namespace {

// Bookkeeping of one race; lives as long as any attempt task still refers to it.
struct RaceState {
  // The attempt's coroutine holds a reference to socket and its cancellation slot belongs to
  // signal, so an Attempt must neither move nor be destroyed while it runs. running turns false
  // once race has taken its event.
  struct Attempt {
    tcp::socket socket;
    asio::cancellation_signal signal;
    bool running = true;
    explicit Attempt(const asio::any_io_executor& ex) : socket(ex) {}
  };
  // The end of one attempt: failure is set when the step threw, otherwise result holds its error
  // code, which is empty on success.
  struct Event {
    std::size_t index;
    std::exception_ptr failure;
    error_code result;
  };

  RaceState(const asio::any_io_executor& ex, ConnectStep step) : connect(std::move(step)), doorbell(ex) {}

  // Kept here, not in the race's frame: attempts may finish after the race has returned.
  ConnectStep connect;

  std::deque<Attempt> attempts;  // a deque keeps sockets in place as attempts are added
  std::deque<Event> events;
  asio::steady_timer doorbell;
  std::size_t running = 0;

  // Skips attempts whose event was taken, which is what spares the winner's socket. Closing the
  // others after the signal releases their descriptors at once, without waiting for the coroutines
  // to finish.
  void stop_all() {
    for (auto& a : attempts) {
      if (!a.running) continue;
      a.signal.emit(asio::cancellation_type::terminal);
      error_code ignored;
      a.socket.close(ignored);
    }
  }
};

}  // namespace

asio::awaitable<Result<tcp::socket, IoError>> race(std::vector<Endpoint> addrs, ConnectStep connect,
                                                   std::chrono::milliseconds stagger) {
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<RaceState>(ex, std::move(connect));
  // Returned as it stands when addrs is empty; otherwise the most recent failure replaces it.
  IoError last{IoKind::Other, std::string(kNoAddress)};
  std::size_t next = 0;
  // Attempts still running when the race ends, whatever the reason, are cancelled.
  struct StopGuard {
    std::shared_ptr<RaceState> state;
    ~StopGuard() { state->stop_all(); }
  } guard{state};

  // Each pass starts at most one attempt, then waits for an event or the stagger. With a stagger
  // of 250 ms and three silent addresses the attempts start at 0, 250 and 500 ms; if the first
  // fails at 40 ms, the second starts at 40 and the third at 290 ms.
  for (;;) {
    if (next < addrs.size()) {
      const std::size_t index = state->attempts.size();
      auto& attempt = state->attempts.emplace_back(ex);
      ++state->running;
      asio::co_spawn(
          ex, state->connect(attempt.socket, addrs[next++]),
          asio::bind_cancellation_slot(attempt.signal.slot(),
                                       [state, index](std::exception_ptr failure, error_code result) {
                                         state->events.push_back({index, failure, result});
                                         state->doorbell.cancel();
                                       }));
    } else if (state->running == 0) {
      co_return err(last);
    }

    // Wait for an attempt to end, or for the stagger while addresses are left.
    bool stagger_passed = false;
    // The queue is tested before sleeping because cancelling the timer wakes only a wait already
    // in progress; an event that came earlier would otherwise go unnoticed.
    while (state->events.empty() && !stagger_passed) {
      if (next < addrs.size()) {
        state->doorbell.expires_after(stagger);
      } else {
        // With no address left to start, only a finished attempt or a cancellation may end the
        // wait.
        state->doorbell.expires_at(asio::steady_timer::time_point::max());
      }
      error_code ec;
      co_await state->doorbell.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      // A rung doorbell and a cancelled race both end the wait with an error, so the cancellation
      // state has to tell them apart.
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
        co_return err(IoError::from_message(std::string(kCancelledText)));
      stagger_passed = !ec && next < addrs.size();
    }
    // Only the stagger has passed: go round and start the next address while the earlier attempts
    // keep running.
    if (state->events.empty()) continue;

    const auto event = state->events.front();
    state->events.pop_front();
    auto& attempt = state->attempts[event.index];
    attempt.running = false;
    --state->running;
    // Tested before result, which is left empty when the step threw and would read as a success.
    if (event.failure) {
      try {
        std::rethrow_exception(event.failure);
      } catch (const std::exception& e) {
        last = IoError::from_message(e.what());
      } catch (...) {
        last = IoError::from_message("connection attempt failed");
      }
    } else if (event.result) {
      last = to_io_error(event.result);
    } else {
      // The socket moves into the result before guard is destroyed, and this attempt no longer
      // counts as running, so stop_all closes only the losers.
      co_return std::move(attempt.socket);
    }
  }
}

}  // namespace vl_protocol::dial
