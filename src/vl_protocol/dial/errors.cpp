/*
 * Turns a failed dial into one sentence for the user. certificate_error translates an OpenSSL
 * verification result into a TlsError, and explain later picks the wording by which alternative
 * the WsError variant holds. HTTP, I/O and TLS errors go through http_status_text, io_text and
 * tls_text; the others already carry their text. The functions keep no state, but tls_text also
 * reads the verifier's record of the last refused certificate, so its sentence depends on that
 * record as well as on the error.
 */
#include "vl_protocol/dial/errors.hpp"

#include <fmt/format.h>
#include <openssl/x509_vfy.h>

#include "vl_protocol/ascii.hpp"
#include "vl_protocol/dial/verifier.hpp"

namespace vl_protocol::dial {

namespace {

// The short phrase that tls_text puts in its sentences. CertError::Other leaves the switch and
// falls back to cert_detail, so an unclassified refusal still names its cause.
std::string cert_reason(const TlsError& e) {
  switch (e.cert) {
    case CertError::Expired:
      return "expired";
    case CertError::NotValidYet:
      return "not valid yet - check the device clock";
    case CertError::Revoked:
      return "revoked";
    case CertError::UnknownIssuer:
      return "unknown issuer";
    case CertError::BadSignature:
      return "bad signature";
    case CertError::NotValidForName:
      return "issued for a different host name";
    case CertError::Other:
      break;
  }
  return e.cert_detail;
}

}  // namespace

// Starts from CertError::Other with OpenSSL's text in both text and cert_detail, then narrows only
// the class. A result without a case below therefore keeps a readable reason.
TlsError certificate_error(long verify_result) {
  const std::string name = X509_verify_cert_error_string(verify_result);
  TlsError e{TlsKind::InvalidCertificate, "invalid peer certificate: " + name, CertError::Other, name};
  switch (verify_result) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
      e.cert = CertError::Expired;
      break;
    case X509_V_ERR_CERT_NOT_YET_VALID:
      e.cert = CertError::NotValidYet;
      break;
    case X509_V_ERR_CERT_REVOKED:
      e.cert = CertError::Revoked;
      break;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    // This result means the chain held a single certificate that is not self-signed, so no issuer
    // key was there to check it with. That makes it an unknown issuer and not a bad signature.
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      e.cert = CertError::UnknownIssuer;
      break;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
      e.cert = CertError::BadSignature;
      break;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      e.cert = CertError::NotValidForName;
      break;
    default:
      break;
  }
  return e;
}

// Returns views of string literals, so the result outlives the call. The default text makes no
// guess at a cause; explain puts the number in front, so status 418 still shows as "HTTP 418:
// unexpected answer to the WebSocket upgrade".
std::string_view http_status_text(unsigned status) {
  switch (status) {
    case 400:
      return "the server rejected the WebSocket upgrade (a proxy may strip the Upgrade/Connection headers)";
    case 401:
    case 403:
      return "access forbidden - a proxy, firewall or access rule blocks this client";
    case 404:
      return "wrong path - the address reaches a web server, but not the Halvenmoor relay (check the reverse "
             "proxy "
             "forwards /hub/ to vl-server)";
    case 426:
      return "the server requires a protocol upgrade (a proxy may not support WebSockets)";
    case 500:
      return "internal server error";
    case 502:
      return "bad gateway - the reverse proxy cannot reach vl-server (is it running, and is the proxy's "
             "upstream "
             "address right?)";
    case 503:
      return "service unavailable - vl-server is not running behind the proxy or is overloaded";
    case 504:
      return "gateway timeout - the reverse proxy got no answer from vl-server";
    default:
      return "unexpected answer to the WebSocket upgrade";
  }
}

// Only IoKind::Other shows error.text; for the other kinds the advice replaces the system's own
// message.
std::string io_text(const IoError& error) {
  switch (error.kind) {
    case IoKind::ConnectionRefused:
      return "connection refused - nothing listens on that port (wrong port, or the server/proxy is not "
             "running)";
    case IoKind::ConnectionReset:
    case IoKind::ConnectionAborted:
      return "the connection was reset - a firewall or proxy may block it, or the port expects a different "
             "protocol (ws:// vs wss://)";
    case IoKind::HostUnreachable:
    case IoKind::NetworkUnreachable:
      return "network unreachable - check the device's internet connection";
    case IoKind::TimedOut:
      return "connection timed out - a firewall may drop the traffic, or the address is wrong";
    case IoKind::UnexpectedEof:
      return "the server closed the connection during the handshake - the port may expect a different "
             "protocol "
             "(ws:// vs wss://)";
    case IoKind::Other:
      break;
  }
  return error.text;
}

std::string tls_text(const TlsError& error, const std::optional<std::string>& display_host) {
  switch (error.kind) {
    case TlsKind::InappropriateMessage:
    case TlsKind::InappropriateHandshakeMessage:
    case TlsKind::InvalidMessage:
      return fmt::format(
          "TLS handshake failed ({}) - the port may not speak TLS (try ws:// instead of wss://)", error.text);
    // Only a refused certificate goes on past the switch, because its sentence also needs the
    // refusal record.
    case TlsKind::InvalidCertificate:
      break;
    case TlsKind::Other:
      return fmt::format("TLS error: {}", error.text);
  }
  // Each sentence from here on begins with "certificate not trusted", the words DialError promises
  // for a refused certificate.
  const std::string reason = cert_reason(error);
  auto record = last_untrusted_cert();
  // The record is not tied to this error and may belong to another host. Showing its fingerprint
  // would then invite the user to trust the wrong certificate, so it is dropped. Without a display
  // host there is nothing to compare and the record is kept.
  if (record && display_host && !ascii::equals_ignore_case(record->host, *display_host)) record.reset();
  if (!record) return fmt::format("certificate not trusted ({})", reason);
  // Labels mean that a certificate was trusted here before, so the user is told to compare
  // fingerprints and not simply to add the new one.
  if (!record->labels.empty()) {
    return fmt::format(
        "certificate not trusted: the server certificate changed since you trusted it ({}). Trusted before: "
        "{}. "
        "Now: {} (subject {}, issuer {}) - compare the new fingerprint with the one your administrator gives "
        "you "
        "(Admin \u2192 Server address) before trusting it",
        reason, ascii::join(record->labels), record->fingerprint, record->subject, record->issuer);
  }
  return fmt::format(
      "certificate not trusted ({}). Server fingerprint: {} (subject {}, issuer {}) - add it under Trusted "
      "certificate to connect",
      reason, record->fingerprint, record->subject, record->issuer);
}

std::string explain(const std::optional<std::string>& display_host, const WsError& error) {
  if (const auto* http = std::get_if<HttpError>(&error))
    return fmt::format("HTTP {}: {}", http->status, http_status_text(http->status));
  if (const auto* url = std::get_if<UrlError>(&error)) return fmt::format("invalid address: {}", url->text);
  if (const auto* io = std::get_if<IoError>(&error)) return io_text(*io);
  if (const auto* tls = std::get_if<TlsError>(&error)) return tls_text(*tls, display_host);
  // OtherError is the one alternative left, so this get cannot throw. A new alternative in WsError
  // needs its own branch above.
  return std::get<OtherError>(error).text;
}

}  // namespace vl_protocol::dial
