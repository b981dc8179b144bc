#include "vl_updater/http.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace vl_updater::http {

using vl_protocol::err;
using vl_protocol::Result;

namespace {

constexpr const char* kProtocols = "http,https";

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Easy {
  Easy() : handle(curl_easy_init()) {}
  ~Easy() {
    if (handle) curl_easy_cleanup(handle);
    if (headers) curl_slist_free_all(headers);
  }
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;

  CURL* handle;
  curl_slist* headers = nullptr;
  char error[CURL_ERROR_SIZE] = {};
};

long whole_seconds_at_least_one(std::chrono::milliseconds ms) {
  const auto s = std::chrono::ceil<std::chrono::seconds>(ms).count();
  return s < 1 ? 1L : static_cast<long>(s);
}

bool configure(Easy& easy, const std::string& url, const std::vector<std::string>& headers,
               const Limits& limits) {
  CURL* h = easy.handle;
  if (!h) return false;
  for (const auto& header : headers) {
    curl_slist* next = curl_slist_append(easy.headers, header.c_str());
    if (!next) return false;
    easy.headers = next;
  }
  bool ok = curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_ERRORBUFFER, easy.error) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, kProtocols) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, kProtocols) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L) == CURLE_OK;
  ok = ok &&
       curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count())) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count())) == CURLE_OK;
  // libcurl has no per-read limit; "under one byte per second for the whole stall time"
  // is the same thing for a transfer that stops moving.
  ok = ok && curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK;
  ok =
      ok && curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, whole_seconds_at_least_one(limits.stall)) == CURLE_OK;
  if (easy.headers) ok = ok && curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers) == CURLE_OK;
  return ok;
}

Failure failure_of(Easy& easy, CURLcode code) {
  Failure f;
  f.text = easy.error[0] != '\0' ? std::string(easy.error) : std::string(curl_easy_strerror(code));
  if (code == CURLE_HTTP_RETURNED_ERROR) curl_easy_getinfo(easy.handle, CURLINFO_RESPONSE_CODE, &f.status);
  return f;
}

Failure setup_failure() {
  return Failure{"cannot set up the HTTP client", 0, false};
}

struct TextTarget {
  std::string body;
  std::size_t max_body;
  bool too_large = false;
};

size_t write_text(char* data, size_t size, size_t count, void* user) {
  auto* target = static_cast<TextTarget*>(user);
  const std::size_t n = size * count;
  if (n > target->max_body - target->body.size()) {
    target->too_large = true;
    return 0;
  }
  target->body.append(data, n);
  return n;
}

struct StreamTarget {
  CURL* handle;
  const Sink* sink;
  bool started = false;
  bool refused = false;

  bool start() {
    if (started) return true;
    started = true;
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (!sink->start(status)) refused = true;
    return !refused;
  }
};

size_t write_stream(char* data, size_t size, size_t count, void* user) {
  auto* target = static_cast<StreamTarget*>(user);
  const std::size_t n = size * count;
  if (!target->start()) return 0;
  if (!target->sink->data(std::span<const char>(data, n))) {
    target->refused = true;
    return 0;
  }
  return n;
}

}  // namespace

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

Result<std::string, Failure> get_text(const std::string& url, const std::vector<std::string>& headers,
                                      const Limits& limits, std::size_t max_body) {
  global_init();
  Easy easy;
  TextTarget target{{}, max_body};
  if (!configure(easy, url, headers, limits)) return err(setup_failure());
  curl_easy_setopt(easy.handle, CURLOPT_WRITEFUNCTION, &write_text);
  curl_easy_setopt(easy.handle, CURLOPT_WRITEDATA, &target);
  const CURLcode code = curl_easy_perform(easy.handle);
  if (target.too_large)
    return err(Failure{"response body larger than " + std::to_string(max_body) + " bytes", 0, true});
  if (code != CURLE_OK) return err(failure_of(easy, code));
  return std::move(target.body);
}

Result<std::optional<std::uint64_t>, Failure> head_length(const std::string& url, const Limits& limits) {
  global_init();
  Easy easy;
  if (!configure(easy, url, {}, limits)) return err(setup_failure());
  curl_easy_setopt(easy.handle, CURLOPT_NOBODY, 1L);
  const CURLcode code = curl_easy_perform(easy.handle);
  if (code != CURLE_OK) return err(failure_of(easy, code));
  curl_header* header = nullptr;
  if (curl_easy_header(easy.handle, "content-length", 0, CURLH_HEADER, -1, &header) != CURLHE_OK || !header)
    return std::optional<std::uint64_t>{};
  return parse_content_length(header->value);
}

Result<long, Failure> get_stream(const std::string& url, const std::vector<std::string>& headers,
                                 const Limits& limits, const Sink& sink) {
  global_init();
  Easy easy;
  if (!configure(easy, url, headers, limits)) return err(setup_failure());
  StreamTarget target{easy.handle, &sink};
  curl_easy_setopt(easy.handle, CURLOPT_WRITEFUNCTION, &write_stream);
  curl_easy_setopt(easy.handle, CURLOPT_WRITEDATA, &target);
  const CURLcode code = curl_easy_perform(easy.handle);
  if (target.refused) return err(Failure{{}, 0, true});
  if (code != CURLE_OK) return err(failure_of(easy, code));
  if (!target.start()) return err(Failure{{}, 0, true});
  long status = 0;
  curl_easy_getinfo(easy.handle, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace vl_updater::http
