// Administrator commands: their kind (with its JSON form inside RunElevated and
// its display label), the digest of a command body and the password-based key
// for the privileged service's verifier. Pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "vl_protocol/fields.hpp"
#include "vl_protocol/json.hpp"
#include "vl_protocol/result.hpp"

namespace vl_protocol::elevated {

// JSON form: an object tagged by its own key "kind", e.g. {"kind":"Install","id":"pkg"}.
struct ElevatedKind {
  struct Ps {
    bool operator==(const Ps&) const = default;
  };
  struct Cmd {
    bool operator==(const Cmd&) const = default;
  };
  struct Install {
    std::string id;  // package id
    bool operator==(const Install&) const = default;
  };
  struct Uninstall {
    std::string key;  // uninstall key
    bool operator==(const Uninstall&) const = default;
  };
  using Variant = std::variant<Ps, Cmd, Install, Uninstall>;

  Variant value;

  ElevatedKind() = default;
  ElevatedKind(Ps v) : value(v) {}
  ElevatedKind(Cmd v) : value(v) {}
  ElevatedKind(Install v) : value(std::move(v)) {}
  ElevatedKind(Uninstall v) : value(std::move(v)) {}

  bool operator==(const ElevatedKind&) const = default;
};

// "PowerShell", "cmd", "install {id}" or "uninstall {key}", the text as received.
std::string label(const ElevatedKind& kind);

using Digest = std::array<std::uint8_t, 32>;

// SHA-256 of a command body.
Digest body_hash(std::span<const std::uint8_t> body);
Digest body_hash(std::string_view body);

// PBKDF2-HMAC-SHA-256, one 32-byte block. An iteration count of 0 acts as 1.
Digest derive_key(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                  std::uint32_t iterations);
Digest derive_key(std::string_view password, std::span<const std::uint8_t> salt, std::uint32_t iterations);

namespace detail {
// The count handed to the KDF, as 64 bits: never narrowed to int, so counts above INT_MAX stay whole.
std::uint64_t kdf_iterations(std::uint32_t iterations);
}  // namespace detail

// Field codec for RunElevated's "kind": writes the tagged object; reads it from
// an object (tag anywhere) or from the array form [tag, text?].
struct ElevatedKindCodec {
  using type = ElevatedKind;
  static void write(std::string& out, const ElevatedKind& kind);
  static Result<ElevatedKind> read(const json::Value& v);
  // For the reader that keeps only what a codec looks at: whether a member of
  // the object form counts, and the reading of `v` holding just those (two of a
  // key at most, in outline) or an array's first two elements of `count`.
  static bool keeps(std::string_view key);
  static Result<ElevatedKind> read_kept(const json::Value& v, std::size_t count);
};

}  // namespace vl_protocol::elevated

namespace vl_protocol::fields {
template <>
struct DefaultCodec<elevated::ElevatedKind> {
  using type = elevated::ElevatedKindCodec;
};
}  // namespace vl_protocol::fields
