// Connection-error texts: turns what the WebSocket client, the TLS client or
// the operating system reported while dialling the hub into one sentence for
// the user. Serves the dialler; any thread (tls_text reads the refusal record).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vl_protocol::dial {

enum class IoKind : std::uint8_t {
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  HostUnreachable,
  NetworkUnreachable,
  TimedOut,
  UnexpectedEof,  // the stream ended in the middle of a handshake
  Other,
};

struct IoError {
  IoKind kind = IoKind::Other;
  std::string text;  // display text; for an error made from a message, the message itself

  static IoError from_message(std::string message) { return {IoKind::Other, std::move(message)}; }
  bool operator==(const IoError&) const = default;
};

enum class TlsKind : std::uint8_t {
  InappropriateMessage,
  InappropriateHandshakeMessage,
  InvalidMessage,  // what a client sees when the port does not speak TLS
  InvalidCertificate,
  Other,
};

enum class CertError : std::uint8_t {
  Expired,
  NotValidYet,
  Revoked,
  UnknownIssuer,
  BadSignature,
  NotValidForName,
  Other,  // `TlsError::cert_detail` names it
};

struct TlsError {
  TlsKind kind = TlsKind::Other;
  std::string text;  // the TLS client's display text
  CertError cert = CertError::Other;
  std::string cert_detail;  // the library's identifier of a CertError::Other
  bool operator==(const TlsError&) const = default;
};

// The upgrade request's URL could not be used ("No host name in the URL", ...).
struct UrlError {
  std::string text;
  bool operator==(const UrlError&) const = default;
};

// The server or a proxy answered the upgrade with a status other than 101.
struct HttpError {
  unsigned status = 0;
  bool operator==(const HttpError&) const = default;
};

// Any other failure of the WebSocket client, as its own display text
// ("WebSocket protocol error: ...", "HTTP format error: ...", "TLS error: Invalid DNS name", ...).
struct OtherError {
  std::string text;
  bool operator==(const OtherError&) const = default;
};

using WsError = std::variant<IoError, TlsError, UrlError, HttpError, OtherError>;

// The sentence for any failure of the dialler.
std::string explain(const std::optional<std::string>& display_host, const WsError& error);
std::string io_text(const IoError& error);
std::string tls_text(const TlsError& error, const std::optional<std::string>& display_host);

// The TLS error of a certificate the verifier refused, from OpenSSL's
// verification result (X509_V_ERR_*).
TlsError certificate_error(long verify_result);

// The text after "HTTP {status}: ".
std::string_view http_status_text(unsigned status);

}  // namespace vl_protocol::dial
