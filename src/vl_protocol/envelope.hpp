// The byte layout of one session frame: session id, sequence number, nonce, tag
// and ciphertext. Used by the session cipher and by the engine's frame handling.
// Plain values and pure functions; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "vl_protocol/bytes.hpp"

namespace vl_protocol::envelope {

inline constexpr std::size_t kSessionIdSize = 16;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
// Session id, big-endian sequence number, nonce and tag precede the ciphertext.
inline constexpr std::size_t kHeaderSize = kSessionIdSize + 8 + kNonceSize + kTagSize;

// A session's UUID as its 16 bytes in the order of its text form.
using SessionId = std::array<std::uint8_t, kSessionIdSize>;
using Nonce = std::array<std::uint8_t, kNonceSize>;
using Tag = std::array<std::uint8_t, kTagSize>;

struct Envelope {
  SessionId session_id{};
  std::uint64_t seq = 0;
  Nonce nonce{};
  Tag tag{};
  Bytes ciphertext;

  // Exactly kHeaderSize + ciphertext.size() bytes.
  Bytes to_bytes() const;
  // None for a frame shorter than the header; checks nothing else.
  static std::optional<Envelope> from_bytes(std::span<const std::uint8_t> frame);

  bool operator==(const Envelope&) const = default;
};

}  // namespace vl_protocol::envelope
