/*
 * Turns trust texts into an OpenSSL client context and readies single connections to be checked
 * against it. Texts are cut by split_trust_text, sorted by parse_entry and gathered by
 * build_config, which adds certificates to the root store and hands pins and raw certificates to a
 * TrustVerifier. During a handshake OpenSSL reaches that verifier through verify_callback, with
 * the host that prepare_connection attached to the SSL object, so prepare_connection has to run
 * before the handshake starts. The shared slot holds the current configuration as a shared_ptr;
 * readers copy it, so a replacement leaves holders of the old one undisturbed.
 */
#include "vl_protocol/dial/trust.hpp"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "vl_protocol/utf8.hpp"

namespace vl_protocol::dial {

namespace {

// Characters of an unrecognised entry quoted in its error text.
constexpr std::size_t kQuotedEntryChars = 40;
// The one ALPN protocol offered: the WebSocket upgrade is an HTTP/1.1 request.
constexpr unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
// Name checks as the web PKI does them: subject alternative names only.
constexpr unsigned int kHostFlags = X509_CHECK_FLAG_NEVER_CHECK_SUBJECT;

// Takes the oldest queued error, usually the root cause, and empties the rest of the thread's
// queue so that later calls do not report it again.
std::string openssl_error_text() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// inet_pton needs a terminated string, hence the copy; 16 bytes hold an IPv6 address and therefore
// an IPv4 one too.
bool is_ip_text(std::string_view host) {
  const std::string s(host);
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// OpenSSL runs this when an SSL object is freed, which ends the life of the host string
// prepare_connection stored there.
void free_host(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::string*>(ptr);
}

// The index is requested once per process; the writer in prepare_connection and the reader in
// verify_callback must use the same one.
int host_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, free_host);
  return index;
}

// Stands in for OpenSSL's whole chain verification and returns the verifier's 1 or 0 as the
// outcome. `arg` is the raw verifier pointer given in build_config. An SSL object without a stored
// host yields an empty name.
int verify_callback(X509_STORE_CTX* ctx, void* arg) {
  const auto* verifier = static_cast<const TrustVerifier*>(arg);
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const auto* host = ssl ? static_cast<const std::string*>(SSL_get_ex_data(ssl, host_index())) : nullptr;
  return verifier->verify(ctx, host ? std::string_view(*host) : std::string_view{});
}

// Sets the expected peer identity that X509_verify_cert compares later. Addresses go through the
// separate IP setter because they are matched against IP address alternative names, not DNS ones.
bool set_server_name(X509_VERIFY_PARAM* param, std::string_view host) {
  const std::string name(host);
  X509_VERIFY_PARAM_set_hostflags(param, kHostFlags);
  if (is_ip_text(name)) return X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1;
  return X509_VERIFY_PARAM_set1_host(param, name.data(), name.size()) == 1;
}

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

// d2i_X509 advances the pointer it is given, so it works on a local copy. The result is null when
// the bytes do not parse.
X509Ptr parse_der(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// The lock guards the pointer alone; the configuration behind it is const and is read without
// locking.
struct TrustSlot {
  std::shared_mutex lock;
  std::shared_ptr<const TlsConfig> config;
};

TrustSlot& trust_slot() {
  static TrustSlot slot;
  return slot;
}

}  // namespace

// Sorts one text by trying PEM first, then a key pin, then a certificate fingerprint. The PEM
// marker may stand anywhere in the text, so explanatory lines before the first block do no harm.
// The DER inside a block is not parsed here.
Result<Entry> parse_entry(std::string_view text) {
  text = utf8::trim(text);
  if (text.find("-----BEGIN") != std::string_view::npos) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                                  &BIO_free);
    if (!bio) return err("invalid PEM certificate: " + openssl_error_text());
    Certs certs;
    // The loop tells its normal end from a failure by the last queued error, so stale errors have
    // to go first.
    ERR_clear_error();
    for (;;) {
      char* name = nullptr;
      char* header = nullptr;
      unsigned char* data = nullptr;
      long len = 0;
      if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
        const unsigned long code = ERR_peek_last_error();
        // Running out of blocks is reported as an error too. With two certificates in the text,
        // the first two reads succeed and the third ends here; a damaged block gives another
        // reason and rejects the whole entry.
        if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
          ERR_clear_error();
          break;
        }
        const char* reason = ERR_reason_error_string(code);
        ERR_clear_error();
        return err(std::string("invalid PEM certificate: ") + (reason ? reason : "unreadable section"));
      }
      // Sections of other types are read and passed over. The bytes are copied, since the buffers
      // belong to OpenSSL and are released just below.
      if (std::string_view(name) == "CERTIFICATE") certs.ders.emplace_back(data, data + len);
      OPENSSL_free(name);
      OPENSSL_free(header);
      OPENSSL_free(data);
    }
    if (certs.ders.empty()) return err("the PEM text contains no CERTIFICATE block");
    return Entry{std::move(certs)};
  }
  if (auto pin = fingerprint::parse_spki_pin(text)) return Entry{KeyPin{*pin}};
  if (auto fp = fingerprint::parse_fingerprint(text)) return Entry{CertPin{*fp}};
  return err("not a PEM certificate or SHA-256 fingerprint: " + utf8::first_chars(text, kQuotedEntryChars));
}

// Takes over the caller's reference to `ctx`, which the destructor gives back. An SSL object made
// from the context keeps a reference of its own to it, but not to the verifier.
TlsConfig::TlsConfig(SSL_CTX* ctx, std::shared_ptr<const TrustVerifier> verifier)
    : ctx_(ctx), verifier_(std::move(verifier)) {}

TlsConfig::~TlsConfig() {
  SSL_CTX_free(ctx_);
}

// Sorts the entries into the verifier's lists and the extra roots, then sets up the context around
// them. A certificate entry serves twice: as a root for chains built on it, and as exact bytes for
// a server that presents that very certificate.
Result<std::shared_ptr<const TlsConfig>> build_config(const std::vector<std::string>& entries) {
  std::vector<fingerprint::Digest> pins;
  std::vector<fingerprint::Digest> key_pins;
  std::vector<Bytes> exact;
  std::vector<std::string> labels;
  std::vector<X509Ptr> roots;
  for (const auto& text : entries) {
    // Blank entries are dropped here because parse_entry would reject them.
    if (utf8::trim(text).empty()) continue;
    auto entry = parse_entry(text);
    if (!entry) return err(entry.error());
    if (auto* pin = std::get_if<CertPin>(&*entry)) {
      labels.push_back(fingerprint::format_fingerprint(pin->hash));
      pins.push_back(pin->hash);
    } else if (auto* key = std::get_if<KeyPin>(&*entry)) {
      // A key pin adds no label, since labels are fingerprints of certificates.
      key_pins.push_back(key->hash);
    } else {
      for (auto& der : std::get<Certs>(*entry).ders) {
        labels.push_back(fingerprint::cert_fingerprint(der));
        if (auto cert = parse_der(der)) roots.push_back(std::move(cert));
        // Moved last: the label and the parsed root are both made from `der`.
        exact.push_back(std::move(der));
      }
    }
  }
  // The first labels in entry order stay. A PEM entry with two certificates followed by two
  // fingerprints makes four, and the last one is dropped.
  if (labels.size() > kMaxLabels) labels.resize(kMaxLabels);

  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return err("TLS setup: " + openssl_error_text());
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> owner(ctx, &SSL_CTX_free);
  // The system store (Debian's ca-certificates); a store that cannot be read leaves only the entries.
  SSL_CTX_set_default_verify_paths(ctx);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (const auto& root : roots) X509_STORE_add_cert(store, root.get());
  // Failures while loading the store or adding roots are tolerated; clearing them keeps them out
  // of the error text of the next step.
  ERR_clear_error();

  // The ALPN setter returns 0 for success, unlike the two version setters, which return 1.
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof kAlpn) != 0)
    return err("TLS setup: " + openssl_error_text());

  auto verifier = std::make_shared<const TrustVerifier>(std::move(pins), std::move(key_pins),
                                                        std::move(exact), std::move(labels));
  // With SSL_VERIFY_PEER a refusal by the callback ends the handshake; a client without it would
  // carry on regardless.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // OpenSSL keeps this plain pointer without owning it. The TlsConfig holds the shared_ptr behind
  // it, so a connection must keep its TlsConfig alive until its handshake is over.
  SSL_CTX_set_cert_verify_callback(ctx, verify_callback, const_cast<TrustVerifier*>(verifier.get()));
  return std::shared_ptr<const TlsConfig>(std::make_shared<TlsConfig>(owner.release(), std::move(verifier)));
}

// The common path takes only the shared lock. The first build runs outside any lock, so several
// threads may build at once; the check under the exclusive lock lets the first result stand, and
// all of them return that one.
std::shared_ptr<const TlsConfig> tls_config() {
  auto& slot = trust_slot();
  {
    std::shared_lock lock(slot.lock);
    if (slot.config) return slot.config;
  }
  auto built = build_config({});
  // Without extra entries only OpenSSL's own setup can fail, and there is no configuration to fall
  // back on.
  if (!built) {
    std::fprintf(stderr, "default TLS config: %s\n", built.error().c_str());
    std::abort();
  }
  std::unique_lock lock(slot.lock);
  if (!slot.config) slot.config = std::move(built).value();
  return slot.config;
}

Result<void> set_extra_trust(const std::vector<std::string>& entries) {
  // All entries are checked before any is parsed, so a private key gets its own refusal and its
  // text is never quoted in a parse error.
  for (const auto& e : entries) {
    if (e.find("PRIVATE KEY-----") != std::string::npos) return err(std::string(kPrivateKeyRefusal));
  }
  // Built completely before the slot is touched: a bad entry leaves the current configuration and
  // the refusal record as they were.
  auto built = build_config(entries);
  if (!built) return err(built.error());
  {
    auto& slot = trust_slot();
    std::unique_lock lock(slot.lock);
    slot.config = std::move(built).value();
  }
  clear_untrusted_cert();
  return {};
}

Result<void> prepare_connection(SSL* ssl, std::string_view host) {
  // Server name indication carries DNS names only, never an address.
  std::string sni(host);
  if (!is_ip_text(host) &&
      SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, sni.data()) != 1)
    return err("TLS setup: " + openssl_error_text());
  if (!set_server_name(SSL_get0_param(ssl), host)) return err("TLS setup: " + openssl_error_text());
  // Once stored, the string belongs to the SSL object and is released by free_host; only a failed
  // store leaves it to be deleted here.
  auto* stored = new std::string(host);
  if (SSL_set_ex_data(ssl, host_index(), stored) != 1) {
    delete stored;
    return err("TLS setup: " + openssl_error_text());
  }
  return {};
}

bool valid_dns_name(std::string_view host) {
  // One trailing dot marks a fully qualified name and is ignored: "a.b." is checked as "a.b". In
  // "a.." one dot remains, and the empty label after it is refused.
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  std::size_t start = 0;
  // The bound is inclusive so that a name ending in a dot still has its empty last label examined.
  // For "a.b" `start` goes 0, 2, 4 and the loop ends.
  while (start <= host.size()) {
    auto end = host.find('.', start);
    if (end == std::string_view::npos) end = host.size();
    const std::string_view label = host.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      const bool ok =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) return false;
    }
    start = end + 1;
  }
  return true;
}

// Rebuilds the store context a client handshake would prepare and runs the same verifier on it. An
// intermediate that does not parse is left out, while an unreadable leaf fails at once.
int check_server_certificate(const TlsConfig& config, std::span<const std::uint8_t> leaf_der,
                             const std::vector<Bytes>& intermediates, std::string_view host) {
  auto leaf = parse_der(leaf_der);
  if (!leaf) return X509_V_ERR_UNSPECIFIED;
  struct StackDeleter {
    // Frees the stack alone; the certificates on it belong to `owned`.
    void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
  };
  std::unique_ptr<STACK_OF(X509), StackDeleter> chain(sk_X509_new_null());
  std::vector<X509Ptr> owned;
  for (const auto& der : intermediates) {
    if (auto cert = parse_der(der)) {
      sk_X509_push(chain.get(), cert.get());
      owned.push_back(std::move(cert));
    }
  }
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                      &X509_STORE_CTX_free);
  if (!ctx || X509_STORE_CTX_init(ctx.get(), SSL_CTX_get_cert_store(config.native_handle()), leaf.get(),
                                  chain.get()) != 1)
    return X509_V_ERR_UNSPECIFIED;
  // Selects OpenSSL's parameters for checking a server certificate, as a TLS client does.
  X509_STORE_CTX_set_default(ctx.get(), "ssl_server");
  if (!set_server_name(X509_STORE_CTX_get0_param(ctx.get()), host)) return X509_V_ERR_UNSPECIFIED;
  const int ok = config.verifier().verify(ctx.get(), host);
  return ok == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx.get());
}

// Outside a PEM block a line is cut at separators: "a, b;c" gives "a", "b" and "c", and empty
// pieces vanish. Inside a block lines are trimmed and rejoined with a newline, so each block of a
// pasted chain becomes an entry of its own.
std::vector<std::string> split_trust_text(std::string_view text) {
  std::vector<std::string> out;
  std::optional<std::string> block;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = utf8::trim(line);
    if (block) {
      *block += line;
      *block += '\n';
      if (line.starts_with("-----END")) {
        out.push_back(std::move(*block));
        block.reset();
      }
    } else if (line.starts_with("-----BEGIN")) {
      block = std::string(line) + "\n";
    } else {
      for (;;) {
        const auto cut = line.find_first_of(",;");
        const std::string_view piece = utf8::trim(line.substr(0, cut));
        if (!piece.empty()) out.emplace_back(piece);
        if (cut == std::string_view::npos) break;
        line = line.substr(cut + 1);
      }
    }
  }
  // A block without its END line is still handed out, so that parsing can report it instead of it
  // silently disappearing.
  if (block) out.push_back(std::move(*block));
  return out;
}

bool valid_trust_entry(std::string_view text) {
  if (text.find("PRIVATE KEY-----") != std::string_view::npos) return false;
  return static_cast<bool>(parse_entry(text));
}

std::string group_fingerprint(std::string_view text) {
  std::string out;
  // The prefix has its own colon and would otherwise count as the first piece, shifting the
  // groups.
  if (const auto at = text.find("spki:"); at != std::string_view::npos) {
    out = "public key ";
    text = text.substr(at + 5);
  }
  std::vector<std::string_view> pieces;
  for (;;) {
    const auto colon = text.find(':');
    pieces.push_back(text.substr(0, colon));
    if (colon == std::string_view::npos) break;
    text = text.substr(colon + 1);
  }
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // Every fourth piece opens a new group: "AA:BB:CC:DD:EE" becomes "AA:BB:CC:DD  EE". A text
    // without colons comes out unchanged.
    if (i > 0) out += (i % 4 == 0) ? "  " : ":";
    out += pieces[i];
  }
  return out;
}

}  // namespace vl_protocol::dial
