// The random values of pairing and password records: the five-digit one-time
// code, password salts, and the operating system's random source they draw from.
// Pure apart from the random source; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "vl_protocol/result.hpp"

namespace vl_protocol::code {

inline constexpr std::size_t kCodeDigits = 5;
inline constexpr std::size_t kSaltSize = 16;
using Salt = std::array<std::uint8_t, kSaltSize>;

// Fills the whole span with random bytes, or returns false; tests inject their own.
using RandomSource = std::function<bool(std::span<std::uint8_t>)>;

// The kernel's random source (getrandom); false only when it is unavailable.
bool os_random(std::span<std::uint8_t> out);

// Five decimal digits, every value 00000..99999 equally likely.
Result<std::string> generate_code(const RandomSource& random = os_random);

Result<Salt> generate_salt(const RandomSource& random = os_random);

}  // namespace vl_protocol::code
