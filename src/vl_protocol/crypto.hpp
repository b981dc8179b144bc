// The session cipher: AES-256-GCM sealing and opening of session envelopes with
// per-direction sequence numbers. Made by the pairing, used by the engine's sealer.
// Not thread-safe: the owner keeps it behind one lock for every seal and open.
#pragma once

#include <openssl/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "vl_protocol/bytes.hpp"
#include "vl_protocol/envelope.hpp"
#include "vl_protocol/result.hpp"

// Declared only: users of seal and open include messages/session.hpp, and
// everyone else is spared its 44 messages.
namespace vl_protocol::messages {
struct SessionMsg;
}  // namespace vl_protocol::messages

namespace vl_protocol::crypto {

enum class CryptoError : std::uint8_t {
  WrongSession,
  Replayed,
  NonceMismatch,
  AuthenticationFailed,
  MalformedPlaintext,
};

std::string_view display(CryptoError error);

enum class Role : std::uint8_t { Agent, Technician };

// Direction bytes inside the nonce: who sealed the envelope.
inline constexpr std::uint8_t kAgentDirection = 1;
inline constexpr std::uint8_t kTechnicianDirection = 2;

inline constexpr std::size_t kKeySize = 32;
using Key = std::array<std::uint8_t, kKeySize>;

// 00 00 00, the direction byte, then the sequence number big-endian.
envelope::Nonce nonce_for(std::uint8_t direction, std::uint64_t seq);

class SessionCipher {
 public:
  // Expands the key once; both sequence numbers start at 0.
  SessionCipher(const Key& key, const envelope::SessionId& session_id, Role role);
  SessionCipher(SessionCipher&&) noexcept;
  SessionCipher& operator=(SessionCipher&&) noexcept;
  ~SessionCipher();

  // Seals any bytes under the next send number; never fails.
  envelope::Envelope seal_bytes(std::span<const std::uint8_t> plaintext);
  // Checks session, order, nonce and tag, in that order; only success advances
  // the receive number.
  Result<Bytes, CryptoError> open_bytes(const envelope::Envelope& env);

  // Seals like seal_bytes and appends the envelope's bytes (as to_bytes gives
  // them) to `frame`, encrypting in place there: no other copy of the data.
  void seal_frame(std::span<const std::uint8_t> plaintext, Bytes& frame);

  // Writes the message as compact JSON and seals it under the next send number. Never fails.
  envelope::Envelope seal(const messages::SessionMsg& msg);
  // Seals like seal, but writes the JSON into a kept text and returns the envelope's bytes
  // straight from seal_frame: the fast path for senders that only queue the frame.
  Bytes seal_to_bytes(const messages::SessionMsg& msg);
  // open_bytes, then one SessionMsg; an unreadable plaintext is MalformedPlaintext
  // and its number stays used, since it was authentic.
  Result<messages::SessionMsg, CryptoError> open(const envelope::Envelope& env);

  const envelope::SessionId& session_id() const { return session_id_; }
  Role role() const { return role_; }
  // Number of the last envelope sealed, 0 before the first.
  std::uint64_t send_number() const { return send_number_; }
  // Highest number accepted from the peer, 0 before the first.
  std::uint64_t receive_number() const { return receive_number_; }

 private:
  struct CtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const;
  };
  using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

  CtxPtr seal_ctx_;
  CtxPtr open_ctx_;
  envelope::SessionId session_id_;
  Role role_;
  std::uint64_t send_number_ = 0;
  std::uint64_t receive_number_ = 0;
  // seal_to_bytes's message text, kept between calls so that large frames do not fault in fresh pages.
  std::string text_;
};

}  // namespace vl_protocol::crypto
