// SPAKE2 pairing (RFC 9382, P-256, SHA-256, HKDF-SHA-256, HMAC-SHA-256), agent side:
// the technician is party A (masked with M), the agent party B (masked with N).
// Used by the engine on its task, one pairing request at a time; no shared state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "vl_protocol/bytes.hpp"
#include "vl_protocol/code.hpp"
#include "vl_protocol/crypto.hpp"
#include "vl_protocol/envelope.hpp"
#include "vl_protocol/result.hpp"

namespace vl_protocol::pake {

enum class PakeError : std::uint8_t { InvalidShare, ConfirmationFailed };

std::string_view display(PakeError error);

inline constexpr std::size_t kScalarSize = 32;
inline constexpr std::size_t kShareSize = 65;
inline constexpr std::size_t kConfirmationSize = 32;
inline constexpr std::size_t kHalfKeySize = 16;

using Scalar = std::array<std::uint8_t, kScalarSize>;  // big-endian, below the group order
using Share = std::array<std::uint8_t, kShareSize>;    // SEC1 uncompressed point
using Confirmation = std::array<std::uint8_t, kConfirmationSize>;
using HalfKey = std::array<std::uint8_t, kHalfKeySize>;

// RFC 9382's P-256 points M and N, compressed SEC1 in hexadecimal.
inline constexpr std::string_view kPointM =
    "02886e2f97ace46e55ba9dd7242579f2993b64e16ef3dcab95afd497333d8fa12f";
inline constexpr std::string_view kPointN =
    "03d8bbd6c639c62937b04d997f38c3770719c629d7014d49a24b4f98baa1292b49";

// The pairing password of one session request: the scalar w and the session id.
class Password {
 public:
  // From the one-time code exactly as shown to the user.
  static Password code(const envelope::SessionId& session_id, std::string_view code);
  // From the 32-byte hash of the stored unattended-password record.
  static Password unattended(const envelope::SessionId& session_id, std::span<const std::uint8_t> secret);

  Password(const Password&) = default;
  Password& operator=(const Password&) = default;
  ~Password();

  const Scalar& w() const { return w_; }
  const envelope::SessionId& session_id() const { return session_id_; }

 private:
  Password(const Scalar& w, const envelope::SessionId& session_id) : w_(w), session_id_(session_id) {}

  Scalar w_;
  envelope::SessionId session_id_;
};

struct Verified {
  crypto::SessionCipher cipher;  // agent role, both numbers 0
  Confirmation confirmation;     // HMAC(KcB, TT), for the technician
};

// One attempt: a fresh secret y and its share. Verification consumes it.
class AgentExchange {
 public:
  // Fails only when the random source is unavailable.
  static Result<AgentExchange> create(const Password& password,
                                      const code::RandomSource& random = code::os_random);

  AgentExchange(AgentExchange&& other) noexcept;
  AgentExchange& operator=(AgentExchange&& other) noexcept;
  ~AgentExchange();

  // y·G + w·N, to be sent to the technician.
  const Share& share() const { return share_; }

  // Checks the technician's share and confirmation; a spent exchange never verifies.
  Result<Verified, PakeError> verify(std::span<const std::uint8_t> tech_share,
                                     std::span<const std::uint8_t> tech_confirmation) &&;

 private:
  AgentExchange(const Scalar& y, const Share& share, const Password& password)
      : y_(y), share_(share), password_(password) {}

  Scalar y_;
  Share share_;
  Password password_;
  bool spent_ = false;
};

// Steps of the exchange. Identities and associated data are parameters so that
// the RFC's own vectors can drive them; the agent fixes them in verify.

// w = SHA-512("VL2 SPAKE2 w" || len(kind) || kind || session id || len(secret) || secret) mod n.
Scalar derive_w(std::string_view kind, const envelope::SessionId& session_id,
                std::span<const std::uint8_t> secret);

// Decodes a compressed SEC1 constant (M or N); returns it uncompressed. A bad
// constant is a programming error and aborts.
Share constant_point(std::string_view compressed_hex);

// Uniform in 1 .. n-1 by rejection; fails only when the random source does.
Result<Scalar> draw_scalar(const code::RandomSource& random);

// Party B's share y·G + w·N; none in the negligible case that it is the point at infinity.
std::optional<Share> share_b(const Scalar& y, const Scalar& w);

// Party B's transcript: K = y·(pA - w·M), then the length-prefixed identities,
// shares, K and w. InvalidShare for a malformed pA or K at infinity.
Result<Bytes, PakeError> transcript_b(const Scalar& y, const Scalar& w, const Share& own_share,
                                      std::span<const std::uint8_t> peer_share, std::string_view id_a,
                                      std::string_view id_b);

struct KeySchedule {
  HalfKey ke;
  HalfKey ka;
  HalfKey kca;
  HalfKey kcb;
};

// Ke || Ka = SHA-256(TT); KcA || KcB = HKDF(no salt, Ka, "ConfirmationKeys" || aad).
KeySchedule key_schedule(std::span<const std::uint8_t> transcript, std::span<const std::uint8_t> aad);

// HMAC-SHA-256 with a 16-byte confirmation key.
Confirmation mac(const HalfKey& key, std::span<const std::uint8_t> transcript);

struct ResponderKeys {
  HalfKey ke;
  Confirmation confirmation;  // party B's
};

// Party B's verification of A's share and confirmation.
Result<ResponderKeys, PakeError> respond_b(const Scalar& y, const Scalar& w, const Share& own_share,
                                           std::span<const std::uint8_t> peer_share,
                                           std::span<const std::uint8_t> peer_confirmation,
                                           std::string_view id_a, std::string_view id_b,
                                           std::span<const std::uint8_t> aad);

// HKDF-SHA-256(salt session id, Ke, "VL2 session" || session id), 32 bytes.
crypto::Key session_key(const HalfKey& ke, const envelope::SessionId& session_id);

// The agent's cipher under session_key, both numbers 0.
crypto::SessionCipher session_cipher(const HalfKey& ke, const envelope::SessionId& session_id);

}  // namespace vl_protocol::pake
