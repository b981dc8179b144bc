/*
 * Draws random bytes from a caller-chosen source, by default the kernel, and turns them into
 * pairing codes and salts; a source that fails ends the call with an error, never with partly
 * filled values.
 */
#include "vl_protocol/code.hpp"

#include <fmt/format.h>
#include <sys/random.h>

#include <cerrno>

namespace vl_protocol::code {

namespace {

constexpr std::uint64_t kCodeRange = 100'000;
// Largest low half of x * kCodeRange that keeps the code uniform: every code
// then has exactly 2^15 accepted values of x (100,000 * 2^15 - 1).
constexpr std::uint64_t kAcceptLimit = kCodeRange * (std::uint64_t{1} << 15) - 1;
constexpr const char* kRandomUnavailable = "operating system random source unavailable";

}  // namespace

bool os_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t got = getrandom(out.data() + done, out.size() - done, 0);
    if (got < 0) {
      // A signal came before any byte was delivered; done is unchanged, so the same request is
      // repeated.
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

Result<std::string> generate_code(const RandomSource& random) {
  for (;;) {
    std::array<std::uint8_t, 4> bytes{};
    if (!random(bytes)) return err(kRandomUnavailable);
    const std::uint64_t x = (std::uint64_t{bytes[0]} << 24) | (std::uint64_t{bytes[1]} << 16) |
                            (std::uint64_t{bytes[2]} << 8) | bytes[3];
    const std::uint64_t m = x * kCodeRange;
    // x = 42,949 leaves a low half of 4,294,900,000, above the limit, so new bytes are drawn; x =
    // 42,950 leaves 32,704 and gives 00001.
    if ((m & 0xFFFF'FFFF) > kAcceptLimit) continue;
    return fmt::format("{:05}", m >> 32);
  }
}

Result<Salt> generate_salt(const RandomSource& random) {
  Salt salt{};
  if (!random(salt)) return err(kRandomUnavailable);
  return salt;
}

}  // namespace vl_protocol::code
