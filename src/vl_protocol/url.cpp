/*
 * Turns a typed server address into a WebSocket URL, or into the HTTP(S) base of the same
 * authority, and gives nothing for text it cannot use. hub_url trims and screens the text, settles
 * the scheme, splits authority from path, checks host and port, then joins the parts with the
 * authority unchanged. http_base starts from that result, so both functions accept the same input
 * and agree on whether TLS is used.
 */
#include "vl_protocol/url.hpp"

#include <arpa/inet.h>

#include <cstdint>

#include "vl_protocol/utf8.hpp"

namespace vl_protocol::url {

namespace {

bool is_control(char32_t cp) {
  return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
}

// False for invalid UTF-8, white space or control characters anywhere.
bool clean_text(std::string_view text) {
  while (!text.empty()) {
    auto d = utf8::decode(text);
    if (!d || utf8::is_white_space(d->code_point) || is_control(d->code_point)) return false;
    text.remove_prefix(d->length);
  }
  return true;
}

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ascii_lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// An optional "+" and one or more ASCII digits; the value, when at most 65535.
std::optional<std::uint32_t> port_value(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    // Tested after each digit, so v never exceeds 655,359 and a long run of digits cannot wrap
    // around.
    if (v > 65535) return std::nullopt;
  }
  // Zero is returned like any other value; hub_url refuses it on its own.
  return v;
}

bool is_ip_address(std::string_view text) {
  // inet_pton needs a terminated string, which a view does not promise. The 16 bytes of buf fit an
  // IPv6 address, the larger of the two.
  const std::string s(text);
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// The colon lets IPv6 text such as "::1" through.
bool host_char_ok(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == ':';
}

// Without a written scheme, plain ws only for an IP address with an explicit port.
std::string_view guess_scheme(std::string_view text) {
  // An IPv4 address followed by ":8080" gives ws; the same address alone, or a host name with a
  // port, gives wss.
  const std::string_view head = text.substr(0, text.find('/'));
  const auto colon = head.rfind(':');
  if (colon == std::string_view::npos) return "wss";
  if (port_value(head.substr(colon + 1)) && is_ip_address(head.substr(0, colon))) return "ws";
  return "wss";
}

}  // namespace

std::optional<std::string> hub_url(std::string_view text) {
  text = utf8::trim(text);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  // Blanks at the edges were trimmed above; one inside, as in "my host", makes the whole text
  // fail.
  if (text.empty() || !clean_text(text)) return std::nullopt;

  std::string_view scheme;
  std::string_view rest;
  if (const auto sep = text.find("://"); sep != std::string_view::npos) {
    const std::string written = ascii_lowered(text.substr(0, sep));
    if (written == "ws" || written == "http") {
      scheme = "ws";
    } else if (written == "wss" || written == "https") {
      scheme = "wss";
    } else {
      return std::nullopt;
    }
    rest = text.substr(sep + 3);
  } else {
    scheme = guess_scheme(text);
    rest = text;
  }

  const auto slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  if (authority.empty()) return std::nullopt;
  // User information would make the dialler reach the host after the "@";
  // text after a bracketed host is otherwise left as written.
  if (authority.find('@') != std::string_view::npos) return std::nullopt;

  std::string_view host;
  // Stays unset when no port is written. "host:" sets it to empty text instead, which port_value
  // then refuses.
  std::optional<std::string_view> port;
  // Brackets come first because colons inside an IPv6 address would otherwise pass for the port
  // mark: "[::1]:8080" splits into "::1" and "8080".
  if (authority.front() == '[') {
    const auto close = authority.find(']', 1);
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') port = authority.substr(close + 2);
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  } else {
    host = authority;
  }
  if (host.empty()) return std::nullopt;
  for (char c : host)
    if (!host_char_ok(c)) return std::nullopt;
  if (port) {
    const auto v = port_value(*port);
    if (!v || *v == 0) return std::nullopt;
  }

  std::string out(scheme);
  out += "://";
  out += authority;
  // A written path is kept: "host/x" ends in "/x", while "host" gets the default.
  out += (path.empty() || path == "/") ? kDefaultHubPath : path;
  return out;
}

std::optional<std::string> http_base(std::string_view text) {
  const auto hub = hub_url(text);
  if (!hub) return std::nullopt;
  // hub_url has written "://" itself, so the search cannot miss, and the scheme is lower case for
  // the comparison below.
  const auto sep = hub->find("://");
  const std::string_view scheme = std::string_view(*hub).substr(0, sep);
  const std::string_view after = std::string_view(*hub).substr(sep + 3);
  const std::string_view authority = after.substr(0, after.find('/'));
  std::string out = scheme == "wss" ? "https://" : "http://";
  out += authority;
  return out;
}

}  // namespace vl_protocol::url
