// Certificates minted at test time through OpenSSL: P-256 keys, chosen names
// and validity windows, self-signed or issued by a test CA. Nothing that can
// expire is stored in the repository. Any thread.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vl_protocol/bytes.hpp"

namespace vl_test {

class TestKey {
 public:
  static TestKey p256();
  EVP_PKEY* get() const { return key_.get(); }
  std::string private_pem() const;
  // SubjectPublicKeyInfo, DER.
  vl_protocol::Bytes spki_der() const;

 private:
  std::shared_ptr<EVP_PKEY> key_;
};

// Validity relative to the time of minting.
struct Validity {
  std::chrono::seconds not_before;
  std::chrono::seconds not_after;
  static Validity current() { return {std::chrono::hours(-1), std::chrono::hours(24)}; }
  static Validity expired() { return {std::chrono::hours(-48), std::chrono::hours(-24)}; }
  static Validity future() { return {std::chrono::hours(24), std::chrono::hours(48)}; }
};

struct CertSpec {
  // Subject attributes in order, e.g. {{"O", "Test Org"}, {"CN", "relay"}}.
  std::vector<std::pair<std::string, std::string>> subject = {{"CN", "test"}};
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;
  Validity validity = Validity::current();
  bool ca = false;
  // A version 1 certificate: no version element and no extensions.
  bool version1 = false;
  // Subject and authority key identifiers; without them an issuer is found by name alone.
  bool key_ids = true;
};

struct TestCert {
  std::shared_ptr<X509> cert;
  TestKey key;
  vl_protocol::Bytes der;
  std::string pem;
};

// Self-signed when `issuer` is none; otherwise signed by the issuer's key.
TestCert mint_cert(const CertSpec& spec, const TestKey& key, const TestCert* issuer = nullptr);
inline TestCert mint_cert(const CertSpec& spec, const TestCert* issuer = nullptr) {
  return mint_cert(spec, TestKey::p256(), issuer);
}

// A certificate for a loopback server: SANs localhost, 127.0.0.1 and ::1.
CertSpec loopback_spec(std::string common_name = "localhost");

}  // namespace vl_test
