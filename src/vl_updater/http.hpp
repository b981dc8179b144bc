// The HTTP(S) client of the update traffic (libcurl, loaded on the first request; a
// machine without it gets a failure, not a missing library at start): http and https only, also
// for redirects, a few redirects at most, its own certificate checks, time limits
// per connection, per stalled read or write and per whole request.
// Blocking; any thread (each call uses its own handle).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vl_protocol/result.hpp"

namespace vl_updater::http {

struct Limits {
  std::chrono::milliseconds connect{std::chrono::seconds(15)};
  // Longest time a read or a write may make no progress (whole seconds, at least one).
  std::chrono::milliseconds stall{std::chrono::seconds(60)};
  // Whole request; zero means none (the package download).
  std::chrono::milliseconds total{std::chrono::seconds(30)};
};

// Enough for a CDN hop or two; a longer chain is a misconfiguration or a loop.
inline constexpr long kMaxRedirects = 5;

struct Failure {
  std::string text;  // the client's description
  long status = 0;   // the HTTP status when the server answered 400 or above
  bool by_sink = false;
};

// GET, the body collected whole; refused when it grows above `max_body` bytes.
vl_protocol::Result<std::string, Failure> get_text(const std::string& url,
                                                   const std::vector<std::string>& headers,
                                                   const Limits& limits, std::size_t max_body);

// HEAD: the answer's content-length when it is present and reads as a number.
vl_protocol::Result<std::optional<std::uint64_t>, Failure> head_length(const std::string& url,
                                                                       const Limits& limits);

struct Sink {
  // Called once with the final status before the first body byte (also for an empty body).
  std::function<bool(long status)> start;
  std::function<bool(std::span<const char> bytes)> data;
};

// GET, the body streamed into `sink`; a sink that returns false ends the transfer
// with a failure marked by_sink. Returns the final status.
vl_protocol::Result<long, Failure> get_stream(const std::string& url, const std::vector<std::string>& headers,
                                              const Limits& limits, const Sink& sink);

// The value of a content-length header: decimal digits with at most one leading "+".
std::optional<std::uint64_t> parse_content_length(std::string_view value);

}  // namespace vl_updater::http
