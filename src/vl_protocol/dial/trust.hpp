// TLS trust configuration of the hub connection: the platform's roots plus the
// user's extra entries (PEM certificates, fingerprints, key pins), kept in one
// process-wide slot that is replaced whole; and the helpers on entry texts that
// the trust store, the window and the local channel share. Any thread.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vl_protocol/bytes.hpp"
#include "vl_protocol/dial/verifier.hpp"
#include "vl_protocol/fingerprint.hpp"
#include "vl_protocol/result.hpp"

namespace vl_protocol::dial {

// Labels kept for the "changed since you trusted it" sentence.
inline constexpr std::size_t kMaxLabels = 3;

inline constexpr std::string_view kPrivateKeyRefusal =
    "That is a PRIVATE KEY - never paste or share it. Paste the server's certificate "
    "(-----BEGIN CERTIFICATE-----) or its SHA-256 fingerprint instead.";

// One trust entry, sorted by kind.
struct Certs {
  std::vector<Bytes> ders;  // every CERTIFICATE section, in order
};
struct CertPin {
  fingerprint::Digest hash;
};
struct KeyPin {
  fingerprint::Digest hash;
};
using Entry = std::variant<Certs, CertPin, KeyPin>;

Result<Entry> parse_entry(std::string_view text);

// An immutable client configuration; a connection keeps the one it started with.
class TlsConfig {
 public:
  TlsConfig(SSL_CTX* ctx, std::shared_ptr<const TrustVerifier> verifier);
  ~TlsConfig();
  TlsConfig(const TlsConfig&) = delete;
  TlsConfig& operator=(const TlsConfig&) = delete;

  SSL_CTX* native_handle() const { return ctx_; }
  const TrustVerifier& verifier() const { return *verifier_; }

 private:
  SSL_CTX* ctx_;
  std::shared_ptr<const TrustVerifier> verifier_;
};

// Web roots and the system store, then the entries; fails on the first bad entry.
Result<std::shared_ptr<const TlsConfig>> build_config(const std::vector<std::string>& entries);

// The current configuration, built without extra entries on first use.
std::shared_ptr<const TlsConfig> tls_config();

// Replaces the current configuration and empties the refused-certificate record.
Result<void> set_extra_trust(const std::vector<std::string>& entries);

// Sets up one client connection for `host`: SNI for DNS names, the name or IP
// address check, and the host the verifier records.
Result<void> prepare_connection(SSL* ssl, std::string_view host);

// True for a name a TLS client may verify: dot-separated labels of letters,
// digits, "-" and "_", none empty or longer than 63, no "-" at a label's ends.
bool valid_dns_name(std::string_view host);

// The certificate check of `config` outside a handshake: X509_V_OK or the
// verification error (X509_V_ERR_*), with the same recording of refusals.
int check_server_certificate(const TlsConfig& config, std::span<const std::uint8_t> leaf_der,
                             const std::vector<Bytes>& intermediates, std::string_view host);

// The entries of a manual trust text: lines, cut at "," and ";", PEM blocks whole.
std::vector<std::string> split_trust_text(std::string_view text);

// Usable as a trust entry: no private key, and parse_entry accepts it.
bool valid_trust_entry(std::string_view text);

// Display form: groups of four ":"-joined pieces separated by two blanks,
// "public key " before a key pin.
std::string group_fingerprint(std::string_view text);

}  // namespace vl_protocol::dial
