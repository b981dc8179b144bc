/*
 * Seals and opens session envelopes with AES-256-GCM. Sealing takes the next send number, derives
 * the nonce from it and the sender's direction, and authenticates the session id and number along
 * with the data; opening compares the same values with its own state before it decrypts. The
 * message calls wrap the byte calls in JSON and wipe the plaintext buffer they used. Each
 * direction has its own OpenSSL context and counter, so sealing never disturbs opening.
 */
#include "vl_protocol/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "vl_protocol/messages/session.hpp"

namespace vl_protocol::crypto {

namespace {

// OpenSSL counts bytes in int; larger buffers go through in pieces.
constexpr std::size_t kMaxUpdate = std::size_t{1} << 30;
constexpr std::size_t kAadSize = envelope::kSessionIdSize + 8;

// Ends the process instead of returning, so no caller can go on with an envelope that was not
// properly encrypted.
[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "vl_protocol::crypto: %s\n", what);
  std::abort();
}

void put_be64(std::uint8_t* out, std::uint64_t v) {
  for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
}

// The session id and number travel in the clear but are bound into the tag, so an envelope whose
// id or number was altered fails authentication. Both sides must build these bytes identically.
std::array<std::uint8_t, kAadSize> aad_for(const envelope::SessionId& session_id, std::uint64_t seq) {
  std::array<std::uint8_t, kAadSize> aad{};
  std::copy(session_id.begin(), session_id.end(), aad.begin());
  put_be64(aad.data() + envelope::kSessionIdSize, seq);
  return aad;
}

// Runs the cipher over `in` into `out` (same length), in pieces OpenSSL accepts.
bool update_all(EVP_CIPHER_CTX* ctx, const std::uint8_t* in, std::uint8_t* out, std::size_t size,
                bool encrypt) {
  std::size_t done = 0;
  while (done < size) {
    // A buffer of 2.5 GiB goes through as pieces of 1, 1 and 0.5 GiB.
    const std::size_t piece = std::min(size - done, kMaxUpdate);
    int written = 0;
    const int ok = encrypt ? EVP_EncryptUpdate(ctx, out + done, &written, in + done, static_cast<int>(piece))
                           : EVP_DecryptUpdate(ctx, out + done, &written, in + done, static_cast<int>(piece));
    // GCM produces one output byte for each input byte at once, so any other count is treated as a
    // failure.
    if (ok != 1 || static_cast<std::size_t>(written) != piece) return false;
    done += piece;
  }
  return true;
}

// A null output pointer tells OpenSSL that these bytes are authenticated only; they have to be
// given before the first data byte.
bool add_aad(EVP_CIPHER_CTX* ctx, const std::array<std::uint8_t, kAadSize>& aad, bool encrypt) {
  int written = 0;
  return (encrypt ? EVP_EncryptUpdate(ctx, nullptr, &written, aad.data(), static_cast<int>(aad.size()))
                  : EVP_DecryptUpdate(ctx, nullptr, &written, aad.data(), static_cast<int>(aad.size()))) == 1;
}

// Encrypts `size` bytes from `in` to `out` (which may be `in`) as envelope `seq` of the
// session, under `nonce`, and writes the tag.
void encrypt(EVP_CIPHER_CTX* ctx, const envelope::SessionId& session_id, std::uint64_t seq,
             const envelope::Nonce& nonce, const std::uint8_t* in, std::uint8_t* out, std::size_t size,
             std::uint8_t* tag) {
  int final_len = 0;
  // Null cipher and key arguments keep the key set up in the constructor and restart the context
  // with this nonce. The tag can be read only after the final step.
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      !add_aad(ctx, aad_for(session_id, seq), true) || !update_all(ctx, in, out, size, true) ||
      EVP_EncryptFinal_ex(ctx, out + size, &final_len) != 1 || final_len != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(envelope::kTagSize), tag) != 1)
    fatal("AES-GCM encryption cannot fail for in-memory buffers");
}

}  // namespace

std::string_view display(CryptoError error) {
  switch (error) {
    case CryptoError::WrongSession:
      return "envelope belongs to another session";
    case CryptoError::Replayed:
      return "replayed or out-of-order sequence number";
    case CryptoError::NonceMismatch:
      return "nonce does not match direction/sequence";
    case CryptoError::AuthenticationFailed:
      return "authentication failed";
    case CryptoError::MalformedPlaintext:
      return "malformed plaintext";
  }
  return "unknown crypto error";
}

// The same nonce must never be used twice under one key. Both peers share the key and both count
// from 1, so the direction byte keeps their nonces apart. Technician number 258 gives 00 00 00 02,
// then 00 00 00 00 00 00 01 02.
envelope::Nonce nonce_for(std::uint8_t direction, std::uint64_t seq) {
  envelope::Nonce nonce{};
  nonce[3] = direction;
  put_be64(nonce.data() + 4, seq);
  return nonce;
}

void SessionCipher::CtxFree::operator()(EVP_CIPHER_CTX* ctx) const {
  EVP_CIPHER_CTX_free(ctx);
}

SessionCipher::SessionCipher(const Key& key, const envelope::SessionId& session_id, Role role)
    : seal_ctx_(EVP_CIPHER_CTX_new()), open_ctx_(EVP_CIPHER_CTX_new()), session_id_(session_id), role_(role) {
  if (!seal_ctx_ || !open_ctx_) fatal("cannot allocate AES-GCM contexts");
  // The key schedule and GHASH key are computed here once; each envelope only sets its nonce.
  if (EVP_EncryptInit_ex(seal_ctx_.get(), EVP_aes_256_gcm(), nullptr, key.data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(open_ctx_.get(), EVP_aes_256_gcm(), nullptr, key.data(), nullptr) != 1)
    fatal("AES-256-GCM key setup failed");
}

// Moving leaves the source with null contexts, so a moved-from cipher may only be destroyed or
// assigned to.
SessionCipher::SessionCipher(SessionCipher&&) noexcept = default;
SessionCipher& SessionCipher::operator=(SessionCipher&&) noexcept = default;
SessionCipher::~SessionCipher() = default;

envelope::Envelope SessionCipher::seal_bytes(std::span<const std::uint8_t> plaintext) {
  envelope::Envelope env;
  env.session_id = session_id_;
  // Incremented before use: the first envelope carries 1, because the receiver starts at 0 and
  // refuses anything not above its last number.
  env.seq = ++send_number_;
  env.nonce = nonce_for(role_ == Role::Agent ? kAgentDirection : kTechnicianDirection, env.seq);
  env.ciphertext.resize(plaintext.size());
  encrypt(seal_ctx_.get(), session_id_, env.seq, env.nonce, plaintext.data(), env.ciphertext.data(),
          plaintext.size(), env.tag.data());
  return env;
}

void SessionCipher::seal_frame(std::span<const std::uint8_t> plaintext, Bytes& frame) {
  const std::uint64_t seq = ++send_number_;
  const envelope::Nonce nonce = nonce_for(role_ == Role::Agent ? kAgentDirection : kTechnicianDirection, seq);
  // The frame may already hold data; the new envelope begins behind it.
  const std::size_t start = frame.size();
  // Reserved and appended, never resized: nothing is zero-filled only to be overwritten.
  frame.reserve(start + envelope::kHeaderSize + plaintext.size());
  frame.insert(frame.end(), session_id_.begin(), session_id_.end());
  std::uint8_t seq_bytes[8];
  put_be64(seq_bytes, seq);
  frame.insert(frame.end(), seq_bytes, seq_bytes + 8);
  frame.insert(frame.end(), nonce.begin(), nonce.end());
  frame.insert(frame.end(), envelope::kTagSize, 0);
  frame.insert(frame.end(), plaintext.begin(), plaintext.end());
  // Pointers are taken only after the last insert, since growth could move the buffer. The tag's
  // zero placeholder ends right where the body begins, and the real tag overwrites it.
  std::uint8_t* body = frame.data() + start + envelope::kHeaderSize;
  std::uint8_t* tag = body - envelope::kTagSize;
  encrypt(seal_ctx_.get(), session_id_, seq, nonce, body, body, plaintext.size(), tag);
}

Result<Bytes, CryptoError> SessionCipher::open_bytes(const envelope::Envelope& env) {
  if (env.session_id != session_id_) return err(CryptoError::WrongSession);
  // Numbers must rise but may skip: after 5, number 7 is accepted, and a late 6 is then refused.
  if (env.seq <= receive_number_) return err(CryptoError::Replayed);
  const std::uint8_t peer = role_ == Role::Agent ? kTechnicianDirection : kAgentDirection;
  // The nonce is fully determined by the peer's direction and the number, so an envelope this side
  // sealed itself, reflected back, is refused here.
  if (env.nonce != nonce_for(peer, env.seq)) return err(CryptoError::NonceMismatch);

  Bytes plaintext(env.ciphertext.size());
  envelope::Tag tag = env.tag;
  EVP_CIPHER_CTX* ctx = open_ctx_.get();
  int final_len = 0;
  // The tag check inside EVP_DecryptFinal_ex is constant-time (CRYPTO_memcmp).
  const bool ok =
      EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, env.nonce.data()) == 1 &&
      add_aad(ctx, aad_for(session_id_, env.seq), false) &&
      update_all(ctx, env.ciphertext.data(), plaintext.data(), plaintext.size(), false) &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()), tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx, plaintext.data() + plaintext.size(), &final_len) == 1 && final_len == 0;
  if (!ok) {
    // GCM hands out decrypted bytes before the tag is checked, so unauthenticated output is wiped
    // and never returned.
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    return err(CryptoError::AuthenticationFailed);
  }
  // Set only after the tag matched; otherwise a forged envelope with a huge number would block all
  // genuine ones after it.
  receive_number_ = env.seq;
  return plaintext;
}

// Room for the smallest messages without a reallocation.
constexpr std::size_t kJsonReserve = 128;
// Up to this size the kept text stays between calls; a rare larger one is let go.
constexpr std::size_t kKeptTextBytes = std::size_t{8} << 20;

envelope::Envelope SessionCipher::seal(const messages::SessionMsg& msg) {
  std::string text;
  text.reserve(kJsonReserve);
  msg.serialize(text);
  envelope::Envelope env = seal_bytes({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  OPENSSL_cleanse(text.data(), text.size());
  return env;
}

Bytes SessionCipher::seal_to_bytes(const messages::SessionMsg& msg) {
  // Clearing keeps the capacity, which is what lets the next message reuse the memory.
  text_.clear();
  text_.reserve(kJsonReserve);
  msg.serialize(text_);
  Bytes frame;
  seal_frame({reinterpret_cast<const std::uint8_t*>(text_.data()), text_.size()}, frame);
  // Clipboard texts, file bytes and typed secrets do not stay behind in the kept text.
  OPENSSL_cleanse(text_.data(), text_.size());
  // Swapping with an empty string gives the memory back, which clear alone would not do; the wipe
  // has to come first.
  if (text_.capacity() > kKeptTextBytes) std::string().swap(text_);
  return frame;
}

Result<messages::SessionMsg, CryptoError> SessionCipher::open(const envelope::Envelope& env) {
  auto plaintext = open_bytes(env);
  if (!plaintext) return err(plaintext.error());
  auto msg = messages::SessionMsg::deserialize(
      {reinterpret_cast<const char*>(plaintext->data()), plaintext->size()});
  // Wiped before the parse result is looked at, so a malformed message leaves no plaintext behind
  // either.
  OPENSSL_cleanse(plaintext->data(), plaintext->size());
  if (!msg) return err(CryptoError::MalformedPlaintext);
  return std::move(msg).value();
}

}  // namespace vl_protocol::crypto
