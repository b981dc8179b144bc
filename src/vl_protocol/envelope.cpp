/*
 * Turns an Envelope into the flat bytes of a frame and back, both directions sharing one fixed
 * header layout, so a change to one must be matched in the other.
 */
#include "vl_protocol/envelope.hpp"

#include <algorithm>

namespace vl_protocol::envelope {

namespace {

// With the header's sizes, the sequence number starts at byte 16, the nonce at 24, the tag at 36
// and the ciphertext at 52.
constexpr std::size_t kSeqOffset = kSessionIdSize;
constexpr std::size_t kNonceOffset = kSeqOffset + 8;
constexpr std::size_t kTagOffset = kNonceOffset + kNonceSize;

}  // namespace

Bytes Envelope::to_bytes() const {
  // Reserved and appended: every byte is written once, none zero-filled first.
  Bytes out;
  out.reserve(kHeaderSize + ciphertext.size());
  out.insert(out.end(), session_id.begin(), session_id.end());
  // Highest byte first: 258 becomes six zero bytes, then 1 and 2.
  for (std::size_t i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(seq >> (56 - 8 * i)));
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), tag.begin(), tag.end());
  out.insert(out.end(), ciphertext.begin(), ciphertext.end());
  return out;
}

std::optional<Envelope> Envelope::from_bytes(std::span<const std::uint8_t> frame) {
  // Every fixed-offset read below relies on this check; exactly 52 bytes pass and give an empty
  // ciphertext.
  if (frame.size() < kHeaderSize) return std::nullopt;
  Envelope env;
  std::copy_n(frame.begin(), kSessionIdSize, env.session_id.begin());
  for (std::size_t i = 0; i < 8; ++i) env.seq = (env.seq << 8) | frame[kSeqOffset + i];
  std::copy_n(frame.begin() + kNonceOffset, kNonceSize, env.nonce.begin());
  std::copy_n(frame.begin() + kTagOffset, kTagSize, env.tag.begin());
  env.ciphertext.assign(frame.begin() + kHeaderSize, frame.end());
  return env;
}

}  // namespace vl_protocol::envelope
