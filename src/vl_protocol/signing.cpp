/*
 * Admits Ed25519 public keys and checks signatures made with them. Text is decoded and tested for
 * being a curve point with bignum arithmetic before it becomes a VerifyingKey, whose private
 * constructor leaves parse_verifying_key as the way in. verify then relies on that and hands the
 * equation to libsodium, initialised on first use. Failures give nullopt or false, without a
 * reason.
 */
#include "vl_protocol/signing.hpp"

#include <openssl/bn.h>
#include <sodium.h>

#include <algorithm>
#include <memory>

#include "vl_protocol/b64.hpp"
#include "vl_protocol/utf8.hpp"

namespace vl_protocol::signing {

namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// RFC 8032 section 5.1.3: y below p = 2^255 - 19, and x^2 = (y^2 - 1) / (d y^2 + 1)
// has a root, which must be non-zero when the sign bit asks for an odd x.
bool decodes_to_point(const std::array<std::uint8_t, kKeySize>& encoded) {
  std::array<std::uint8_t, kKeySize> y_bytes = encoded;
  // The encoding is little-endian, so the top bit of the last byte is the sign of x. It must be
  // cleared before y is read.
  const bool x_odd = (y_bytes[kKeySize - 1] & 0x80) != 0;
  y_bytes[kKeySize - 1] &= 0x7F;

  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  Bn p(BN_new()), d(BN_new()), t(BN_new()), y(BN_lebin2bn(y_bytes.data(), kKeySize, nullptr)), y2(BN_new()),
      u(BN_new()), v(BN_new()), x2(BN_new());
  if (!ctx || !p || !d || !t || !y || !y2 || !u || !v || !x2) return false;
  // p = 2^255 - 19; d = -121665 / 121666 mod p.
  if (BN_set_bit(p.get(), 255) != 1 || BN_sub_word(p.get(), 19) != 1) return false;
  // Refuses a second spelling of the same y: p + 1 would otherwise pass for 1.
  if (BN_cmp(y.get(), p.get()) >= 0) return false;
  // Computes 121665 / 121666 mod p and subtracts it from p to negate it.
  if (BN_set_word(d.get(), 121666) != 1 || !BN_mod_inverse(d.get(), d.get(), p.get(), ctx.get()) ||
      BN_set_word(t.get(), 121665) != 1 || BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get()) != 1 ||
      BN_sub(d.get(), p.get(), d.get()) != 1)
    return false;

  BN_set_word(t.get(), 1);
  if (BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get()) != 1 ||
      BN_mod_sub(u.get(), y2.get(), t.get(), p.get(), ctx.get()) != 1 ||
      BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get()) != 1 ||
      BN_mod_add(v.get(), v.get(), t.get(), p.get(), ctx.get()) != 1 ||
      !BN_mod_inverse(v.get(), v.get(), p.get(), ctx.get()) ||
      BN_mod_mul(x2.get(), u.get(), v.get(), p.get(), ctx.get()) != 1)
    return false;
  // For y = 1, u is 0 and so is x^2; the only root is 0, which is even, so a set sign bit is
  // refused.
  if (BN_is_zero(x2.get())) return !x_odd;
  // For a prime p this is 1 exactly when a square root exists, so x need not be computed. An error
  // code also compares unequal.
  return BN_kronecker(x2.get(), p.get(), ctx.get()) == 1;
}

bool sodium_ready() {
  // sodium_init returns 1 when already initialised, so only a negative result is a failure, and
  // that result is kept for the life of the process.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

std::optional<VerifyingKey> parse_verifying_key(std::string_view text) {
  const auto decoded = b64::decode(utf8::trim(text));
  // The length test also keeps the copy below within the 32-byte array.
  if (!decoded || decoded->size() != kKeySize) return std::nullopt;
  std::array<std::uint8_t, kKeySize> bytes{};
  std::copy(decoded->begin(), decoded->end(), bytes.begin());
  if (!decodes_to_point(bytes)) return std::nullopt;
  return VerifyingKey(bytes);
}

bool verify(const VerifyingKey& key, std::span<const std::uint8_t> message,
            std::span<const std::uint8_t> signature) {
  // libsodium gets a bare pointer and reads 64 bytes, so the length must be checked first.
  if (signature.size() != kSignatureSize || !sodium_ready()) return false;
  // libsodium refuses non-canonical scalars and small-order keys and R points,
  // which OpenSSL's verifier lets through.
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.bytes().data()) ==
         0;
}

}  // namespace vl_protocol::signing
