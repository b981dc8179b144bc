#include "vl_protocol/dial/verifier.hpp"

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include "support/certs.hpp"
#include "vl_protocol/dial/trust.hpp"

namespace vl_protocol::dial {
namespace {

using vl_test::CertSpec;
using vl_test::mint_cert;
using vl_test::TestCert;
using vl_test::TestKey;
using vl_test::Validity;

std::shared_ptr<const TlsConfig> config_of(const std::vector<std::string>& entries) {
  auto cfg = build_config(entries);
  EXPECT_TRUE(cfg) << (cfg ? "" : cfg.error());
  return cfg ? cfg.value() : nullptr;
}

CertSpec relay_spec(Validity v = Validity::current()) {
  CertSpec s;
  s.subject = {{"C", "NL"}, {"O", "Relay Org"}, {"CN", "relay.test"}};
  s.dns_names = {"relay.test"};
  s.validity = v;
  return s;
}

std::string spki_entry(const TestKey& key) {
  auto der = key.spki_der();
  return "spki:" + fingerprint::cert_fingerprint(der);
}

// A refusal to compare against: an unknown self-signed certificate.
UntrustedCert make_some_refusal(const std::string& host) {
  const TestCert stranger = mint_cert(relay_spec());
  auto cfg = config_of({});
  EXPECT_NE(check_server_certificate(*cfg, stranger.der, {}, host), X509_V_OK);
  auto rec = last_untrusted_cert();
  EXPECT_TRUE(rec);
  return rec ? *rec : UntrustedCert{};
}

TEST(TrustVerifier, FingerprintPinAcceptsExpiredCertificateForAnotherName) {
  const TestCert pinned = mint_cert(relay_spec(Validity::expired()));
  const UntrustedCert before = make_some_refusal("before.test");
  auto cfg = config_of({fingerprint::cert_fingerprint(pinned.der)});
  EXPECT_EQ(check_server_certificate(*cfg, pinned.der, {}, "other.test"), X509_V_OK);
  EXPECT_EQ(last_untrusted_cert(), before);
}

TEST(TrustVerifier, KeyPinAcceptsARenewedCertificateWithTheSameKey) {
  const TestKey key = TestKey::p256();
  const TestCert old_cert = mint_cert(relay_spec(Validity::expired()), key);
  const TestCert renewed = mint_cert(relay_spec(), key);
  ASSERT_NE(old_cert.der, renewed.der);
  auto cfg = config_of({spki_entry(key)});
  EXPECT_TRUE(cfg->verifier().labels().empty());
  EXPECT_EQ(check_server_certificate(*cfg, old_cert.der, {}, "relay.test"), X509_V_OK);
  EXPECT_EQ(check_server_certificate(*cfg, renewed.der, {}, "elsewhere.test"), X509_V_OK);
  // Another key under the same name is not covered by the pin.
  const TestCert other = mint_cert(relay_spec());
  EXPECT_NE(check_server_certificate(*cfg, other.der, {}, "relay.test"), X509_V_OK);
}

TEST(TrustVerifier, PastedCertificateIsTrustedByteForByteForItsNameOnly) {
  const TestCert pasted = mint_cert(relay_spec(Validity::expired()));
  auto cfg = config_of({pasted.pem});
  EXPECT_EQ(check_server_certificate(*cfg, pasted.der, {}, "relay.test"), X509_V_OK);
  EXPECT_EQ(check_server_certificate(*cfg, pasted.der, {}, "RELAY.test"), X509_V_OK);

  const int refused = check_server_certificate(*cfg, pasted.der, {}, "other.test");
  EXPECT_NE(refused, X509_V_OK);
  auto rec = last_untrusted_cert();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->host, "other.test");
  EXPECT_EQ(rec->fingerprint, fingerprint::cert_fingerprint(pasted.der));
  EXPECT_EQ(rec->spki, spki_entry(pasted.key));
  EXPECT_EQ(rec->subject, "O=Relay Org, CN=relay.test");
  EXPECT_EQ(rec->issuer, "O=Relay Org, CN=relay.test");
  EXPECT_EQ(rec->labels, std::vector<std::string>{fingerprint::cert_fingerprint(pasted.der)});
  EXPECT_EQ(rec->trust_entries(), (std::vector<std::string>{rec->fingerprint, rec->spki}));
}

TEST(TrustVerifier, PastedCertificateMatchesAnIpAddressSan) {
  CertSpec spec = relay_spec(Validity::expired());
  spec.ip_addresses = {"192.0.2.10", "2001:db8::1"};
  const TestCert pasted = mint_cert(spec);
  auto cfg = config_of({pasted.pem});
  EXPECT_EQ(check_server_certificate(*cfg, pasted.der, {}, "192.0.2.10"), X509_V_OK);
  EXPECT_EQ(check_server_certificate(*cfg, pasted.der, {}, "2001:db8::1"), X509_V_OK);
  EXPECT_NE(check_server_certificate(*cfg, pasted.der, {}, "192.0.2.11"), X509_V_OK);
}

TEST(TrustVerifier, TestCaPathRunsTheStandardVerification) {
  CertSpec ca_spec;
  ca_spec.subject = {{"O", "Test CA"}, {"CN", "Test Root"}};
  ca_spec.ca = true;
  const TestCert ca = mint_cert(ca_spec);
  auto cfg = config_of({ca.pem});
  const std::string ca_label = fingerprint::cert_fingerprint(ca.der);

  struct Case {
    const char* what;
    Validity validity;
    const char* host;
    int expected;
  };
  const Case cases[] = {
      {"valid", Validity::current(), "relay.test", X509_V_OK},
      {"other name", Validity::current(), "other.test", X509_V_ERR_HOSTNAME_MISMATCH},
      {"IP instead of name", Validity::current(), "192.0.2.10", X509_V_ERR_IP_ADDRESS_MISMATCH},
      {"expired", Validity::expired(), "relay.test", X509_V_ERR_CERT_HAS_EXPIRED},
      {"not yet valid", Validity::future(), "relay.test", X509_V_ERR_CERT_NOT_YET_VALID},
  };
  for (const auto& c : cases) {
    const TestCert leaf = mint_cert(relay_spec(c.validity), &ca);
    EXPECT_EQ(check_server_certificate(*cfg, leaf.der, {}, c.host), c.expected) << c.what;
    if (c.expected != X509_V_OK) {
      auto rec = last_untrusted_cert();
      ASSERT_TRUE(rec) << c.what;
      EXPECT_EQ(rec->fingerprint, fingerprint::cert_fingerprint(leaf.der)) << c.what;
      EXPECT_EQ(rec->issuer, "O=Test CA, CN=Test Root") << c.what;
      EXPECT_EQ(rec->labels, std::vector<std::string>{ca_label}) << c.what;
    }
  }
}

TEST(TrustVerifier, IntermediateFromTheServerCompletesTheChain) {
  CertSpec root_spec;
  root_spec.subject = {{"CN", "Test Root"}};
  root_spec.ca = true;
  const TestCert root = mint_cert(root_spec);
  CertSpec mid_spec;
  mid_spec.subject = {{"CN", "Test Intermediate"}};
  mid_spec.ca = true;
  const TestCert mid = mint_cert(mid_spec, &root);
  const TestCert leaf = mint_cert(relay_spec(), &mid);
  auto cfg = config_of({root.pem});
  EXPECT_EQ(check_server_certificate(*cfg, leaf.der, {mid.der}, "relay.test"), X509_V_OK);
  EXPECT_NE(check_server_certificate(*cfg, leaf.der, {}, "relay.test"), X509_V_OK);
}

TEST(TrustVerifier, UnknownSelfSignedIsRefusedWithoutLabels) {
  const TestCert cert = mint_cert(relay_spec());
  auto cfg = config_of({});
  EXPECT_EQ(check_server_certificate(*cfg, cert.der, {}, "relay.test"),
            X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);
  auto rec = last_untrusted_cert();
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->labels.empty());
  EXPECT_EQ(rec->host, "relay.test");
}

TEST(TrustVerifier, SlotHoldsTheLatestRefusalUntilTrustIsApplied) {
  const UntrustedCert first = make_some_refusal("first.test");
  const UntrustedCert second = make_some_refusal("second.test");
  EXPECT_NE(first, second);
  EXPECT_EQ(last_untrusted_cert(), second);
  EXPECT_EQ(last_untrusted_cert(), second);
  ASSERT_TRUE(set_extra_trust({}));
  EXPECT_EQ(last_untrusted_cert(), std::nullopt);
}

TEST(TrustVerifier, DebugFormShowsTheFieldsInOrder) {
  const fingerprint::Digest zero{};
  const TrustVerifier v({zero}, {}, {}, {"AA"});
  const std::string text = v.debug_string();
  EXPECT_EQ(text.rfind("TrustVerifier { inner: ", 0), 0u);
  const auto at = [&](std::string_view s) { return text.find(s); };
  EXPECT_LT(at("inner:"), at("pins: [" + fingerprint::format_fingerprint(zero) + "]"));
  EXPECT_LT(at("pins:"), at("spki: []"));
  EXPECT_LT(at("spki:"), at("exact: []"));
  EXPECT_LT(at("exact:"), at("labels: [AA]"));
  EXPECT_LT(at("labels:"), at("provider:"));
}

// --- DER walk and names --------------------------------------------------

Bytes tlv(std::uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  if (content.size() < 0x80) {
    out.push_back(static_cast<std::uint8_t>(content.size()));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<std::uint8_t>(content.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(content.size()));
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes text_bytes(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// One attribute: SEQUENCE { OID 2.5.4.x, UTF8String value }.
Bytes atv(std::uint8_t attr, std::string_view value) {
  return tlv(0x30, cat({tlv(0x06, {0x55, 0x04, attr}), tlv(0x0C, text_bytes(value))}));
}
Bytes rdn(std::initializer_list<Bytes> atvs) {
  return tlv(0x31, cat(atvs));
}

constexpr std::uint8_t kCountry = 0x06, kLocality = 0x07, kOrg = 0x0A, kUnit = 0x0B, kCommon = 0x03;

TEST(CertNames, NameTextKeepsCnOAndOuInOrder) {
  struct Case {
    Bytes content;
    std::string expected;
  };
  const Case cases[] = {
      {cat({rdn({atv(kCountry, "NL")}), rdn({atv(kLocality, "Delft")})}), "(unnamed)"},
      {cat({rdn({atv(kCountry, "NL")}), rdn({atv(kOrg, "Org")}), rdn({atv(kCommon, "relay")})}),
       "O=Org, CN=relay"},
      {cat({rdn({atv(kUnit, "Ops")}), rdn({atv(kCommon, "a")})}), "OU=Ops, CN=a"},
      // A multi-valued set gives its first attribute only.
      {rdn({atv(kOrg, "First"), atv(kCommon, "Second")}), "O=First"},
      {rdn({atv(kCommon,
                "bad\xFF"
                "byte")}),
       "CN=bad\uFFFDbyte"},
      {{}, "(unnamed)"},
      // A set whose inner sequence is cut short is skipped; the walk goes on.
      {cat({tlv(0x31, {0x30, 0x05, 0x06}), rdn({atv(kCommon, "after")})}), "CN=after"},
      // An attribute type of another length is skipped.
      {cat({tlv(0x31, tlv(0x30, cat({tlv(0x06, {0x55, 0x04, 0x03, 0x00}), tlv(0x0C, text_bytes("x"))}))),
            rdn({atv(kOrg, "kept")})}),
       "O=kept"},
      // A set length past the end stops the walk; what was found stands.
      {cat({rdn({atv(kCommon, "first")}), Bytes{0x31, 0x7F, 0x00}}), "CN=first"},
      // A lone trailing byte is not an element.
      {cat({rdn({atv(kCommon, "x")}), Bytes{0x31}}), "CN=x"},
  };
  for (const auto& c : cases) EXPECT_EQ(name_text(c.content), c.expected) << c.expected;
}

TEST(CertNames, WalksAMintedCertificate) {
  CertSpec ca_spec;
  ca_spec.subject = {{"O", "Issuer Org"}, {"OU", "Certs"}, {"CN", "Issuer"}};
  ca_spec.ca = true;
  const TestCert ca = mint_cert(ca_spec);
  const TestCert leaf = mint_cert(relay_spec(), &ca);
  auto names = cert_names(leaf.der);
  EXPECT_EQ(names.subject, "O=Relay Org, CN=relay.test");
  EXPECT_EQ(names.issuer, "O=Issuer Org, OU=Certs, CN=Issuer");
  auto fields = tbs_fields(leaf.der);
  ASSERT_TRUE(fields);
  const Bytes spki(fields->spki.begin(), fields->spki.end());
  EXPECT_EQ(spki, leaf.key.spki_der());
}

TEST(CertNames, WalksAVersionOneCertificate) {
  CertSpec spec;
  spec.subject = {{"CN", "old"}};
  spec.version1 = true;
  const TestCert cert = mint_cert(spec);
  ASSERT_NE(cert.der.size(), 0u);
  auto fields = tbs_fields(cert.der);
  ASSERT_TRUE(fields);
  EXPECT_EQ(Bytes(fields->spki.begin(), fields->spki.end()), cert.key.spki_der());
  EXPECT_EQ(cert_names(cert.der).subject, "CN=old");
}

TEST(CertNames, UnwalkableDerIsRecordedAsUnreadable) {
  const TestCert cert = mint_cert(relay_spec());
  const Bytes cut(cert.der.begin(), cert.der.begin() + 40);
  const Bytes indefinite = {0x30, 0x80, 0x00, 0x00};
  const Bytes five_length_bytes = {0x30, 0x85, 0, 0, 0, 0, 1, 0};
  for (const Bytes& der : {cut, indefinite, five_length_bytes, Bytes{}}) {
    EXPECT_FALSE(tbs_fields(der));
    auto names = cert_names(der);
    EXPECT_EQ(names.subject, "(unreadable)");
    EXPECT_EQ(names.issuer, "(unreadable)");
    auto rec = untrusted_record(der, "relay.test", {});
    EXPECT_EQ(rec.spki, "");
    EXPECT_EQ(rec.fingerprint, fingerprint::cert_fingerprint(der));
    EXPECT_EQ(rec.trust_entries(), std::vector<std::string>{rec.fingerprint});
  }
}

}  // namespace
}  // namespace vl_protocol::dial
