/*
 * Runs a loopback HTTP server with one acceptor thread and one thread per accepted connection,
 * which reads a single request, records it, answers and closes. The threads share State, whose
 * mutex guards the routes, the recorded requests and the list of connection threads. One byte
 * written to the wake pipe at destruction ends the waits in poll for all threads, because nobody
 * reads it out again. The destructor joins the acceptor before the connections, so no new
 * connection thread can appear while it collects them.
 */
#include "support/http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vl_test {

// The threads hold a raw pointer to this, so it must stay in place until the destructor has joined
// them.
struct HttpServer::State {
  int listener = -1;
  int wake[2] = {-1, -1};  // written once at stop; every poll watches it
  std::uint16_t port = 0;
  std::thread acceptor;
  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  std::map<std::string, HttpRoute> routes;
  std::vector<HttpRequestSeen> seen;
  std::vector<std::thread> connections;
};

namespace {

std::string lower(std::string s) {
  // The unsigned char parameter matters: std::tolower is undefined for negative char values.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// Waits until `fd` is readable; false when the server stops first.
bool wait_readable(int fd, int wake) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
  while (true) {
    const int rc = ::poll(fds, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    // Tested before `fd`, so a stop wins even when data is waiting.
    if (rc < 0 || (fds[1].revents & POLLIN) != 0) return false;
    // Any event counts, hang-up and error included; the caller's next recv or accept then reports
    // it.
    if (fds[0].revents != 0) return true;
  }
}

bool send_all(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the process. A partial send continues from `sent`.
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads up to the blank line after the headers and ignores whatever follows it. A stop, a close or
// an error before that line gives none.
std::optional<HttpRequestSeen> read_request(int fd, int wake) {
  std::string data;
  char buf[4096];
  while (data.find("\r\n\r\n") == std::string::npos) {
    if (!wait_readable(fd, wake)) return std::nullopt;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    data.append(buf, static_cast<std::size_t>(n));
  }
  HttpRequestSeen req;
  std::size_t pos = data.find("\r\n");
  const std::string line = data.substr(0, pos);
  const auto sp1 = line.find(' ');
  const auto sp2 = line.find(' ', sp1 + 1);
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  while (true) {
    // `pos` is at the line break that ends the previous line. For "GET /a HTTP/1.1" followed by
    // "Host: x", pos 15 gives start 17 and the header ends at 24; the next start, 26, is itself a
    // line break, which ends the headers.
    const std::size_t start = pos + 2;
    pos = data.find("\r\n", start);
    if (pos == start || pos == std::string::npos) break;
    const std::string header = data.substr(start, pos - start);
    const auto colon = header.find(':');
    if (colon == std::string::npos) continue;
    req.headers.emplace_back(lower(header.substr(0, colon)), trim(header.substr(colon + 1)));
  }
  return req;
}

// Each line in `extra` must bring its own line break; the last one added here is the blank line
// that ends the head.
std::string head_of(unsigned status, const std::string& extra) {
  return "HTTP/1.1 " + std::to_string(status) + " Test\r\nConnection: close\r\n" + extra + "\r\n";
}

// "bytes=N-" gives N.
std::optional<std::size_t> range_start(const std::string& value) {
  if (value.rfind("bytes=", 0) != 0 || value.empty() || value.back() != '-') return std::nullopt;
  // "bytes=100-" has 10 characters, so 3 are taken from position 6: "100". The checks above ensure
  // at least 7 characters, so the subtraction cannot wrap.
  const std::string digits = value.substr(6, value.size() - 7);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return static_cast<std::size_t>(std::stoull(digits));
}

// The order of the cases decides which settings win: a missing route, then a redirect, then HEAD,
// then a failing status, and only then ranges and cutting.
std::string answer(const HttpRoute* route, const HttpRequestSeen& req) {
  if (!route) return head_of(404, "Content-Length: 9\r\n") + (req.method == "HEAD" ? "" : "not found");
  if (!route->location.empty())
    return head_of(302, "Location: " + route->location + "\r\nContent-Length: 0\r\n");
  const std::string& body = route->body;
  if (req.method == "HEAD") {
    const std::string length = route->head_length.value_or(std::to_string(body.size()));
    return head_of(route->head_status, length.empty() ? "" : "Content-Length: " + length + "\r\n");
  }
  if (route->status >= 400) {
    const std::string text = "status " + std::to_string(route->status);
    return head_of(route->status, "Content-Length: " + std::to_string(text.size()) + "\r\n") + text;
  }
  std::size_t from = 0;
  unsigned status = route->status;
  std::string extra;
  const auto range = req.header("range");
  if (range && route->honour_range) {
    const auto start = range_start(*range);
    // Also keeps substr() below within the body. For a body of 10 bytes, start 10 gives 416, while
    // start 4 gives 206 with "bytes 4-9/10" and 6 bytes.
    if (start && *start >= body.size())
      return head_of(416,
                     "Content-Range: bytes */" + std::to_string(body.size()) + "\r\nContent-Length: 0\r\n");
    if (start) {
      from = *start;
      status = 206;
      extra = "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) + "/" +
              std::to_string(body.size()) + "\r\n";
    }
  }
  std::string part = body.substr(from);
  const std::string length = "Content-Length: " + std::to_string(part.size()) + "\r\n";
  // Comes after the length is computed, so the head still promises the uncut size and the client
  // sees the body end early.
  if (route->cut_after && *route->cut_after < part.size()) part.resize(*route->cut_after);
  return head_of(status, extra + length) + part;
}

void serve(HttpServer::State* st, int fd) {
  if (auto req = read_request(fd, st->wake[0])) {
    // A copy, so the answer is built and sent without the lock while a test may replace the route.
    std::optional<HttpRoute> route;
    {
      std::lock_guard lock(st->mutex);
      // Recorded before the answer goes out, so a client that has its answer will find its request
      // in requests().
      st->seen.push_back(*req);
      st->arrived.notify_all();
      // Routes match without the query: "/a?v=1" looks up "/a", while the recorded target keeps
      // the whole text.
      std::string path = req->target.substr(0, req->target.find('?'));
      if (auto it = st->routes.find(path); it != st->routes.end()) route = it->second;
    }
    if (route && route->stall) {
      char buf[256];
      // Discards input until the client closes or the server stops.
      while (wait_readable(fd, st->wake[0]) && ::recv(fd, buf, sizeof buf, 0) > 0) {
      }
    } else {
      send_all(fd, answer(route ? &*route : nullptr, *req));
    }
  }
  ::close(fd);
}

}  // namespace

std::optional<std::string> HttpRequestSeen::header(const std::string& lower_name) const {
  // The first of several equal names wins. Stored names are lower-cased, so a name with capitals
  // finds nothing.
  for (const auto& [name, value] : headers)
    if (name == lower_name) return value;
  return std::nullopt;
}

HttpServer::HttpServer() : state_(std::make_unique<State>()) {
  State* st = state_.get();
  if (::pipe2(st->wake, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  st->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in `addr` is still 0, which lets the kernel pick a free one; getsockname() reads it
  // back.
  if (st->listener < 0 || ::bind(st->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(st->listener, 16) != 0 ||
      ::getsockname(st->listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("cannot listen on 127.0.0.1");
  st->port = ntohs(addr.sin_port);
  st->acceptor = std::thread([st] {
    while (wait_readable(st->listener, st->wake[0])) {
      const int fd = ::accept4(st->listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(st->mutex);
      st->connections.emplace_back(serve, st, fd);
    }
  });
}

HttpServer::~HttpServer() {
  State* st = state_.get();
  const char byte = 0;
  [[maybe_unused]] const ssize_t n = ::write(st->wake[1], &byte, 1);
  st->acceptor.join();
  std::vector<std::thread> connections;
  {
    // Swapped out so the joins run without the lock: a connection thread may still need it to
    // record its request.
    std::lock_guard lock(st->mutex);
    connections.swap(st->connections);
  }
  for (auto& t : connections) t.join();
  ::close(st->listener);
  ::close(st->wake[0]);
  ::close(st->wake[1]);
}

std::uint16_t HttpServer::port() const {
  return state_->port;
}

std::string HttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(state_->port) + path;
}

void HttpServer::route(const std::string& path, HttpRoute route) {
  std::lock_guard lock(state_->mutex);
  state_->routes[path] = std::move(route);
}

std::vector<HttpRequestSeen> HttpServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->seen;
}

}  // namespace vl_test

namespace vl_test {

bool HttpServer::wait_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // Counts all requests since the server started, so those that came before this call count too.
  return state_->arrived.wait_for(lock, timeout, [&] { return state_->seen.size() >= count; });
}

}  // namespace vl_test
