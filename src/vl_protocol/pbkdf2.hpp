// PBKDF2-HMAC-SHA-256 for one 32-byte block: the one derivation behind the
// password records and the administrator-command keys. Any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "vl_protocol/result.hpp"

namespace vl_protocol::pbkdf2 {

using Key = std::array<std::uint8_t, 32>;

// The count is taken as 64 bits: OpenSSL's older PKCS5_PBKDF2_HMAC narrows it to
// int. A count of 0, or a provider failure, is an error.
Result<Key> sha256(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                   std::uint64_t iterations);

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace vl_protocol::pbkdf2
