/*
 * Pins the exact sentences a user sees when a connection attempt fails, for socket errors, HTTP
 * answers, bad addresses and TLS failures. Most tests build an error value by hand and compare the
 * whole string, so any change of wording has to be made here too. The certificate tests also
 * depend on a record of the last refused certificate that outlives a single test: a refused check
 * writes it, and the text function reads it to add fingerprint and names. Each of those tests
 * therefore first puts the record into the state it needs.
 */
#include "vl_protocol/dial/errors.hpp"

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include "support/certs.hpp"
#include "vl_protocol/dial/trust.hpp"

namespace vl_protocol::dial {
namespace {

constexpr std::string_view kRefused =
    "connection refused - nothing listens on that port (wrong port, or the server/proxy is not running)";
constexpr std::string_view kReset =
    "the connection was reset - a firewall or proxy may block it, or the port expects a different protocol "
    "(ws:// vs wss://)";
constexpr std::string_view kUnreachable = "network unreachable - check the device's internet connection";
constexpr std::string_view kTimedOut =
    "connection timed out - a firewall may drop the traffic, or the address is wrong";
constexpr std::string_view kEof =
    "the server closed the connection during the handshake - the port may expect a different protocol (ws:// "
    "vs "
    "wss://)";

TEST(IoText, OneSentencePerKind) {
  struct Case {
    IoKind kind;
    std::string_view text;
  };
  // Reset and aborted share one sentence, as do host and network unreachable, because the advice
  // to the user is the same.
  const Case cases[] = {
      {IoKind::ConnectionRefused, kRefused},
      {IoKind::ConnectionReset, kReset},
      {IoKind::ConnectionAborted, kReset},
      {IoKind::HostUnreachable, kUnreachable},
      {IoKind::NetworkUnreachable, kUnreachable},
      {IoKind::TimedOut, kTimedOut},
      {IoKind::UnexpectedEof, kEof},
      {IoKind::Other, "Broken pipe"},
  };
  // Every row carries the same system text, which shows that it is dropped for the classified
  // kinds and surfaces only for Other.
  for (const auto& c : cases) EXPECT_EQ(io_text(IoError{c.kind, "Broken pipe"}), c.text);
  // The dialler's own sentences pass through explain unchanged.
  const std::string own = "relay:443: " + std::string(kRefused);
  // The host is passed as well, yet "relay" must not be prefixed a second time.
  EXPECT_EQ(explain("relay", IoError::from_message(own)), own);
}

TEST(Explain, HttpStatusSentences) {
  // 418 and 200 stand for statuses without a sentence of their own. Even 200 is a failure here,
  // since a WebSocket upgrade succeeds only with 101.
  const std::pair<unsigned, std::string_view> cases[] = {
      {400, "the server rejected the WebSocket upgrade (a proxy may strip the Upgrade/Connection headers)"},
      {401, "access forbidden - a proxy, firewall or access rule blocks this client"},
      {403, "access forbidden - a proxy, firewall or access rule blocks this client"},
      {404,
       "wrong path - the address reaches a web server, but not the Halvenmoor relay (check the reverse proxy "
       "forwards /hub/ to vl-server)"},
      {418, "unexpected answer to the WebSocket upgrade"},
      {426, "the server requires a protocol upgrade (a proxy may not support WebSockets)"},
      {500, "internal server error"},
      {502,
       "bad gateway - the reverse proxy cannot reach vl-server (is it running, and is the proxy's upstream "
       "address "
       "right?)"},
      {503, "service unavailable - vl-server is not running behind the proxy or is overloaded"},
      {504, "gateway timeout - the reverse proxy got no answer from vl-server"},
      {200, "unexpected answer to the WebSocket upgrade"},
  };
  for (const auto& [status, text] : cases)
    EXPECT_EQ(explain("relay", HttpError{status}),
              "HTTP " + std::to_string(status) + ": " + std::string(text));
}

TEST(Explain, AddressAndClientErrors) {
  // Address errors gain the "invalid address: " prefix, while OtherError text below comes out
  // verbatim, with or without a host.
  EXPECT_EQ(explain(std::nullopt, UrlError{"No host name in the URL"}),
            "invalid address: No host name in the URL");
  EXPECT_EQ(explain(std::nullopt, OtherError{"HTTP format error: invalid uri character"}),
            "HTTP format error: invalid uri character");
  EXPECT_EQ(explain("bad_", OtherError{"TLS error: Invalid DNS name"}), "TLS error: Invalid DNS name");
}

// Builds a TLS error without choosing a certificate reason, for the kinds whose sentence does not
// depend on one.
TlsError tls(TlsKind kind, std::string text) {
  TlsError e;
  e.kind = kind;
  e.text = std::move(text);
  return e;
}

TEST(TlsText, PortThatDoesNotSpeakTls) {
  for (auto kind :
       {TlsKind::InappropriateMessage, TlsKind::InappropriateHandshakeMessage, TlsKind::InvalidMessage})
    EXPECT_EQ(
        tls_text(tls(kind, "wrong version number"), "relay"),
        "TLS handshake failed (wrong version number) - the port may not speak TLS (try ws:// instead of "
        "wss://)");
  EXPECT_EQ(tls_text(tls(TlsKind::Other, "tlsv1 alert internal error"), "relay"),
            "TLS error: tlsv1 alert internal error");
  EXPECT_EQ(explain("relay", tls(TlsKind::Other, "x")), "TLS error: x");
}

TEST(TlsText, CertificateReasons) {
  // Other tests refuse a certificate for relay.test in the same process. With such a record left
  // over, the unknown issuer rows would produce the long fingerprint sentence instead.
  ASSERT_TRUE(set_extra_trust({}));  // no refusal on record: the short sentence
  struct Case {
    long verify_result;
    CertError cert;
    std::string reason;
  };
  // Several OpenSSL codes fold into one reason: three into unknown issuer, two into a wrong host
  // name. A code without its own reason falls back to OpenSSL's text, which is looked up at run
  // time so the test does not depend on its wording.
  const Case cases[] = {
      {X509_V_ERR_CERT_HAS_EXPIRED, CertError::Expired, "expired"},
      {X509_V_ERR_CERT_NOT_YET_VALID, CertError::NotValidYet, "not valid yet - check the device clock"},
      {X509_V_ERR_CERT_REVOKED, CertError::Revoked, "revoked"},
      {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, CertError::UnknownIssuer, "unknown issuer"},
      {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, CertError::UnknownIssuer, "unknown issuer"},
      {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, CertError::UnknownIssuer, "unknown issuer"},
      {X509_V_ERR_CERT_SIGNATURE_FAILURE, CertError::BadSignature, "bad signature"},
      {X509_V_ERR_HOSTNAME_MISMATCH, CertError::NotValidForName, "issued for a different host name"},
      {X509_V_ERR_IP_ADDRESS_MISMATCH, CertError::NotValidForName, "issued for a different host name"},
      {X509_V_ERR_INVALID_PURPOSE, CertError::Other,
       X509_verify_cert_error_string(X509_V_ERR_INVALID_PURPOSE)},
  };
  for (const auto& c : cases) {
    const TlsError e = certificate_error(c.verify_result);
    EXPECT_EQ(e.kind, TlsKind::InvalidCertificate);
    EXPECT_EQ(e.cert, c.cert) << c.reason;
    EXPECT_EQ(tls_text(e, "relay.test"), "certificate not trusted (" + c.reason + ")");
  }
}

// Leaves a refusal of a fresh self-signed certificate for `host` on record,
// made by a configuration that trusts `entries`.
UntrustedCert refuse(const std::string& host, const std::vector<std::string>& entries) {
  vl_test::CertSpec spec;
  spec.subject = {{"O", "Acme"}, {"CN", "relay.test"}};
  spec.dns_names = {"relay.test"};
  const auto cert = vl_test::mint_cert(spec);
  auto cfg = build_config(entries);
  EXPECT_TRUE(cfg);
  // This call is what writes the record, filed under the host passed in. Only refusal is required,
  // not a particular code, because for other.test the certificate also carries the wrong name.
  EXPECT_NE(check_server_certificate(**cfg, cert.der, {}, host), X509_V_OK);
  auto rec = last_untrusted_cert();
  EXPECT_TRUE(rec);
  // The function returns a value, so gtest's ASSERT macros cannot be used in it; an empty record
  // is returned after a failed expectation.
  return rec ? *rec : UntrustedCert{};
}

TEST(TlsText, FirstSightOfAnUntrustedCertificate) {
  const UntrustedCert rec = refuse("relay.test", {});
  // The certificate is new on each run, so the fingerprint has to come from the record and cannot
  // be a literal.
  const std::string expected =
      "certificate not trusted (unknown issuer). Server fingerprint: " + rec.fingerprint +
      " (subject O=Acme, CN=relay.test, issuer O=Acme, CN=relay.test) - add it under "
      "Trusted certificate to connect";
  const TlsError e = certificate_error(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);
  EXPECT_EQ(tls_text(e, "relay.test"), expected);
  // Host names match regardless of case, and a caller without a host still gets the recorded
  // details.
  EXPECT_EQ(tls_text(e, "RELAY.TEST"), expected);
  EXPECT_EQ(tls_text(e, std::nullopt), expected);
  // 32 bytes as two hex digits each, with a separator between them, give 64 + 31 = 95 characters.
  EXPECT_EQ(rec.fingerprint.size(), 95u);
  // Reading the record does not consume it.
  EXPECT_EQ(last_untrusted_cert(), rec);
}

TEST(TlsText, ChangedCertificateListsWhatWasTrustedBefore) {
  // Five pins that differ in their first byte, 0 to 4; none matches the new certificate, so it is
  // still refused.
  std::vector<std::string> pins;
  for (int i = 0; i < 5; ++i)
    pins.push_back(fingerprint::format_fingerprint(fingerprint::Digest{std::uint8_t(i)}));
  const UntrustedCert rec = refuse("relay.test", pins);
  // The record keeps three of the five trusted entries, which bounds the length of the message.
  // ASSERT stops the test here if the count is off.
  ASSERT_EQ(rec.labels.size(), 3u);
  // Having earlier entries on record switches the text from first sight to the changed-certificate
  // warning, listing the first three pins in the order given.
  const std::string expected =
      "certificate not trusted: the server certificate changed since you trusted it "
      "(unknown issuer). Trusted before: " +
      pins[0] + ", " + pins[1] + ", " + pins[2] + ". Now: " + rec.fingerprint +
      " (subject O=Acme, CN=relay.test, issuer O=Acme, CN=relay.test) - compare the new "
      "fingerprint with the one your administrator gives you (Admin \u2192 Server "
      "address) before trusting it";
  EXPECT_EQ(tls_text(certificate_error(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT), "relay.test"), expected);
}

TEST(TlsText, RecordOfAnotherHostIsNotQuoted) {
  // Called only for its side effect: the record now belongs to other.test, so a failure at
  // relay.test must get the short sentence without a foreign fingerprint.
  refuse("other.test", {});
  EXPECT_EQ(tls_text(certificate_error(X509_V_ERR_CERT_HAS_EXPIRED), "relay.test"),
            "certificate not trusted (expired)");
}

}  // namespace
}  // namespace vl_protocol::dial
