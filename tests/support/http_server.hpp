// A small HTTP/1.1 server on 127.0.0.1 for the update tests: routes with fixed
// bodies, Range answers (206, 416), HEAD, redirects, cut-off and stalled answers,
// and a record of every request. One thread per connection; the accessors may be
// called from any thread. Stopping it closes every connection and joins its threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vl_test {

struct HttpRoute {
  std::string body;
  unsigned status = 200;     // of a GET; 400 or above is sent with a short text body
  std::string location;      // not empty: every GET and HEAD is answered 302 to it
  bool honour_range = true;  // false: a Range is ignored and the whole body sent with 200
  unsigned head_status = 200;
  // The content-length a HEAD announces: the body's size when none, left out when empty.
  std::optional<std::string> head_length;
  // A GET announces the whole length but sends only this many bytes, then closes.
  std::optional<std::size_t> cut_after;
  bool stall = false;  // the request is read and never answered

  // Builders, so a test names only what it changes.
  static HttpRoute serving(std::string b) {
    HttpRoute r;
    r.body = std::move(b);
    return r;
  }
  static HttpRoute failing(unsigned s) {
    HttpRoute r;
    r.status = s;
    return r;
  }
  static HttpRoute redirecting(std::string to) {
    HttpRoute r;
    r.location = std::move(to);
    return r;
  }
  static HttpRoute stalling() {
    HttpRoute r;
    r.stall = true;
    return r;
  }
  HttpRoute ignoring_range() const {
    HttpRoute r = *this;
    r.honour_range = false;
    return r;
  }
  HttpRoute with_head_status(unsigned s) const {
    HttpRoute r = *this;
    r.head_status = s;
    return r;
  }
  HttpRoute with_head_length(std::string text) const {
    HttpRoute r = *this;
    r.head_length = std::move(text);
    return r;
  }
  HttpRoute cut_after_bytes(std::size_t n) const {
    HttpRoute r = *this;
    r.cut_after = n;
    return r;
  }
};

struct HttpRequestSeen {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased

  std::optional<std::string> header(const std::string& lower_name) const;
};

class HttpServer {
 public:
  // Listens on 127.0.0.1 at a free port.
  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:{port}{path}"
  std::string url(const std::string& path = "") const;

  void route(const std::string& path, HttpRoute route);
  std::vector<HttpRequestSeen> requests() const;
  // True once `count` requests have arrived; false when `timeout` passes first.
  bool wait_requests(std::size_t count, std::chrono::milliseconds timeout) const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace vl_test
