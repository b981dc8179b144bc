/*
 * Plays the technician's side of a SPAKE2 exchange on P-256, then exchanges AES-256-GCM frames,
 * all through OpenSSL. The constructor turns the secret into the scalar w; attempt takes the
 * agent's share and leaves the transcript and keys that confirm needs; confirm checks the agent's
 * answer and sets the session key for sealing and opening. A peer made with a ready session key
 * skips the exchange. Bad data from the agent gives an empty result or false, while a failure
 * checked on this side aborts the process.
 */
#include "support/tech_peer.hpp"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace vl_test {

namespace {

// RFC 9382's P-256 M and N, uncompressed, as published with the shared test vectors.
constexpr std::string_view kM =
    "04886e2f97ace46e55ba9dd7242579f2993b64e16ef3dcab95afd497333d8fa12f"
    "5ff355163e43ce224e0b0e65ff02ac8e5c7be09419c785e0ca547d55a12e2d20";
constexpr std::string_view kN =
    "04d8bbd6c639c62937b04d997f38c3770719c629d7014d49a24b4f98baa1292b49"
    "07d60aa6bfade45008a636337f5168c64d9bd36034808cd564490b1e656edbe7";

// Both names go into the transcript, so the agent must use the same bytes in the same order.
constexpr std::string_view kIdA = "Halvenmoor technician";
constexpr std::string_view kIdB = "Halvenmoor agent";
// The bytes before the ciphertext: session id 16, number 8, nonce 12 and tag 16, which start at 0,
// 16, 24 and 36.
constexpr std::size_t kHeader = 52;

// For failures of this side's own cryptography and for misuse by the test, not for bad input from
// the agent.
[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "TechPeer: %s\n", what);
  std::abort();
}

struct Group {
  EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  ~Group() { EC_GROUP_free(g); }
};

// Built once, at the first call, and kept until the process exits; callers must not free it.
const EC_GROUP* group() {
  static const Group grp;
  return grp.g;
}

using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
using PtPtr = std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)>;
using CtxPtr = std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)>;

BnPtr bn(std::span<const std::uint8_t> be) {
  return BnPtr(BN_bin2bn(be.data(), static_cast<int>(be.size()), nullptr), BN_free);
}
BnPtr bn_new() {
  return BnPtr(BN_new(), BN_free);
}
PtPtr pt_new() {
  return PtPtr(EC_POINT_new(group()), EC_POINT_free);
}
CtxPtr ctx_new() {
  return CtxPtr(BN_CTX_new(), BN_CTX_free);
}

// Gives null for bytes that are no point on the curve. The error queue is cleared so that a
// refused share leaves nothing for a later OpenSSL call to find.
PtPtr decode(std::span<const std::uint8_t> bytes, BN_CTX* ctx) {
  PtPtr p = pt_new();
  if (EC_POINT_oct2point(group(), p.get(), bytes.data(), bytes.size(), ctx) != 1) {
    ERR_clear_error();
    return PtPtr(nullptr, EC_POINT_free);
  }
  return p;
}

// One format byte and two coordinates of 32 bytes make 65. The point at infinity encodes to a
// single byte, so it ends in die.
Bytes encode(const EC_POINT* p, BN_CTX* ctx) {
  Bytes out(65);
  if (EC_POINT_point2oct(group(), p, POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), ctx) != 65)
    die("point encoding");
  return out;
}

// k·P + l·Q; the technician's side need not be constant-time.
PtPtr combine(const BIGNUM* k, const EC_POINT* p, const BIGNUM* l, const EC_POINT* q, BN_CTX* ctx) {
  // The null argument leaves out the generator's term, so each call computes a single product; the
  // two are then added.
  PtPtr r = pt_new(), t = pt_new();
  if (EC_POINT_mul(group(), r.get(), nullptr, p, k, ctx) != 1 ||
      EC_POINT_mul(group(), t.get(), nullptr, q, l, ctx) != 1 ||
      EC_POINT_add(group(), r.get(), r.get(), t.get(), ctx) != 1)
    die("multiplication");
  return r;
}

// Appends the low byte first: 258 becomes 02 01 and six zeros.
void put_le64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Writes the high byte first into 8 bytes the caller must already have: 258 becomes six zeros,
// then 01 02.
void put_be64(std::uint8_t* out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
}

// The length in front keeps neighbouring fields apart: "ab" then "c" gives other bytes than "a"
// then "bc".
void field(Bytes& out, std::span<const std::uint8_t> b) {
  put_le64(out, b.size());
  out.insert(out.end(), b.begin(), b.end());
}

Bytes hmac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  Bytes out(32);
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
  return out;
}

// w by the two-halves form: (hi mod n)·(2^256 mod n) + (lo mod n), mod n.
std::array<std::uint8_t, 32> derive_w(std::string_view kind, const SessionId& sid,
                                      std::span<const std::uint8_t> secret) {
  // The kind is part of the hash, so the same secret gives a different w as a code than as an
  // unattended secret. The session id goes in without a length, since its size is fixed.
  Bytes input = bytes_of("VL2 SPAKE2 w");
  field(input, bytes_of(kind));
  input.insert(input.end(), sid.begin(), sid.end());
  field(input, secret);
  std::uint8_t d[64];
  SHA512(input.data(), input.size(), d);

  CtxPtr ctx = ctx_new();
  const BIGNUM* n = EC_GROUP_get0_order(group());
  // The 64-byte digest is read as one big-endian number, hi·2^256 + lo. With so many more bits
  // than n, reducing it leaves almost no bias.
  BnPtr hi = bn({d, 32}), lo = bn({d + 32, 32}), two256 = bn_new(), r = bn_new();
  BN_set_bit(two256.get(), 256);
  BN_nnmod(hi.get(), hi.get(), n, ctx.get());
  BN_nnmod(lo.get(), lo.get(), n, ctx.get());
  BN_nnmod(two256.get(), two256.get(), n, ctx.get());
  BN_mod_mul(r.get(), hi.get(), two256.get(), n, ctx.get());
  BN_mod_add(r.get(), r.get(), lo.get(), n, ctx.get());
  std::array<std::uint8_t, 32> w{};
  // Padded to 32 bytes, so a small w keeps its leading zeros and the transcript field its length.
  BN_bn2binpad(r.get(), w.data(), 32);
  return w;
}

// Three zero bytes, the direction, then the number: direction 2 and number 5 give 00 00 00 02,
// seven zeros and 05. Both directions use one session key, so the direction byte is what keeps
// their nonces apart when the numbers are equal.
Bytes nonce(std::uint8_t direction, std::uint64_t seq) {
  Bytes n(12, 0);
  n[3] = direction;
  put_be64(n.data() + 4, seq);
  return n;
}

}  // namespace

// Reads whole pairs only: "abc" gives the one byte ab. A pair such as "zz" makes stoi throw.
Bytes from_hex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// Extracts a key from ikm, then expands it in blocks of 32 bytes. The block counter is one byte,
// so length must stay within 255 blocks, 8160 bytes.
Bytes hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                  std::span<const std::uint8_t> info, std::size_t length) {
  // HKDF defines a missing salt as one hash length of zeros.
  const Bytes zero_salt(32, 0);
  const Bytes prk = hmac(salt.empty() ? std::span<const std::uint8_t>(zero_salt) : salt, ikm);
  Bytes okm, block;
  for (std::uint8_t i = 1; okm.size() < length; ++i) {
    // Each block hashes the one before it, which is empty the first time. A length of 48 makes two
    // blocks, cut from 64 bytes at the end.
    Bytes input = block;
    input.insert(input.end(), info.begin(), info.end());
    input.push_back(i);
    block = hmac(prk, input);
    okm.insert(okm.end(), block.begin(), block.end());
  }
  okm.resize(length);
  return okm;
}

TechPeer::TechPeer(const SessionId& session_id, Kind kind, std::span<const std::uint8_t> secret)
    : session_id_(session_id), w_(derive_w(kind == Kind::Code ? "code" : "unattended", session_id, secret)) {}

TechPeer TechPeer::with_code(const SessionId& session_id, std::string_view code) {
  return TechPeer(session_id, Kind::Code, bytes_of(code));
}

// The empty secret only satisfies the constructor. Setting paired_ lets seal and open work at
// once, while a later attempt would clear it again.
TechPeer TechPeer::with_session_key(const SessionId& session_id, const std::array<std::uint8_t, 32>& key) {
  TechPeer peer(session_id, Kind::Code, {});
  peer.session_key_ = key;
  peer.paired_ = true;
  return peer;
}

std::optional<TechPeer::Attempt> TechPeer::attempt(std::span<const std::uint8_t> agent_share) {
  // Cleared before anything can fail, so after a refused share confirm returns false and seal and
  // open have no pairing to use.
  paired_ = false;
  transcript_.clear();
  CtxPtr ctx = ctx_new();
  const BIGNUM* n = EC_GROUP_get0_order(group());
  BnPtr x = bn_new(), w = bn(w_), minus_w = bn_new();
  // Draws from 0 to n-1 again until it is not zero; with x = 0 the share would be w·M alone.
  do {
    BN_priv_rand_range(x.get(), n);
  } while (BN_is_zero(x.get()));
  // This is -w mod n, so that the subtraction of w·N below becomes an addition: with n = 13 and w
  // = 4 it is 9.
  BN_mod_sub(minus_w.get(), n, w.get(), n, ctx.get());

  const Bytes m_bytes = from_hex(kM), n_bytes = from_hex(kN);
  PtPtr m = decode(m_bytes, ctx.get()), big_n = decode(n_bytes, ctx.get());
  PtPtr pa = pt_new();
  // pA = x·G + w·M; the first scalar goes with the curve's generator.
  if (EC_POINT_mul(group(), pa.get(), x.get(), m.get(), w.get(), ctx.get()) != 1) die("multiplication");
  const Bytes pa_bytes = encode(pa.get(), ctx.get());

  // Only the uncompressed form may pass: decode alone would also take compressed points and the
  // one-byte point at infinity.
  if (agent_share.size() != 65 || agent_share[0] != 0x04) return std::nullopt;
  PtPtr pb = decode(agent_share, ctx.get());
  if (!pb) return std::nullopt;
  // K = x·(pB - w·N) = x·pB + (-x·w)·N
  BnPtr xw = bn_new();
  // In the same small numbers, x = 3 gives 3·9 = 27, which is 1 mod 13, the same as -(3·4).
  BN_mod_mul(xw.get(), x.get(), minus_w.get(), n, ctx.get());
  PtPtr k = combine(x.get(), pb.get(), xw.get(), big_n.get(), ctx.get());
  // Happens when the share equals w·N; encode would abort on such a point.
  if (EC_POINT_is_at_infinity(group(), k.get())) return std::nullopt;

  // The agent must hash these six fields in this order; any difference changes the keys and the
  // confirmations.
  field(transcript_, bytes_of(kIdA));
  field(transcript_, bytes_of(kIdB));
  field(transcript_, pa_bytes);
  field(transcript_, agent_share);
  field(transcript_, encode(k.get(), ctx.get()));
  field(transcript_, w_);

  std::uint8_t h[32];
  SHA256(transcript_.data(), transcript_.size(), h);
  // The first half of the hash is kept for the session key, the second half feeds only the
  // confirmation keys.
  std::copy(h, h + 16, ke_.begin());
  Bytes aad = bytes_of("VL2");
  aad.insert(aad.end(), session_id_.begin(), session_id_.end());
  Bytes info = bytes_of("ConfirmationKeys");
  info.insert(info.end(), aad.begin(), aad.end());
  const Bytes kc = hkdf_sha256({}, std::span<const std::uint8_t>(h + 16, 16), info, 32);
  // The first 16 bytes of kc key this side's confirmation and the last 16 the agent's, so sending
  // ours back to us does not pass as theirs.
  std::copy(kc.begin() + 16, kc.end(), kcb_.begin());
  return Attempt{pa_bytes, hmac(std::span<const std::uint8_t>(kc.data(), 16), transcript_)};
}

bool TechPeer::confirm(std::span<const std::uint8_t> agent_confirmation) {
  // Empty when no attempt was made or the last one was refused.
  if (transcript_.empty()) return false;
  const Bytes expected = hmac(kcb_, transcript_);
  // The size is checked first because CRYPTO_memcmp reads the full expected length from both
  // sides.
  if (agent_confirmation.size() != expected.size() ||
      CRYPTO_memcmp(agent_confirmation.data(), expected.data(), expected.size()) != 0)
    return false;
  Bytes info = bytes_of("VL2 session");
  info.insert(info.end(), session_id_.begin(), session_id_.end());
  const Bytes key = hkdf_sha256(session_id_, ke_, info, 32);
  std::copy(key.begin(), key.end(), session_key_.begin());
  paired_ = true;
  // Numbering starts over with the session key: the next seal carries 1 and open takes any number
  // from 1.
  send_number_ = 0;
  receive_number_ = 0;
  return true;
}

Bytes TechPeer::seal(std::span<const std::uint8_t> plaintext) {
  // Incremented before use, so the first frame carries 1; open's own rule treats 0 as already
  // seen.
  return seal_numbered(++send_number_, plaintext);
}

// Leaves send_number_ alone, so a caller can make frames with repeated or skipped numbers.
Bytes TechPeer::seal_numbered(std::uint64_t seq, std::span<const std::uint8_t> plaintext) const {
  if (!paired_) die("seal before pairing");
  Bytes frame(kHeader + plaintext.size());
  std::copy(session_id_.begin(), session_id_.end(), frame.begin());
  put_be64(frame.data() + 16, seq);
  const Bytes iv = nonce(2, seq);
  std::copy(iv.begin(), iv.end(), frame.begin() + 24);
  Bytes aad(session_id_.begin(), session_id_.end());
  // The authenticated data equals the first 24 bytes of the frame, so a changed session id or
  // number breaks the tag.
  aad.resize(24);
  put_be64(aad.data() + 16, seq);

  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0;
  bool ok = EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, session_key_.data(), iv.data()) == 1 &&
            EVP_EncryptUpdate(c, nullptr, &len, aad.data(), 24) == 1;
  // With no plaintext the frame is the bare 52-byte header, still with a valid tag.
  if (ok && !plaintext.empty())
    ok = EVP_EncryptUpdate(c, frame.data() + kHeader, &len, plaintext.data(),
                           static_cast<int>(plaintext.size())) == 1;
  // The tag exists only after the final call, which writes no bytes in GCM; it goes into the
  // header, ahead of the ciphertext.
  ok = ok && EVP_EncryptFinal_ex(c, frame.data() + kHeader, &len) == 1 &&
       EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, frame.data() + 36) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!ok) die("sealing");
  return frame;
}

std::optional<Bytes> TechPeer::open(std::span<const std::uint8_t> frame) {
  if (!paired_ || frame.size() < kHeader) return std::nullopt;
  if (!std::equal(session_id_.begin(), session_id_.end(), frame.begin())) return std::nullopt;
  std::uint64_t seq = 0;
  for (int i = 0; i < 8; ++i) seq = (seq << 8) | frame[16 + i];
  // Numbers must rise but may skip: after 5 a second 5 is refused and 7 is taken, and then 6 is
  // too late.
  if (seq <= receive_number_) return std::nullopt;
  const Bytes iv = nonce(1, seq);
  // The nonce must match direction 1 and the number, so a frame sealed by this side, with
  // direction 2, is refused.
  if (!std::equal(iv.begin(), iv.end(), frame.begin() + 24)) return std::nullopt;
  Bytes aad(frame.begin(), frame.begin() + 24);
  Bytes tag(frame.begin() + 36, frame.begin() + 52);
  Bytes plain(frame.size() - kHeader);

  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0;
  bool ok = EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, session_key_.data(), iv.data()) == 1 &&
            EVP_DecryptUpdate(c, nullptr, &len, aad.data(), 24) == 1;
  if (ok && !plain.empty())
    ok =
        EVP_DecryptUpdate(c, plain.data(), &len, frame.data() + kHeader, static_cast<int>(plain.size())) == 1;
  // The final call compares the tag, so it must be set before. Until that succeeds, plain holds
  // unverified bytes and must not be returned.
  ok = ok && EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
       EVP_DecryptFinal_ex(c, plain.data() + plain.size(), &len) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!ok) return std::nullopt;
  // Moved on only after the tag holds; otherwise a forged frame with a high number would shut out
  // the real ones after it.
  receive_number_ = seq;
  return plain;
}

// The part of pA that does not depend on the random x, so it is the same for every attempt with
// this session id and secret.
Bytes TechPeer::w_times_m() const {
  CtxPtr ctx = ctx_new();
  const Bytes m_bytes = from_hex(kM);
  PtPtr m = decode(m_bytes, ctx.get());
  BnPtr w = bn(w_);
  PtPtr r = pt_new();
  EC_POINT_mul(group(), r.get(), nullptr, m.get(), w.get(), ctx.get());
  return encode(r.get(), ctx.get());
}

}  // namespace vl_test
