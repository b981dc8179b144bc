/*
 * Makes blocking HTTP requests through a libcurl that is loaded at run time. Each request fetches
 * the shared function table, creates its own Easy handle, applies the common settings in
 * configure, adds its own options and performs the transfer. Bodies arrive through C callbacks
 * that either collect bounded text or feed a caller's Sink. A callback stops a transfer by
 * returning a short count, and it leaves a flag in its target that is examined before libcurl's
 * own result code.
 */
#include "vl_updater/http.hpp"

#include <curl/curl.h>
#include <dlfcn.h>
#include <sys/socket.h>

#include <type_traits>

namespace vl_updater::http {

using vl_protocol::err;
using vl_protocol::Result;

namespace {

// Applied to the first address and to redirects alike, so a server cannot redirect a request to
// another scheme such as file.
constexpr const char* kProtocols = "http,https";

// libcurl and the two dozen libraries it brings (TLS, Kerberos, LDAP, SSH...) cost about
// 4 MB of resident memory from start-up on, while most runs never make an update request:
// it is loaded on the first one.
struct Curl {
  // decltype takes each type from the curl header without linking to the library. A new member
  // also needs a bind line in curl(), or it stays null.
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_header) easy_header;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
};

constexpr const char* kCurlLibrary = "libcurl.so.4";

// The loaded library, initialised once; the error when it cannot be had. Never unloaded.
const Result<Curl, std::string>& curl() {
  // Initialisation of a local static runs once even with several threads. A failure is kept as
  // well: later requests get the same error without another attempt to load.
  static const Result<Curl, std::string> loaded = []() -> Result<Curl, std::string> {
    void* lib = ::dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return err(std::string(::dlerror()));
    Curl c{};
    bool ok = true;
    auto bind = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
      // One missing symbol makes ok false for good, and global_init is called only after that has
      // been tested.
      ok = ok && fn != nullptr;
    };
    bind(c.global_init, "curl_global_init");
    bind(c.easy_init, "curl_easy_init");
    bind(c.easy_cleanup, "curl_easy_cleanup");
    bind(c.easy_setopt, "curl_easy_setopt");
    bind(c.easy_perform, "curl_easy_perform");
    bind(c.easy_getinfo, "curl_easy_getinfo");
    bind(c.easy_header, "curl_easy_header");
    bind(c.easy_strerror, "curl_easy_strerror");
    bind(c.slist_append, "curl_slist_append");
    bind(c.slist_free_all, "curl_slist_free_all");
    if (!ok) return err(std::string(kCurlLibrary) + " lacks a function this client needs");
    if (c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return err(std::string("cannot initialise libcurl"));
    return c;
  }();
  return loaded;
}

// Owns one request's handle, header list and error buffer. libcurl keeps raw pointers to the list
// and the buffer, so the object must stay in place until the transfer ends, and copying is
// disabled. The handle may be null after construction; configure tests for that.
struct Easy {
  explicit Easy(const Curl& api) : curl(api), handle(api.easy_init()) {}
  ~Easy() {
    // The handle goes first, because it still refers to the header list.
    if (handle) curl.easy_cleanup(handle);
    if (headers) curl.slist_free_all(headers);
  }
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;

  const Curl& curl;
  CURL* handle;
  curl_slist* headers = nullptr;
  char error[CURL_ERROR_SIZE] = {};
};

Failure load_failure(const std::string& why) {
  return Failure{"cannot load the HTTP client (" + why + ")", 0, false};
}

// libcurl opens its connections inheritable: a process started while one is open, by the
// agent or by a library in it, would keep the connection to the update server.
curl_socket_t open_close_on_exec(void*, curlsocktype, curl_sockaddr* address) {
  // Setting the flag in the socket call itself leaves no moment in which another thread could
  // start a process that inherits the socket.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Rounds up, so 1500 ms becomes 2 s. Zero or 200 ms becomes 1 s, since libcurl takes a low-speed
// time of 0 as no check at all.
long whole_seconds_at_least_one(std::chrono::milliseconds ms) {
  const auto s = std::chrono::ceil<std::chrono::seconds>(ms).count();
  return s < 1 ? 1L : static_cast<long>(s);
}

// Applies the settings shared by all requests. The first rejected option makes ok false, the
// remaining ones are skipped, and the caller reports a setup failure without performing anything.
bool configure(Easy& easy, const std::string& url, const std::vector<std::string>& headers,
               const Limits& limits) {
  CURL* h = easy.handle;
  if (!h) return false;
  const auto setopt = easy.curl.easy_setopt;
  for (const auto& header : headers) {
    // Kept in a separate variable because a failed append returns null; the old list stays in
    // easy.headers and is freed by the destructor.
    curl_slist* next = easy.curl.slist_append(easy.headers, header.c_str());
    if (!next) return false;
    easy.headers = next;
  }
  bool ok = setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK;
  ok = ok && setopt(h, CURLOPT_ERRORBUFFER, easy.error) == CURLE_OK;
  ok = ok && setopt(h, CURLOPT_PROTOCOLS_STR, kProtocols) == CURLE_OK;
  ok = ok && setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, kProtocols) == CURLE_OK;
  ok = ok && setopt(h, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK;
  ok = ok && setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects) == CURLE_OK;
  // Keeps libcurl from using signals for its timeouts, which would be unsafe in a process with
  // several threads.
  ok = ok && setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  // Turns answers of 400 and above into CURLE_HTTP_RETURNED_ERROR, so an error page is not taken
  // for a manifest or package.
  ok = ok && setopt(h, CURLOPT_FAILONERROR, 1L) == CURLE_OK;
  ok = ok && setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count())) == CURLE_OK;
  // Zero means no overall limit, which download_limits() relies on; a stuck download is then ended
  // by the low-speed rule below.
  ok = ok && setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count())) == CURLE_OK;
  // libcurl has no per-read limit; "under one byte per second for the whole stall time"
  // is the same thing for a transfer that stops moving.
  ok = ok && setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK;
  ok = ok && setopt(h, CURLOPT_LOW_SPEED_TIME, whole_seconds_at_least_one(limits.stall)) == CURLE_OK;
  if (easy.headers) ok = ok && setopt(h, CURLOPT_HTTPHEADER, easy.headers) == CURLE_OK;
  ok = ok && setopt(h, CURLOPT_OPENSOCKETFUNCTION, &open_close_on_exec) == CURLE_OK;
  return ok;
}

// Prefers the detailed message in the handle's buffer to the generic text for the code. The status
// is filled in only for HTTP errors, which is how the download code recognises a 416.
Failure failure_of(Easy& easy, CURLcode code) {
  Failure f;
  f.text = easy.error[0] != '\0' ? std::string(easy.error) : std::string(easy.curl.easy_strerror(code));
  if (code == CURLE_HTTP_RETURNED_ERROR)
    easy.curl.easy_getinfo(easy.handle, CURLINFO_RESPONSE_CODE, &f.status);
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

// Returning fewer bytes than were offered makes libcurl abort the transfer.
size_t write_text(char* data, size_t size, size_t count, void* user) {
  auto* target = static_cast<TextTarget*>(user);
  const std::size_t n = size * count;
  // The body never exceeds max_body, so the subtraction cannot wrap. With a limit of 10 and 8
  // bytes held, 2 more fit and 3 are refused.
  if (n > target->max_body - target->body.size()) {
    target->too_large = true;
    return 0;
  }
  target->body.append(data, n);
  return n;
}

// Ensures the sink hears the status once, before any data. refused records that the sink itself
// ended the transfer, at the start or on a later piece.
struct StreamTarget {
  const Easy* easy;
  const Sink* sink;
  bool started = false;
  bool refused = false;

  bool start() {
    if (started) return true;
    started = true;
    long status = 0;
    // The status is already known here because headers arrive before the body.
    easy->curl.easy_getinfo(easy->handle, CURLINFO_RESPONSE_CODE, &status);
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

// Accepts digits with at most one leading "+". An empty value, any other character or a number
// beyond 64 bits gives no length.
std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so n cannot wrap. With n at 1844674407370955161 a further 5 gives
    // exactly UINT64_MAX and is accepted, while a 6 is refused.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

Result<std::string, Failure> get_text(const std::string& url, const std::vector<std::string>& headers,
                                      const Limits& limits, std::size_t max_body) {
  const auto& api = curl();
  if (!api) return err(load_failure(api.error()));
  Easy easy(*api);
  TextTarget target{{}, max_body};
  if (!configure(easy, url, headers, limits)) return err(setup_failure());
  api->easy_setopt(easy.handle, CURLOPT_WRITEFUNCTION, &write_text);
  api->easy_setopt(easy.handle, CURLOPT_WRITEDATA, &target);
  const CURLcode code = api->easy_perform(easy.handle);
  // Looked at first, because libcurl would report the abort only as a general write error.
  if (target.too_large)
    return err(Failure{"response body larger than " + std::to_string(max_body) + " bytes", 0, true});
  if (code != CURLE_OK) return err(failure_of(easy, code));
  return std::move(target.body);
}

// An answer without a usable length is a success holding no value; a failed request is an error.
Result<std::optional<std::uint64_t>, Failure> head_length(const std::string& url, const Limits& limits) {
  const auto& api = curl();
  if (!api) return err(load_failure(api.error()));
  Easy easy(*api);
  if (!configure(easy, url, {}, limits)) return err(setup_failure());
  api->easy_setopt(easy.handle, CURLOPT_NOBODY, 1L);
  const CURLcode code = api->easy_perform(easy.handle);
  if (code != CURLE_OK) return err(failure_of(easy, code));
  curl_header* header = nullptr;
  // Index 0 takes the first such header and request -1 the last response, so after redirects the
  // length is the final answer's.
  if (api->easy_header(easy.handle, "content-length", 0, CURLH_HEADER, -1, &header) != CURLHE_OK || !header)
    return std::optional<std::uint64_t>{};
  return parse_content_length(header->value);
}

Result<long, Failure> get_stream(const std::string& url, const std::vector<std::string>& headers,
                                 const Limits& limits, const Sink& sink) {
  const auto& api = curl();
  if (!api) return err(load_failure(api.error()));
  Easy easy(*api);
  if (!configure(easy, url, headers, limits)) return err(setup_failure());
  StreamTarget target{&easy, &sink};
  api->easy_setopt(easy.handle, CURLOPT_WRITEFUNCTION, &write_stream);
  api->easy_setopt(easy.handle, CURLOPT_WRITEDATA, &target);
  const CURLcode code = api->easy_perform(easy.handle);
  // The text stays empty because the sink knows the reason; fetch_into keeps it in file_error.
  if (target.refused) return err(Failure{{}, 0, true});
  if (code != CURLE_OK) return err(failure_of(easy, code));
  // With an empty body the write callback may never run, so the sink is told the status here.
  // Without this, a partial file would not be cut back for an empty full answer.
  if (!target.start()) return err(Failure{{}, 0, true});
  long status = 0;
  api->easy_getinfo(easy.handle, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace vl_updater::http
