// The technician's console for tests: party A of the pairing (masked with M) and
// the technician role of the session cipher, written straight on OpenSSL rather
// than through vl_protocol, so that a misreading shared with the agent cannot pass.
// One test thread per peer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vl_test {

using Bytes = std::vector<std::uint8_t>;
using SessionId = std::array<std::uint8_t, 16>;

class TechPeer {
 public:
  enum class Kind { Code, Unattended };

  struct Attempt {
    Bytes share;         // pA = x·G + w·M, 65 bytes
    Bytes confirmation;  // HMAC(KcA, TT), 32 bytes
  };

  TechPeer(const SessionId& session_id, Kind kind, std::span<const std::uint8_t> secret);
  static TechPeer with_code(const SessionId& session_id, std::string_view code);
  // A technician already paired under this session key (no pairing run).
  static TechPeer with_session_key(const SessionId& session_id, const std::array<std::uint8_t, 32>& key);

  // One attempt against the agent's share with a fresh x; none when that share
  // is not a point. Each attempt replaces the previous one.
  std::optional<Attempt> attempt(std::span<const std::uint8_t> agent_share);
  // Checks the agent's confirmation of the last attempt; on success the session
  // key is set and both sequence numbers restart at 0.
  bool confirm(std::span<const std::uint8_t> agent_confirmation);
  bool paired() const { return paired_; }

  // Session traffic as the technician (direction 2), as whole frames.
  Bytes seal(std::span<const std::uint8_t> plaintext);
  // Seals under a chosen number without moving the send number.
  Bytes seal_numbered(std::uint64_t seq, std::span<const std::uint8_t> plaintext) const;
  // Accepts only this session, numbers above the last accepted one, direction 1
  // and an authentic tag.
  std::optional<Bytes> open(std::span<const std::uint8_t> frame);

  // w·M uncompressed: the share that would unmask to the point at infinity.
  Bytes w_times_m() const;
  const std::array<std::uint8_t, 32>& session_key() const { return session_key_; }

 private:
  SessionId session_id_;
  std::array<std::uint8_t, 32> w_{};
  Bytes transcript_;
  std::array<std::uint8_t, 16> ke_{};
  std::array<std::uint8_t, 16> kcb_{};
  std::array<std::uint8_t, 32> session_key_{};
  bool paired_ = false;
  std::uint64_t send_number_ = 0;
  std::uint64_t receive_number_ = 0;
};

// RFC 5869 HKDF with HMAC-SHA-256, spelled out (extract, then expand).
Bytes hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                  std::span<const std::uint8_t> info, std::size_t length);

Bytes from_hex(std::string_view hex);
std::string to_hex(std::span<const std::uint8_t> bytes);
Bytes bytes_of(std::string_view text);

}  // namespace vl_test
