#include "vl_protocol/dial/trust.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include <fstream>
#include <sstream>

#include "support/certs.hpp"

namespace vl_protocol::dial {
namespace {

using vl_test::mint_cert;
using vl_test::TestCert;

std::string fp_text(std::uint8_t seed) {
  fingerprint::Digest d{};
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(seed + i);
  return fingerprint::format_fingerprint(d);
}

TEST(ParseEntry, SortsEntriesByKind) {
  const TestCert a = mint_cert({});
  const TestCert b = mint_cert({});
  auto certs = parse_entry("  " + a.pem + "\n" + b.pem);
  ASSERT_TRUE(certs);
  ASSERT_TRUE(std::holds_alternative<Certs>(*certs));
  EXPECT_EQ(std::get<Certs>(*certs).ders, (std::vector<Bytes>{a.der, b.der}));

  auto with_key = parse_entry(a.key.private_pem() + a.pem);
  ASSERT_TRUE(with_key);
  EXPECT_EQ(std::get<Certs>(*with_key).ders, std::vector<Bytes>{a.der});

  auto key_pin = parse_entry(" spki:" + fp_text(1));
  ASSERT_TRUE(key_pin);
  ASSERT_TRUE(std::holds_alternative<KeyPin>(*key_pin));
  EXPECT_EQ(fingerprint::format_fingerprint(std::get<KeyPin>(*key_pin).hash), fp_text(1));

  auto cert_pin = parse_entry("sha256:" + fp_text(2));
  ASSERT_TRUE(cert_pin);
  ASSERT_TRUE(std::holds_alternative<CertPin>(*cert_pin));
  EXPECT_EQ(fingerprint::format_fingerprint(std::get<CertPin>(*cert_pin).hash), fp_text(2));
}

TEST(ParseEntry, RefusalTexts) {
  const TestCert a = mint_cert({});
  EXPECT_EQ(parse_entry(a.key.private_pem()).error(), "the PEM text contains no CERTIFICATE block");
  EXPECT_EQ(parse_entry("-----BEGIN nothing").error(), "the PEM text contains no CERTIFICATE block");

  std::string broken = a.pem;
  broken.replace(broken.find('\n') + 5, 4, "!!!!");
  EXPECT_EQ(parse_entry(broken).error().rfind("invalid PEM certificate: ", 0), 0u)
      << parse_entry(broken).error();
  const std::string unterminated = a.pem.substr(0, a.pem.find("-----END"));
  EXPECT_EQ(parse_entry(unterminated).error().rfind("invalid PEM certificate: ", 0), 0u);

  // Forty characters, not bytes, of the trimmed text.
  const std::string long_text = "  \u00e9" + std::string(50, 'x');
  EXPECT_EQ(parse_entry(long_text).error(),
            "not a PEM certificate or SHA-256 fingerprint: \u00e9" + std::string(39, 'x'));
  EXPECT_EQ(parse_entry("nope").error(), "not a PEM certificate or SHA-256 fingerprint: nope");
}

TEST(BuildConfig, CollectsPinsCertificatesAndAtMostThreeLabels) {
  const TestCert a = mint_cert({});
  const TestCert b = mint_cert({});
  auto two_certs = build_config({"", "  \t", a.pem + b.pem, "spki:" + fp_text(9)});
  ASSERT_TRUE(two_certs);
  const auto& v = (*two_certs)->verifier();
  EXPECT_EQ(v.labels(), (std::vector<std::string>{fingerprint::cert_fingerprint(a.der),
                                                  fingerprint::cert_fingerprint(b.der)}));
  EXPECT_EQ(v.exact(), (std::vector<Bytes>{a.der, b.der}));
  EXPECT_EQ(v.spki().size(), 1u);
  EXPECT_TRUE(v.pins().empty());

  std::vector<std::string> five;
  for (std::uint8_t i = 0; i < 5; ++i) five.push_back(fp_text(static_cast<std::uint8_t>(i * 40)));
  auto pins = build_config(five);
  ASSERT_TRUE(pins);
  EXPECT_EQ((*pins)->verifier().pins().size(), 5u);
  EXPECT_EQ((*pins)->verifier().labels(), (std::vector<std::string>{five[0], five[1], five[2]}));
}

TEST(BuildConfig, FailsWholeOnTheFirstBadEntry) {
  auto r = build_config({fp_text(1), fp_text(2), "not an entry", "also bad"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "not a PEM certificate or SHA-256 fingerprint: not an entry");
}

TEST(TlsConfigSlot, SameConfigUntilNewTrustIsInstalled) {
  auto first = tls_config();
  EXPECT_EQ(tls_config(), first);
  ASSERT_TRUE(set_extra_trust({fp_text(3)}));
  auto second = tls_config();
  EXPECT_NE(second, first);
  EXPECT_EQ(second->verifier().pins().size(), 1u);
  EXPECT_EQ(tls_config(), second);
}

TEST(TlsConfigSlot, FailedUpdateLeavesConfigAndRecordInPlace) {
  ASSERT_TRUE(set_extra_trust({fp_text(4)}));
  const auto before = tls_config();
  // Leave a refusal in the record.
  const TestCert stranger = mint_cert({});
  ASSERT_NE(check_server_certificate(*before, stranger.der, {}, "relay.test"), X509_V_OK);
  const auto record = last_untrusted_cert();
  ASSERT_TRUE(record);

  auto bad = set_extra_trust({fp_text(5), fp_text(6), "third is bad"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "not a PEM certificate or SHA-256 fingerprint: third is bad");
  EXPECT_EQ(tls_config(), before);
  EXPECT_EQ(last_untrusted_cert(), record);

  ASSERT_TRUE(set_extra_trust({fp_text(5)}));
  EXPECT_NE(tls_config(), before);
  EXPECT_EQ(last_untrusted_cert(), std::nullopt);
}

TEST(TlsConfigSlot, PrivateKeyIsRefusedEvenBesideACertificate) {
  EXPECT_EQ(kPrivateKeyRefusal.size(), 145u);
  ASSERT_TRUE(set_extra_trust({}));
  const auto before = tls_config();
  const TestCert a = mint_cert({});
  const std::string both = a.pem + a.key.private_pem();
  EXPECT_TRUE(parse_entry(both));
  EXPECT_FALSE(valid_trust_entry(both));
  auto r = set_extra_trust({fp_text(1), both});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kPrivateKeyRefusal);
  EXPECT_EQ(tls_config(), before);
}

TEST(TlsConfigSlot, DefaultConfigTrustsTheSystemStore) {
  std::ifstream bundle("/etc/ssl/certs/ca-certificates.crt");
  if (!bundle) GTEST_SKIP() << "no system certificate bundle";
  std::stringstream text;
  text << bundle.rdbuf();
  const std::string pem = text.str();
  const auto end = pem.find("-----END CERTIFICATE-----");
  if (end == std::string::npos) GTEST_SKIP() << "empty system certificate bundle";
  auto entry = parse_entry(pem.substr(0, end + 25));
  ASSERT_TRUE(entry);
  const Bytes root = std::get<Certs>(*entry).ders.at(0);
  // A root of the store presented as a server certificate is found in the
  // trust store (it then fails as a CA used for a server); a stranger is not.
  vl_test::CertSpec ca;
  ca.ca = true;
  const TestCert stranger = mint_cert(ca);
  auto defaults = build_config({});
  ASSERT_TRUE(defaults);
  EXPECT_EQ(check_server_certificate(**defaults, stranger.der, {}, "relay.test"),
            X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);
  const int found = check_server_certificate(**defaults, root, {}, "relay.test");
  EXPECT_NE(found, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);
  EXPECT_NE(found, X509_V_OK);
}

TEST(ValidTrustEntry, AcceptsOnlyUsableEntries) {
  const TestCert a = mint_cert({});
  EXPECT_TRUE(valid_trust_entry(a.pem));
  EXPECT_TRUE(valid_trust_entry(fp_text(7)));
  EXPECT_TRUE(valid_trust_entry("pin-sha256=\"" + std::string(43, 'A') + "=\""));
  EXPECT_FALSE(valid_trust_entry(""));
  EXPECT_FALSE(valid_trust_entry("   "));
  EXPECT_FALSE(valid_trust_entry("relay.test"));
  EXPECT_FALSE(valid_trust_entry("-----BEGIN RSA PRIVATE KEY-----"));
}

TEST(SplitTrustText, CutsLinesAndKeepsPemBlocksWhole) {
  const std::string fp1 = fp_text(1), fp2 = fp_text(2), fp3 = fp_text(3), fp4 = fp_text(4);
  const std::string text = fp1 + " ; " + fp2 + "\r\n" + "\n" +
                           "   -----BEGIN CERTIFICATE-----\n"
                           "    MIIB\r\n"
                           "\n"
                           "\tQUJD  \n"
                           "  -----END CERTIFICATE-----  \n" +
                           fp3 + ",," + fp4;
  const std::vector<std::string> expected = {
      fp1, fp2, "-----BEGIN CERTIFICATE-----\nMIIB\n\nQUJD\n-----END CERTIFICATE-----\n", fp3, fp4};
  EXPECT_EQ(split_trust_text(text), expected);
  EXPECT_EQ(split_trust_text(text + "\n"), expected);
}

TEST(SplitTrustText, EdgeCases) {
  EXPECT_TRUE(split_trust_text("").empty());
  EXPECT_TRUE(split_trust_text("\n\n , ; \n").empty());
  EXPECT_EQ(split_trust_text("a\n-----BEGIN X-----\nabc"),
            (std::vector<std::string>{"a", "-----BEGIN X-----\nabc\n"}));
  EXPECT_EQ(split_trust_text(" a;b ,c \n"), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(GroupFingerprint, GroupsFourPairs) {
  const std::string fp = fp_text(0);
  const std::string grouped =
      "00:01:02:03  04:05:06:07  08:09:0A:0B  0C:0D:0E:0F  10:11:12:13  14:15:16:17  18:19:1A:1B  "
      "1C:1D:1E:1F";
  EXPECT_EQ(group_fingerprint(fp), grouped);
  EXPECT_EQ(group_fingerprint("spki:" + fp), "public key " + grouped);
  EXPECT_EQ(group_fingerprint("abc"), "abc");
  EXPECT_EQ(group_fingerprint("a:b:c:d:e"), "a:b:c:d  e");
  EXPECT_EQ(group_fingerprint("a::b"), "a::b");
  EXPECT_EQ(group_fingerprint("x spki:a:b:c:d:e:"), "public key a:b:c:d  e:");
}

TEST(ValidDnsName, NamesATlsClientMayVerify) {
  for (auto ok : {"localhost", "relay.test", "a-b.c_d.example.", "x"}) EXPECT_TRUE(valid_dns_name(ok)) << ok;
  const std::string bad[] = {"", "a:b", "-a.test", "a-.test", "a..b", "r\u00e9lay", std::string(64, 'a')};
  for (const auto& b : bad) EXPECT_FALSE(valid_dns_name(b)) << b;
}

}  // namespace
}  // namespace vl_protocol::dial
