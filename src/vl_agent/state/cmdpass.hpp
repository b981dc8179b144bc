// Password records (command password, unattended password) kept as salted PBKDF2 hashes,
// and the per-session command gate that counts wrong unlock attempts.
// Stores hold only settings and re-read their file on every call: any thread. A Gate
// belongs to one session and is used by the engine task only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vl_protocol/code.hpp"
#include "vl_protocol/fields.hpp"
#include "vl_protocol/result.hpp"

namespace vl_agent::cmdpass {

// Cost of new records; about 0.1 s a derivation, which slows guessing from a stolen file.
inline constexpr std::uint32_t kIterations = 210'000;
// Longest password accepted, in characters.
inline constexpr std::size_t kMaxChars = 256;
inline constexpr std::size_t kHashBytes = 32;
// Wrong unlock attempts a session allows before commands stay locked for its rest.
inline constexpr std::uint32_t kMaxUnlockFailures = 5;

using Hash = std::array<std::uint8_t, kHashBytes>;

// One password record.
struct Stored {
  std::vector<std::uint8_t> salt;
  std::vector<std::uint8_t> hash;
  std::uint32_t iterations = 0;

  bool operator==(const Stored&) const = default;
};

// Compact file form: {"salt":[..],"hash":[..],"iterations":n}, without a line end.
std::string to_json(const Stored& record);
// All three keys required, other keys ignored, a repeated key invalid.
std::optional<Stored> parse_record(std::string_view text);

// PBKDF2-HMAC-SHA-256 of the password's UTF-8 bytes, one 32-byte block. Fails only when
// the library refuses the parameters (an iteration count of 0).
vl_protocol::Result<Hash> derive(std::string_view password, std::span<const std::uint8_t> salt,
                                 std::uint32_t iterations);

class CommandPassword {
 public:
  CommandPassword(std::filesystem::path user_path, std::size_t min_chars,
                  std::uint32_t iterations = kIterations,
                  vl_protocol::code::RandomSource random = vl_protocol::code::os_random);

  // This store with its machine-wide record set to the user file's name inside `dir`, or
  // cleared when no directory is given or the user path has no file name.
  CommandPassword with_machine_default(const std::optional<std::filesystem::path>& dir) const;

  // The record in `path`, or nothing when the file cannot be read or parsed.
  static std::optional<Stored> read(const std::filesystem::path& path);

  // The user's record when the user's file exists (even when it does not parse), else the
  // machine-wide record when one is set.
  std::optional<Stored> load() const;
  bool is_set() const { return load().has_value(); }
  // The record only when it was written with this store's iteration count and holds a
  // full-length hash: what pairing may use.
  std::optional<Stored> stored() const;
  // Constant-time check against the record, derived with the record's own iteration count.
  bool verify(std::string_view candidate) const;

  // Errors are texts for the user: "Current password is wrong", "Use at least {} characters",
  // "Use at most 256 characters", or the operating system's text of a failed write.
  vl_protocol::Result<void> set(std::optional<std::string_view> current, std::string_view new_password) const;
  vl_protocol::Result<void> remove(std::string_view current) const;

  const std::filesystem::path& user_path() const { return user_path_; }
  const std::optional<std::filesystem::path>& machine_path() const { return machine_path_; }
  std::size_t min_chars() const { return min_chars_; }
  std::uint32_t iterations() const { return iterations_; }

 private:
  std::filesystem::path user_path_;
  std::optional<std::filesystem::path> machine_path_;
  std::size_t min_chars_;
  std::uint32_t iterations_;
  // Where new salts come from; tests inject their own.
  vl_protocol::code::RandomSource random_;
};

struct UnlockOutcome {
  enum class Kind : std::uint8_t { Unlocked, Wrong, LockedOut, NotSet };
  Kind kind = Kind::NotSet;
  std::uint32_t attempts_left = 0;  // Wrong only

  static UnlockOutcome unlocked() { return {Kind::Unlocked, 0}; }
  static UnlockOutcome wrong(std::uint32_t left) { return {Kind::Wrong, left}; }
  static UnlockOutcome locked_out() { return {Kind::LockedOut, 0}; }
  static UnlockOutcome not_set() { return {Kind::NotSet, 0}; }
  bool operator==(const UnlockOutcome&) const = default;
};

// The command gate of one session. Never reset within a session; a right password after
// wrong ones unlocks but does not forgive them.
struct Gate {
  std::uint32_t failures = 0;
  bool unlocked = false;

  // How one store's record is checked: by default its own verify.
  using Check = std::function<bool(const CommandPassword& store, std::string_view password)>;

  // What one attempt found, before it is counted.
  struct Attempt {
    bool any_set = false;  // a store holds a record
    bool matched = false;  // the password is one of them
  };

  // Tries `password` against each store that holds a record, in the given order, until one
  // matches: key derivations, on any thread.
  static Attempt check(std::span<const CommandPassword* const> stores, std::string_view password,
                       const Check& check = {});
  // Counts a checked attempt against this gate; once locked out, nothing more is counted.
  UnlockOutcome count(const Attempt& attempt);
  // Both; no check once locked out.
  UnlockOutcome try_unlock(std::span<const CommandPassword* const> stores, std::string_view password,
                           const Check& check = {});
};

}  // namespace vl_agent::cmdpass

namespace vl_protocol::fields {
// Salt and hash are lists of byte values, not base64.
template <>
struct Record<vl_agent::cmdpass::Stored> {
  using M = vl_agent::cmdpass::Stored;
  using ByteList = ListCodec<IntCodec<std::uint8_t>>;
  static constexpr std::string_view name = "Stored";
  static constexpr auto fields =
      std::make_tuple(field<ByteList>("salt", &M::salt), field<ByteList>("hash", &M::hash),
                      req("iterations", &M::iterations));
};
}  // namespace vl_protocol::fields
