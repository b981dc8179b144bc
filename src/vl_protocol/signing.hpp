// Update-signing keys and strict Ed25519 verification of release manifests.
// Used by the update library's trust store. Pure functions; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vl_protocol::signing {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kSignatureSize = 64;

// An Ed25519 public key whose encoding is known to decode to a curve point.
class VerifyingKey {
 public:
  const std::array<std::uint8_t, kKeySize>& bytes() const { return bytes_; }

 private:
  friend std::optional<VerifyingKey> parse_verifying_key(std::string_view text);
  explicit VerifyingKey(const std::array<std::uint8_t, kKeySize>& bytes) : bytes_(bytes) {}

  std::array<std::uint8_t, kKeySize> bytes_;
};

// Standard padded base64 of the 32 key bytes, white space around allowed. The
// bytes must decode to a point; small-order points are left for verify to refuse.
std::optional<VerifyingKey> parse_verifying_key(std::string_view text);

// Strict: canonical scalar, no small-order key or R, RFC 8032's equation.
bool verify(const VerifyingKey& key, std::span<const std::uint8_t> message,
            std::span<const std::uint8_t> signature);

}  // namespace vl_protocol::signing
