/*
 * Runs the agent's half of a SPAKE2 pairing, from password to session cipher. A Password reduces
 * the code or stored secret to the scalar w, and AgentExchange::create draws a secret y and
 * computes the share to send. verify then consumes the exchange: respond_b rebuilds the transcript
 * from the peer's share, derives the keys and compares the peer's confirmation before it makes its
 * own, and the resulting Ke keys the cipher. Bad peer input comes back as a PakeError, while a
 * failing OpenSSL call mostly aborts. The curve data is built once and only read afterwards.
 */
#include "vl_protocol/pake.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>
#include <openssl/params.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace vl_protocol::pake {

namespace {

// These strings are mixed into w, the transcript, the confirmation keys and the session key. Both
// parties must use identical bytes, so changing one character breaks pairing with a peer that
// keeps the old text.
constexpr std::string_view kLabelW = "VL2 SPAKE2 w";
constexpr std::string_view kKindCode = "code";
constexpr std::string_view kKindUnattended = "unattended";
constexpr std::string_view kIdentityA = "Halvenmoor technician";
constexpr std::string_view kIdentityB = "Halvenmoor agent";
constexpr std::string_view kLabelConfirmation = "ConfirmationKeys";
constexpr std::string_view kLabelAad = "VL2";
constexpr std::string_view kLabelSession = "VL2 session";
constexpr std::uint8_t kUncompressedTag = 0x04;

// Ends the process when OpenSSL fails or a curve constant is bad. Failures that a peer's share or
// confirmation can cause are returned as PakeError instead.
[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "vl_protocol::pake: %s\n", what);
  std::abort();
}

// Clears the number before freeing it, because these bignums hold w, y and values derived from
// them. PointFree does the same for points such as K.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
};
struct GroupFree {
  void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
struct KdfFree {
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* k) const { EVP_KDF_CTX_free(k); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;

struct Curve {
  std::unique_ptr<EC_GROUP, GroupFree> group;
  Point m;
  Point n;
  std::unique_ptr<EVP_KDF, KdfFree> hkdf;
};

// Two digits make one byte, high digit first: "1f" gives 1 * 16 + 15 = 31. An odd length or a
// non-hex character yields nullopt, and empty text yields an empty buffer.
std::optional<Bytes> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = digit(hex[i]);
    const int lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

Point decode_constant(const EC_GROUP* group, std::string_view compressed_hex) {
  const auto bytes = from_hex(compressed_hex);
  // A compressed P-256 point is one tag byte plus a 32-byte x, hence 33. The tag 02 or 03 selects
  // the even or odd y.
  if (!bytes || bytes->size() != 33 || ((*bytes)[0] != 0x02 && (*bytes)[0] != 0x03)) fatal("SEC1 constant");
  Point p(EC_POINT_new(group));
  if (!p || EC_POINT_oct2point(group, p.get(), bytes->data(), bytes->size(), nullptr) != 1)
    fatal("point on P-256");
  return p;
}

// The static is initialised once, even with concurrent first callers. Its initialiser must not
// reach curve() again, which is why decode_constant takes the group as a parameter and new_point,
// which calls curve(), is not used there.
const Curve& curve() {
  static const Curve c = [] {
    Curve made;
    made.group.reset(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    if (!made.group) fatal("P-256 unavailable");
    made.m = decode_constant(made.group.get(), kPointM);
    made.n = decode_constant(made.group.get(), kPointN);
    made.hkdf.reset(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
    if (!made.hkdf) fatal("HKDF unavailable");
    return made;
  }();
  return c;
}

// Temporaries taken from this context come from OpenSSL's secure heap when the process has set one
// up.
BnCtx new_ctx() {
  BnCtx ctx(BN_CTX_secure_new());
  if (!ctx) fatal("out of memory");
  return ctx;
}

Point new_point() {
  Point p(EC_POINT_new(curve().group.get()));
  if (!p) fatal("out of memory");
  return p;
}

// A secret scalar, marked so that OpenSSL takes its constant-time paths.
Bn secret_bn(const Scalar& s) {
  Bn b(BN_bin2bn(s.data(), static_cast<int>(s.size()), nullptr));
  if (!b) fatal("out of memory");
  BN_set_flags(b.get(), BN_FLG_CONSTTIME);
  return b;
}

std::optional<Share> encode(const EC_POINT* p, BN_CTX* ctx) {
  Share out{};
  // Infinity has a one-byte encoding that cannot fill a 65-byte Share, so it is reported as
  // nullopt and callers decide what it means.
  if (EC_POINT_is_at_infinity(curve().group.get(), p) == 1) return std::nullopt;
  if (EC_POINT_point2oct(curve().group.get(), p, POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(),
                         ctx) != out.size())
    return std::nullopt;
  return out;
}

// scalar · point, one scalar per call: OpenSSL's single-scalar paths are constant-time.
void mul_point(EC_POINT* out, const EC_POINT* p, const BIGNUM* k, BN_CTX* ctx) {
  // The null third argument leaves out the generator term, so the result is k·p alone. mul_base
  // does the reverse and fills only the generator slot.
  if (EC_POINT_mul(curve().group.get(), out, nullptr, p, k, ctx) != 1) fatal("P-256 multiplication failed");
}

void mul_base(EC_POINT* out, const BIGNUM* k, BN_CTX* ctx) {
  if (EC_POINT_mul(curve().group.get(), out, k, nullptr, nullptr, ctx) != 1)
    fatal("P-256 multiplication failed");
}

void append(Bytes& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void append(Bytes& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

// Writes the length as eight bytes, least significant first: 65 becomes 41 00 00 00 00 00 00 00 in
// hex, and 300 becomes 2c 01 followed by six zeros.
void append_len(Bytes& out, std::size_t len) {
  const auto v = static_cast<std::uint64_t>(len);
  for (std::size_t i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Length-prefixed as RFC 9382 builds its hash inputs.
void append_field(Bytes& out, std::span<const std::uint8_t> bytes) {
  append_len(out, bytes.size());
  append(out, bytes);
}

// The span borrows the text's memory, so the text must outlive it.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The size of out sets how many bytes are derived. The parameter array stores pointers rather than
// copies, so salt, key, info and digest must stay alive until EVP_KDF_derive returns.
void hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> key,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> kctx(EVP_KDF_CTX_new(curve().hkdf.get()));
  if (!kctx) fatal("out of memory");
  char digest[] = "SHA256";
  // OSSL_PARAM wants non-const pointers; OpenSSL only reads through them.
  auto octets = [](const char* name, std::span<const std::uint8_t> s) {
    return OSSL_PARAM_construct_octet_string(name, const_cast<std::uint8_t*>(s.data()), s.size());
  };
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      octets(OSSL_KDF_PARAM_KEY, key),
      octets(OSSL_KDF_PARAM_SALT, salt),
      octets(OSSL_KDF_PARAM_INFO, info),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_KDF_derive(kctx.get(), out.data(), out.size(), params) != 1) fatal("HKDF-SHA-256 failed");
}

// OPENSSL_cleanse is used because the compiler may drop an ordinary fill of memory that is not
// read again.
template <std::size_t N>
void cleanse(std::array<std::uint8_t, N>& a) {
  OPENSSL_cleanse(a.data(), a.size());
}

// Reaches only the current buffer. A vector that grew has already released older buffers with
// their contents, so the functions that collect secrets reserve the full size first.
void cleanse(Bytes& v) {
  OPENSSL_cleanse(v.data(), v.size());
}

}  // namespace

std::string_view display(PakeError error) {
  switch (error) {
    case PakeError::InvalidShare:
      return "invalid key share";
    // A wrong password and an altered message both show up as a differing MAC, so one text has to
    // cover both.
    case PakeError::ConfirmationFailed:
      return "key confirmation failed (wrong code or password, or the messages were changed)";
  }
  return "unknown pairing error";
}

Scalar derive_w(std::string_view kind, const envelope::SessionId& session_id,
                std::span<const std::uint8_t> secret) {
  Bytes input;
  // Counts the label, two 8-byte length prefixes and the variable parts, so the buffer never
  // regrows and leaves a stray copy of the secret behind.
  input.reserve(kLabelW.size() + 8 + kind.size() + session_id.size() + 8 + secret.size());
  append(input, kLabelW);
  append_field(input, bytes_of(kind));
  append(input, session_id);
  append_field(input, secret);

  std::array<std::uint8_t, SHA512_DIGEST_LENGTH> digest{};
  SHA512(input.data(), input.size(), digest.data());
  cleanse(input);

  BnCtx ctx = new_ctx();
  Bn d(BN_bin2bn(digest.data(), static_cast<int>(digest.size()), nullptr));
  Bn w(BN_new());
  if (!d || !w) fatal("out of memory");
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);
  BN_set_flags(w.get(), BN_FLG_CONSTTIME);
  cleanse(digest);
  Scalar out{};
  // Reducing a 512-bit digest modulo a 256-bit order leaves a negligible bias, which a 256-bit
  // digest would not. BN_bn2binpad pads on the left with zeros, so a small w still fills all 32
  // bytes.
  if (BN_nnmod(w.get(), d.get(), EC_GROUP_get0_order(curve().group.get()), ctx.get()) != 1 ||
      BN_bn2binpad(w.get(), out.data(), static_cast<int>(out.size())) != static_cast<int>(out.size()))
    fatal("scalar reduction failed");
  return out;
}

Share constant_point(std::string_view compressed_hex) {
  const Point p = decode_constant(curve().group.get(), compressed_hex);
  BnCtx ctx = new_ctx();
  const auto encoded = encode(p.get(), ctx.get());
  if (!encoded) fatal("point on P-256");
  return *encoded;
}

// Draws 32 bytes until they form a number in range. Reducing instead would favour small values.
// The order starts with ffffffff00000000, so 32 bytes of ff are refused and drawn again; a redraw
// happens about once in 2^32 draws.
Result<Scalar> draw_scalar(const code::RandomSource& random) {
  const BIGNUM* order = EC_GROUP_get0_order(curve().group.get());
  Scalar s{};
  for (;;) {
    if (!random(s)) return err("operating system random source unavailable");
    const Bn candidate = secret_bn(s);
    if (BN_cmp(candidate.get(), order) < 0 && !BN_is_zero(candidate.get())) return s;
  }
}

// Masks y·G with w·N. The two products are computed separately and then added, to keep to one
// scalar per multiplication. create answers a nullopt by drawing another y.
std::optional<Share> share_b(const Scalar& y, const Scalar& w) {
  BnCtx ctx = new_ctx();
  const Bn yb = secret_bn(y);
  const Bn wb = secret_bn(w);
  Point yg = new_point();
  Point wn = new_point();
  mul_base(yg.get(), yb.get(), ctx.get());
  mul_point(wn.get(), curve().n.get(), wb.get(), ctx.get());
  if (EC_POINT_add(curve().group.get(), yg.get(), yg.get(), wn.get(), ctx.get()) != 1)
    fatal("P-256 addition failed");
  return encode(yg.get(), ctx.get());
}

Result<Bytes, PakeError> transcript_b(const Scalar& y, const Scalar& w, const Share& own_share,
                                      std::span<const std::uint8_t> peer_share, std::string_view id_a,
                                      std::string_view id_b) {
  const EC_GROUP* group = curve().group.get();
  // Checked before OpenSSL parses anything, since its decoder also accepts other forms: a valid
  // 33-byte compressed point is refused here.
  if (peer_share.size() != kShareSize || peer_share[0] != kUncompressedTag)
    return err(PakeError::InvalidShare);
  BnCtx ctx = new_ctx();
  Point pa = new_point();
  // Decoding fails when the coordinates are not on the curve. The error queue is per thread, so it
  // is cleared to keep this expected failure from surfacing in a later, unrelated OpenSSL call.
  if (EC_POINT_oct2point(group, pa.get(), peer_share.data(), peer_share.size(), ctx.get()) != 1) {
    ERR_clear_error();
    return err(PakeError::InvalidShare);
  }

  const Bn yb = secret_bn(y);
  const Bn wb = secret_bn(w);
  // This point holds w·M, then its negation, and finally pA - w·M, which equals the peer's
  // unmasked point when both sides used the same w.
  Point unmasked = new_point();
  mul_point(unmasked.get(), curve().m.get(), wb.get(), ctx.get());
  if (EC_POINT_invert(group, unmasked.get(), ctx.get()) != 1 ||
      EC_POINT_add(group, unmasked.get(), pa.get(), unmasked.get(), ctx.get()) != 1)
    fatal("P-256 addition failed");
  // y is non-zero and the group has prime order, so K is infinity exactly when pA = w·M.
  if (EC_POINT_is_at_infinity(group, unmasked.get()) == 1) return err(PakeError::InvalidShare);
  Point k = new_point();
  mul_point(k.get(), unmasked.get(), yb.get(), ctx.get());
  auto k_bytes = encode(k.get(), ctx.get());
  if (!k_bytes) return err(PakeError::InvalidShare);

  Bytes tt;
  // Six length prefixes, three 65-byte points and one 32-byte scalar take 48 + 195 + 32 = 275
  // bytes. The identities used by verify add 21 and 16, for 312. Reserving this avoids regrowth
  // that would leave K and w in freed memory.
  tt.reserve(6 * 8 + id_a.size() + id_b.size() + 3 * kShareSize + kScalarSize);
  append_field(tt, bytes_of(id_a));
  append_field(tt, bytes_of(id_b));
  append_field(tt, peer_share);
  append_field(tt, own_share);
  append_field(tt, *k_bytes);
  append_field(tt, w);
  cleanse(*k_bytes);
  // The returned transcript still contains K and w, so the caller has to wipe it, as respond_b
  // does.
  return tt;
}

KeySchedule key_schedule(std::span<const std::uint8_t> transcript, std::span<const std::uint8_t> aad) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> h{};
  SHA256(transcript.data(), transcript.size(), h.data());
  KeySchedule ks{};
  // Digest bytes 0 to 15 become Ke and bytes 16 to 31 become Ka. Only Ka feeds the confirmation
  // keys; Ke is kept for the session.
  std::copy_n(h.begin(), kHalfKeySize, ks.ke.begin());
  std::copy_n(h.begin() + kHalfKeySize, kHalfKeySize, ks.ka.begin());
  cleanse(h);

  Bytes info;
  append(info, kLabelConfirmation);
  append(info, aad);
  // "No salt" in RFC 5869 means a hash-length string of zeros.
  const std::array<std::uint8_t, SHA256_DIGEST_LENGTH> no_salt{};
  std::array<std::uint8_t, 2 * kHalfKeySize> kc{};
  hkdf_sha256(no_salt, ks.ka, info, kc);
  std::copy_n(kc.begin(), kHalfKeySize, ks.kca.begin());
  std::copy_n(kc.begin() + kHalfKeySize, kHalfKeySize, ks.kcb.begin());
  cleanse(kc);
  return ks;
}

Confirmation mac(const HalfKey& key, std::span<const std::uint8_t> transcript) {
  Confirmation out{};
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), transcript.data(), transcript.size(),
           out.data(), &len) == nullptr ||
      len != out.size())
    fatal("HMAC-SHA-256 failed");
  return out;
}

Result<ResponderKeys, PakeError> respond_b(const Scalar& y, const Scalar& w, const Share& own_share,
                                           std::span<const std::uint8_t> peer_share,
                                           std::span<const std::uint8_t> peer_confirmation,
                                           std::string_view id_a, std::string_view id_b,
                                           std::span<const std::uint8_t> aad) {
  // If this fails there are no derived keys yet, so the early return has nothing to wipe here.
  auto tt = transcript_b(y, w, own_share, peer_share, id_a, id_b);
  if (!tt) return err(tt.error());
  KeySchedule ks = key_schedule(*tt, aad);
  const Confirmation expected = mac(ks.kca, *tt);
  std::optional<ResponderKeys> keys;
  // The length is compared first because CRYPTO_memcmp reads a full 32 bytes from both buffers.
  // Its running time does not depend on where they differ. The agent's own MAC is computed only
  // after the peer's has matched.
  if (peer_confirmation.size() == expected.size() &&
      CRYPTO_memcmp(peer_confirmation.data(), expected.data(), expected.size()) == 0)
    keys = ResponderKeys{ks.ke, mac(ks.kcb, *tt)};
  // The outcome waits in keys so that these wipes run on success and on mismatch alike.
  cleanse(*tt);
  cleanse(ks.ke);
  cleanse(ks.ka);
  cleanse(ks.kca);
  cleanse(ks.kcb);
  if (!keys) return err(PakeError::ConfirmationFailed);
  return *keys;
}

// The session id serves as both salt and part of info, so the same Ke under another session id
// gives a different key.
crypto::Key session_key(const HalfKey& ke, const envelope::SessionId& session_id) {
  Bytes info;
  append(info, kLabelSession);
  append(info, session_id);
  crypto::Key key{};
  hkdf_sha256(session_id, ke, info, key);
  return key;
}

crypto::SessionCipher session_cipher(const HalfKey& ke, const envelope::SessionId& session_id) {
  crypto::Key key = session_key(ke, session_id);
  crypto::SessionCipher cipher(key, session_id, crypto::Role::Agent);
  cleanse(key);
  return cipher;
}

// The kind is hashed into w, so a code and an unattended secret with equal bytes still give
// different scalars. The code is used byte for byte, with no trimming or case folding.
Password Password::code(const envelope::SessionId& session_id, std::string_view code) {
  return Password(derive_w(kKindCode, session_id, bytes_of(code)), session_id);
}

Password Password::unattended(const envelope::SessionId& session_id, std::span<const std::uint8_t> secret) {
  return Password(derive_w(kKindUnattended, session_id, secret), session_id);
}

// Copies of a Password each hold their own w and wipe it when they are destroyed.
Password::~Password() {
  cleanse(w_);
}

Result<AgentExchange> AgentExchange::create(const Password& password, const code::RandomSource& random) {
  for (;;) {
    auto y = draw_scalar(random);
    if (!y) return err(y.error());
    // Loops with a new y in the negligible case that the share is the point at infinity.
    if (auto share = share_b(*y, password.w())) {
      AgentExchange exchange(*y, *share, password);
      cleanse(*y);
      return exchange;
    }
  }
}

// Moving an array copies it, so the source's y is wiped and the source marked spent. Otherwise two
// objects could verify with the same y.
AgentExchange::AgentExchange(AgentExchange&& other) noexcept
    : y_(other.y_), share_(other.share_), password_(other.password_), spent_(other.spent_) {
  cleanse(other.y_);
  other.spent_ = true;
}

AgentExchange& AgentExchange::operator=(AgentExchange&& other) noexcept {
  // Without this test, self-assignment would wipe the object's own y and mark it spent.
  if (this != &other) {
    y_ = other.y_;
    share_ = other.share_;
    password_ = other.password_;
    spent_ = other.spent_;
    cleanse(other.y_);
    other.spent_ = true;
  }
  return *this;
}

AgentExchange::~AgentExchange() {
  cleanse(y_);
}

Result<Verified, PakeError> AgentExchange::verify(std::span<const std::uint8_t> tech_share,
                                                  std::span<const std::uint8_t> tech_confirmation) && {
  if (spent_) return err(PakeError::ConfirmationFailed);
  // Set before any input is examined, so a failed attempt uses up the exchange too and each
  // exchange allows a single password guess.
  spent_ = true;
  Bytes aad;
  append(aad, kLabelAad);
  append(aad, password_.session_id());
  // Party A's identity comes first in the transcript, and the agent is party B. Swapping the two
  // would change every derived key.
  auto keys =
      respond_b(y_, password_.w(), share_, tech_share, tech_confirmation, kIdentityA, kIdentityB, aad);
  cleanse(y_);
  if (!keys) return err(keys.error());
  Verified out{session_cipher(keys->ke, password_.session_id()), keys->confirmation};
  cleanse(keys->ke);
  return out;
}

}  // namespace vl_protocol::pake
