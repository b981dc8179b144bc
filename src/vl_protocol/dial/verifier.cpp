/*
 * Decides whether a server certificate is accepted, and remembers the last one refused.
 * TrustVerifier::verify tries the cheap digest pins, then OpenSSL's chain verification, then the
 * exact certificates, and on refusal builds a record that goes into a mutex-guarded slot. The
 * fields of that record come from a small DER reader: read_element checks the bounds of one
 * element, Walker steps through siblings, and tbs_fields and name_text apply them to a
 * certificate. The spans they return point into the caller's bytes, which must outlive them.
 */
#include "vl_protocol/dial/verifier.hpp"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "vl_protocol/ascii.hpp"
#include "vl_protocol/utf8.hpp"

namespace vl_protocol::dial {

namespace {

// A single slot: each new refusal overwrites the one before.
struct UntrustedSlot {
  std::mutex mutex;
  std::optional<UntrustedCert> record;
};

UntrustedSlot& untrusted_slot() {
  static UntrustedSlot slot;
  return slot;
}

void record_refusal(UntrustedCert record) {
  auto& slot = untrusted_slot();
  std::lock_guard lock(slot.mutex);
  slot.record = std::move(record);
}

struct Element {
  std::uint8_t tag;
  std::span<const std::uint8_t> content;
  std::span<const std::uint8_t> whole;
};

// One DER element at the start of `in`: short or 1-4 byte long lengths only,
// and everything must fit inside `in`.
std::optional<Element> read_element(std::span<const std::uint8_t> in) {
  // The shortest element is a tag byte and a length byte.
  if (in.size() < 2) return std::nullopt;
  const std::uint8_t first = in[1];
  std::size_t header = 2;
  std::size_t length = 0;
  if (first < 0x80) {
    length = first;
  } else if (first >= 0x81 && first <= 0x84) {
    const std::size_t count = first - 0x80u;
    if (in.size() < 2 + count) return std::nullopt;
    // Big-endian length. For 30 82 01 0A `count` is 2, `length` goes 1, then 0x10A = 266, and
    // `header` becomes 4, so the element needs 270 bytes.
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | in[2 + i];
    header += count;
  } else {
    // 0x80, the indefinite length, is not allowed in DER; longer length fields are refused as
    // well.
    return std::nullopt;
  }
  // Compared by subtraction so that a huge length cannot overflow a sum; the checks above
  // guarantee that `in` holds at least `header` bytes.
  if (length > in.size() - header) return std::nullopt;
  return Element{in[0], in.subspan(header, length), in.subspan(0, header + length)};
}

// Steps through neighbouring elements. A failed read leaves `rest` where it was, so a loop has to
// stop on failure or it would repeat forever.
struct Walker {
  std::span<const std::uint8_t> rest;
  std::optional<Element> next() {
    auto e = read_element(rest);
    if (e) rest = rest.subspan(e->whole.size());
    return e;
  }
};

// Given a null buffer, i2d_X509 allocates one, which is copied and freed. An empty result means
// the encoding failed.
Bytes der_of(X509* cert) {
  unsigned char* buf = nullptr;
  const int len = i2d_X509(cert, &buf);
  if (len <= 0) return {};
  Bytes out(buf, buf + len);
  OPENSSL_free(buf);
  return out;
}

bool is_ip_text(std::string_view host) {
  const std::string s(host);
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

bool contains(const std::vector<fingerprint::Digest>& list, const fingerprint::Digest& d) {
  return std::find(list.begin(), list.end(), d) != list.end();
}

// The library's standard name check on one certificate, without chain or dates.
bool valid_for_name(std::span<const std::uint8_t> der, std::string_view host) {
  // The parser moves this pointer, so it must not be the caller's.
  const unsigned char* p = der.data();
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())),
                                                   &X509_free);
  if (!cert) return false;
  const std::string name(host);
  if (is_ip_text(name)) return X509_check_ip_asc(cert.get(), name.c_str(), 0) == 1;
  return X509_check_host(cert.get(), name.data(), name.size(), X509_CHECK_FLAG_NEVER_CHECK_SUBJECT,
                         nullptr) == 1;
}

}  // namespace

std::vector<std::string> UntrustedCert::trust_entries() const {
  std::vector<std::string> out{fingerprint};
  if (!spki.empty()) out.push_back(spki);
  return out;
}

// The copy is made while the lock is still held, so the caller's record cannot change under it.
std::optional<UntrustedCert> last_untrusted_cert() {
  auto& slot = untrusted_slot();
  std::lock_guard lock(slot.mutex);
  return slot.record;
}

void clear_untrusted_cert() {
  auto& slot = untrusted_slot();
  std::lock_guard lock(slot.mutex);
  slot.record.reset();
}

// Steps through the fields of the signed part in their fixed order, without checking tags apart
// from the optional version. Issuer and subject come without their headers because name_text walks
// their contents; the key keeps its header because key pins are digests of the whole element.
std::optional<TbsFields> tbs_fields(std::span<const std::uint8_t> der) {
  auto cert = read_element(der);
  if (!cert) return std::nullopt;
  auto tbs = read_element(cert->content);
  if (!tbs) return std::nullopt;
  Walker w{tbs->content};
  auto first = w.next();
  if (!first) return std::nullopt;
  // Without the explicit version the first element is the serial number.
  if (first->tag == 0xA0 && !w.next()) return std::nullopt;
  if (!w.next()) return std::nullopt;  // signature algorithm
  auto issuer = w.next();
  if (!issuer || !w.next()) return std::nullopt;  // validity
  auto subject = w.next();
  if (!subject) return std::nullopt;
  auto spki = w.next();
  if (!spki) return std::nullopt;
  return TbsFields{issuer->content, subject->content, spki->whole};
}

// A Name is a sequence of sets, each holding type and value pairs; the first pair of each set is
// read. Malformed or unlisted attributes are skipped, and a set that cannot be read ends the walk
// with the parts found so far.
std::string name_text(std::span<const std::uint8_t> content) {
  std::vector<std::string> parts;
  Walker sets{content};
  while (sets.rest.size() >= 2) {
    auto set = sets.next();
    if (!set) break;
    auto atv = read_element(set->content);
    if (!atv) continue;
    Walker inner{atv->content};
    auto type = inner.next();
    if (!type) continue;
    auto value = inner.next();
    if (!value) continue;
    const auto t = type->content;
    // 55 04 is the encoding of the attribute arc 2.5.4; the third byte selects the attribute, such
    // as 03 for the common name.
    if (t.size() != 3 || t[0] != 0x55 || t[1] != 0x04) continue;
    std::string_view label;
    switch (t[2]) {
      case 0x03:
        label = "CN";
        break;
      case 0x0A:
        label = "O";
        break;
      case 0x0B:
        label = "OU";
        break;
      default:
        continue;
    }
    const std::string_view raw(reinterpret_cast<const char*>(value->content.data()), value->content.size());
    // The bytes come from the server, so they are sanitized before they become display text.
    parts.push_back(std::string(label) + "=" + utf8::sanitize(raw));
  }
  return parts.empty() ? std::string("(unnamed)") : ascii::join(parts);
}

CertNames cert_names(std::span<const std::uint8_t> der) {
  auto fields = tbs_fields(der);
  if (!fields) return {"(unreadable)", "(unreadable)"};
  return {name_text(fields->subject), name_text(fields->issuer)};
}

UntrustedCert untrusted_record(std::span<const std::uint8_t> der, std::string_view host,
                               const std::vector<std::string>& labels) {
  UntrustedCert rec;
  rec.host = std::string(host);
  rec.fingerprint = fingerprint::cert_fingerprint(der);
  // A certificate that cannot be walked leaves `spki` empty, and trust_entries then offers the
  // fingerprint alone.
  if (auto fields = tbs_fields(der)) rec.spki = "spki:" + fingerprint::cert_fingerprint(fields->spki);
  auto names = cert_names(der);
  rec.subject = std::move(names.subject);
  rec.issuer = std::move(names.issuer);
  rec.labels = labels;
  return rec;
}

TrustVerifier::TrustVerifier(std::vector<fingerprint::Digest> pins, std::vector<fingerprint::Digest> spki,
                             std::vector<Bytes> exact, std::vector<std::string> labels)
    : pins_(std::move(pins)), spki_(std::move(spki)), exact_(std::move(exact)), labels_(std::move(labels)) {}

// Runs inside handshakes and from check_server_certificate, possibly on several threads at once;
// it changes only `ctx` and the locked refusal slot.
int TrustVerifier::verify(X509_STORE_CTX* ctx, std::string_view host) const {
  X509* leaf = X509_STORE_CTX_get0_cert(ctx);
  const Bytes der = leaf ? der_of(leaf) : Bytes{};
  // With no leaf or no encoding there is nothing to show the user, so this refusal is not
  // recorded.
  if (der.empty()) {
    X509_STORE_CTX_set_error(ctx, X509_V_ERR_UNSPECIFIED);
    return 0;
  }
  const auto accept = [ctx] {
    X509_STORE_CTX_set_error(ctx, X509_V_OK);
    return 1;
  };

  // A pin match accepts without looking at chain, dates or host name. A key pin also outlives a
  // renewed certificate, as long as the key stays the same.
  if (contains(pins_, fingerprint::sha256(der))) return accept();
  if (auto fields = tbs_fields(der); fields && contains(spki_, fingerprint::sha256(fields->spki)))
    return accept();

  const int verified = X509_verify_cert(ctx);
  // The outcome lives in `ctx`; queued library errors would be taken for the handshake's own.
  ERR_clear_error();
  if (verified == 1) return accept();
  int error = X509_STORE_CTX_get_error(ctx);
  // A refusal must not carry X509_V_OK, or check_server_certificate would report it as success.
  if (error == X509_V_OK) error = X509_V_ERR_UNSPECIFIED;

  // A listed certificate is accepted even if its chain or dates failed, but it must still be
  // issued for this host, unlike a pinned one.
  for (const auto& cert : exact_) {
    if (cert == der && valid_for_name(cert, host)) return accept();
  }

  record_refusal(untrusted_record(der, host, labels_));
  X509_STORE_CTX_set_error(ctx, error);
  return 0;
}

// Pins are already digests and are just formatted, while exact certificates are hashed first. The
// inner and provider parts are fixed texts.
std::string TrustVerifier::debug_string() const {
  const auto digests = [](const std::vector<fingerprint::Digest>& list) {
    std::vector<std::string> texts;
    for (const auto& d : list) texts.push_back(fingerprint::format_fingerprint(d));
    return "[" + ascii::join(texts) + "]";
  };
  std::vector<std::string> exact;
  for (const auto& der : exact_) exact.push_back(fingerprint::cert_fingerprint(der));
  return "TrustVerifier { inner: X509_STORE, pins: " + digests(pins_) + ", spki: " + digests(spki_) +
         ", exact: [" + ascii::join(exact) + "], labels: [" + ascii::join(labels_) + "], provider: default }";
}

}  // namespace vl_protocol::dial
