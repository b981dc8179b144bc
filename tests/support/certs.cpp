/*
 * Builds X.509 certificates in memory with OpenSSL and returns each one with its key and its DER
 * and PEM encodings. mint_cert fills in a blank certificate from the spec, adds extensions, signs
 * it and only then encodes it. That order matters, since the key identifier is computed from the
 * public key and the signature covers all the other fields. A failed check ends the test process,
 * so callers get no error to handle.
 */
#include "support/certs.hpp"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>

namespace vl_test {

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "certificate minting failed: %s\n", what);
    std::abort();
  }
}

// Copies the bytes out, because `data` points into memory that the BIO still owns.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(len));
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context gives values such as "hash" and "keyid" the certificates they are computed from.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  check(X509_add_ext(cert, ext, -1) == 1, "add extension");
  // X509_add_ext stored its own copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

}  // namespace

TestKey TestKey::p256() {
  TestKey k;
  EVP_PKEY* raw = EVP_EC_gen("P-256");
  check(raw != nullptr, "P-256 key");
  // Copies of a TestKey share this one key, which is freed with the last of them.
  k.key_.reset(raw, &EVP_PKEY_free);
  return k;
}

std::string TestKey::private_pem() const {
  // No cipher or passphrase is given, so the PEM holds the key unencrypted.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  check(PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "key PEM");
  return bio_text(bio.get());
}

vl_protocol::Bytes TestKey::spki_der() const {
  // A null pointer makes i2d_PUBKEY allocate the buffer, which must then go back through
  // OPENSSL_free.
  unsigned char* buf = nullptr;
  const int len = i2d_PUBKEY(key_.get(), &buf);
  check(len > 0, "SPKI");
  vl_protocol::Bytes out(buf, buf + len);
  OPENSSL_free(buf);
  return out;
}

TestCert mint_cert(const CertSpec& spec, const TestKey& key, const TestCert* issuer) {
  std::shared_ptr<X509> cert(X509_new(), &X509_free);
  X509* x = cert.get();
  // The encoded version counts from zero: 2 stands for version 3, 0 for version 1.
  check(X509_set_version(x, spec.version1 ? 0 : 2) == 1, "version");
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial) == 1, "serial");
  // With the top bit clear the number fits in 16 DER bytes without a leading zero: a first byte of
  // 0xF3 becomes 0x73.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  // Both ends are offsets in seconds from now; Validity::expired() gives -172800 and -86400.
  X509_gmtime_adj(X509_getm_notBefore(x), static_cast<long>(spec.validity.not_before.count()));
  X509_gmtime_adj(X509_getm_notAfter(x), static_cast<long>(spec.validity.not_after.count()));

  X509_NAME* name = X509_get_subject_name(x);
  for (const auto& [field, value] : spec.subject) {
    check(X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(value.data()),
                                     static_cast<int>(value.size()), -1, 0) == 1,
          "subject");
  }
  // A self-signed certificate is its own issuer, so its subject must be complete before it is
  // copied as the issuer name.
  X509* issuer_cert = issuer ? issuer->cert.get() : x;
  check(X509_set_issuer_name(x, X509_get_subject_name(issuer_cert)) == 1, "issuer");
  check(X509_set_pubkey(x, key.get()) == 1, "public key");

  if (spec.version1) {
    // A version 1 certificate carries no extensions.
  } else if (spec.ca) {
    add_extension(x, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(x, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(x, issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(x, issuer_cert, NID_ext_key_usage, "serverAuth");
  }
  if (!spec.version1) {
    if (spec.key_ids) {
      add_extension(x, issuer_cert, NID_subject_key_identifier, "hash");
      // "always" makes minting fail if the issuer has no subject key identifier, so an issuer
      // needs key_ids too.
      if (issuer) add_extension(x, issuer_cert, NID_authority_key_identifier, "keyid:always");
    }
    std::string san;
    for (const auto& d : spec.dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
    for (const auto& ip : spec.ip_addresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
    if (!san.empty()) add_extension(x, issuer_cert, NID_subject_alt_name, san);
  }

  const TestKey& signer = issuer ? issuer->key : key;
  check(X509_sign(x, signer.get(), EVP_sha256()) > 0, "sign");

  TestCert out{cert, key, {}, {}};
  unsigned char* buf = nullptr;
  const int len = i2d_X509(x, &buf);
  check(len > 0, "DER");
  out.der.assign(buf, buf + len);
  OPENSSL_free(buf);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  check(PEM_write_bio_X509(bio.get(), x) == 1, "PEM");
  out.pem = bio_text(bio.get());
  return out;
}

CertSpec loopback_spec(std::string common_name) {
  CertSpec spec;
  spec.subject = {{"O", "Loopback Test"}, {"CN", std::move(common_name)}};
  spec.dns_names = {"localhost"};
  spec.ip_addresses = {"127.0.0.1", "::1"};
  return spec;
}

}  // namespace vl_test
