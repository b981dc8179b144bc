// The server-certificate verifier of every wss connection (pins, then the
// standard verification, then pasted certificates byte for byte) and the
// process-wide record of the last refused certificate. Runs on whichever
// thread performs a TLS handshake; the record is guarded by its own mutex.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vl_protocol/bytes.hpp"
#include "vl_protocol/fingerprint.hpp"

namespace vl_protocol::dial {

// One refused server certificate, kept for the user to inspect and trust.
struct UntrustedCert {
  std::string host;         // the server name the connection verified
  std::string fingerprint;  // canonical certificate fingerprint
  std::string spki;         // "spki:" and the canonical key pin; empty when the DER could not be walked
  std::string subject;
  std::string issuer;
  std::vector<std::string> labels;  // fingerprints trusted before (at most three)

  // What to trust when the user accepts it: the fingerprint, then the key pin if any.
  std::vector<std::string> trust_entries() const;
  bool operator==(const UntrustedCert&) const = default;
};

// A copy of the last refusal of the process; the record stays in place.
std::optional<UntrustedCert> last_untrusted_cert();
// Only a newly installed trust configuration empties the record.
void clear_untrusted_cert();

class TrustVerifier {
 public:
  TrustVerifier(std::vector<fingerprint::Digest> pins, std::vector<fingerprint::Digest> spki,
                std::vector<Bytes> exact, std::vector<std::string> labels);

  // The certificate check, given the store context OpenSSL prepared for the
  // handshake (root store, received chain, server name in its parameters).
  // Accepts (1, error reset to X509_V_OK) or refuses (0, the standard
  // verification's error left in `ctx`, the refusal recorded).
  int verify(X509_STORE_CTX* ctx, std::string_view host) const;

  const std::vector<fingerprint::Digest>& pins() const { return pins_; }
  const std::vector<fingerprint::Digest>& spki() const { return spki_; }
  const std::vector<Bytes>& exact() const { return exact_; }
  const std::vector<std::string>& labels() const { return labels_; }

  // "TrustVerifier { inner: .., pins: [..], spki: [..], exact: [..], labels: [..], provider: .. }",
  // digests and certificates shown as fingerprints.
  std::string debug_string() const;

 private:
  std::vector<fingerprint::Digest> pins_;
  std::vector<fingerprint::Digest> spki_;
  std::vector<Bytes> exact_;
  std::vector<std::string> labels_;
};

// The record a refusal of `der` for `host` leaves.
UntrustedCert untrusted_record(std::span<const std::uint8_t> der, std::string_view host,
                               const std::vector<std::string>& labels);

// Views into a DER certificate found by a minimal walk: the contents of the
// issuer and subject Names and the whole SubjectPublicKeyInfo element.
struct TbsFields {
  std::span<const std::uint8_t> issuer;
  std::span<const std::uint8_t> subject;
  std::span<const std::uint8_t> spki;
};
std::optional<TbsFields> tbs_fields(std::span<const std::uint8_t> der);

struct CertNames {
  std::string subject;
  std::string issuer;
};
// Display texts of subject and issuer; "(unreadable)" for both when the DER cannot be walked.
CertNames cert_names(std::span<const std::uint8_t> der);

// Display text of one Name's content: its CN, O and OU parts in order, "(unnamed)" without any.
std::string name_text(std::span<const std::uint8_t> name_content);

}  // namespace vl_protocol::dial
