/*
 * Converts ElevatedKind values to and from JSON, and computes body hashes and password-derived
 * keys. Reading accepts an object tagged by "kind" or an array with the tag first; both go through
 * read_tag to an index and through make to the value. That index ties the code together: the name
 * table, the two text-carrying constants and the variant's own index must agree. The hash and key
 * functions stand apart from the codec and share no state with it.
 */
#include "vl_protocol/elevated.hpp"

#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "vl_protocol/pbkdf2.hpp"

namespace vl_protocol::elevated {

namespace {

constexpr std::string_view kTagKey = "kind";
// The order is part of the format: write looks names up by variant index, and read_tag also
// accepts the index itself.
constexpr std::string_view kNames[] = {"Ps", "Cmd", "Install", "Uninstall"};
constexpr std::size_t kInstall = 2;
constexpr std::size_t kUninstall = 3;

// The key of the one text a member carries, and its reader's name for length errors.
constexpr std::string_view text_key(std::size_t index) {
  return index == kInstall ? "id" : "key";
}
constexpr std::string_view struct_text(std::size_t index) {
  return index == kInstall ? "struct variant ElevatedKind::Install"
                           : "struct variant ElevatedKind::Uninstall";
}

// The tag is a member name or the member's index.
Result<std::size_t> read_tag(const json::Value& v) {
  if (v.is_string()) {
    for (std::size_t i = 0; i < std::size(kNames); ++i)
      if (kNames[i] == v.text) return i;
    return err(fields::unknown_variant(v.text, kNames));
  }
  if (v.kind == json::Kind::Unsigned) {
    if (v.unsigned_value < std::size(kNames)) return static_cast<std::size_t>(v.unsigned_value);
    return err(fields::invalid_value(v, "variant index 0 <= i < 4"));
  }
  return err(fields::invalid_type(v, "variant identifier"));
}

// Callers pass an index checked by read_tag, so the default case is kUninstall. The first two
// kinds ignore `text`.
ElevatedKind make(std::size_t index, std::string text) {
  switch (index) {
    case 0:
      return ElevatedKind::Ps{};
    case 1:
      return ElevatedKind::Cmd{};
    case kInstall:
      return ElevatedKind::Install{std::move(text)};
    default:
      return ElevatedKind::Uninstall{std::move(text)};
  }
}

// Makes two passes because members come in any order: in {"key":"x","kind":"Uninstall"} the text
// precedes the tag that says which key to look for. Members that the chosen kind does not use are
// ignored, so an Install with both "id" and "key" takes "id".
Result<ElevatedKind> read_object(const json::Value& v) {
  std::optional<std::size_t> tag;
  for (const auto& m : v.members) {
    if (m.key != kTagKey) continue;
    // The scan goes on after a hit so that a repeated tag is refused rather than one of the two
    // winning.
    if (tag) return err(fields::duplicate_field(kTagKey));
    auto t = read_tag(m.value);
    if (!t) return err(std::move(t).error());
    tag = *t;
  }
  if (!tag) return err(fields::missing_field(kTagKey));
  if (*tag != kInstall && *tag != kUninstall) return make(*tag, {});
  const std::string_view key = text_key(*tag);
  std::optional<std::string> text;
  for (const auto& m : v.members) {
    if (m.key != key) continue;
    if (text) return err(fields::duplicate_field(key));
    auto s = fields::StringCodec::read(m.value);
    if (!s) return err(std::move(s).error());
    text = std::move(s).value();
  }
  if (!text) return err(fields::missing_field(key));
  return make(*tag, std::move(*text));
}

// `items` holds at least the first two of the array's `count` elements.
Result<ElevatedKind> read_array(std::span<const json::Value> items, std::size_t count) {
  if (count == 0) return err(fields::missing_field(kTagKey));
  auto tag = read_tag(items[0]);
  if (!tag) return err(std::move(tag).error());
  // Lengths in the errors leave the tag out: ["Ps","x"] is reported as length 1 where 0 was
  // expected.
  const std::size_t rest = count - 1;
  if (*tag != kInstall && *tag != kUninstall) {
    if (rest > 0) return err(fields::invalid_length(rest, fields::elements_in_sequence(0)));
    return make(*tag, {});
  }
  if (rest == 0) return err(fields::invalid_length(0, fields::with_elements(struct_text(*tag), 1)));
  auto text = fields::StringCodec::read(items[1]);
  if (!text) return err(std::move(text).error());
  // Checked after the text is read, so in ["Install",5,"y"] the wrong type is reported, not the
  // surplus element.
  if (rest > 1) return err(fields::invalid_length(rest, fields::elements_in_sequence(1)));
  return make(*tag, std::move(text).value());
}

// derive_key has no way to return an error, and carrying on without a real key is not an option,
// so the process ends.
[[noreturn]] void kdf_failure() {
  std::fprintf(stderr, "vl_protocol::elevated: the PBKDF2 provider failed\n");
  std::abort();
}

}  // namespace

// The visitor has one overload per kind; a kind added to the variant will not compile until it
// gets a label.
std::string label(const ElevatedKind& kind) {
  struct Labeler {
    std::string operator()(const ElevatedKind::Ps&) const { return "PowerShell"; }
    std::string operator()(const ElevatedKind::Cmd&) const { return "cmd"; }
    std::string operator()(const ElevatedKind::Install& k) const { return "install " + k.id; }
    std::string operator()(const ElevatedKind::Uninstall& k) const { return "uninstall " + k.key; }
  };
  return std::visit(Labeler{}, kind.value);
}

Digest body_hash(std::span<const std::uint8_t> body) {
  Digest out{};
  SHA256(body.data(), body.size(), out.data());
  return out;
}

// Hashes the text's bytes as they are, so both overloads give the same digest for the same
// content.
Digest body_hash(std::string_view body) {
  return body_hash(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
}

namespace detail {
// PBKDF2 needs at least one round, so 0 counts as 1; other values pass unchanged.
std::uint64_t kdf_iterations(std::uint32_t iterations) {
  return iterations == 0 ? 1 : iterations;
}
}  // namespace detail

Digest derive_key(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                  std::uint32_t iterations) {
  auto key = pbkdf2::sha256(password, salt, detail::kdf_iterations(iterations));
  if (!key) kdf_failure();
  return *key;
}

Digest derive_key(std::string_view password, std::span<const std::uint8_t> salt, std::uint32_t iterations) {
  return derive_key(std::span(reinterpret_cast<const std::uint8_t*>(password.data()), password.size()), salt,
                    iterations);
}

// Writes the object form, such as {"kind":"Install","id":"x"}. The fixed names need no escaping,
// whereas the texts go through write_string.
void ElevatedKindCodec::write(std::string& out, const ElevatedKind& kind) {
  const std::size_t index = kind.value.index();
  out.append(R"({"kind":")").append(kNames[index]).push_back('"');
  if (const auto* install = std::get_if<ElevatedKind::Install>(&kind.value)) {
    out.append(R"(,"id":)");
    json::write_string(out, install->id);
  } else if (const auto* uninstall = std::get_if<ElevatedKind::Uninstall>(&kind.value)) {
    out.append(R"(,"key":)");
    json::write_string(out, uninstall->key);
  }
  out.push_back('}');
}

Result<ElevatedKind> ElevatedKindCodec::read(const json::Value& v) {
  if (v.is_object()) return read_object(v);
  if (v.is_array()) return read_array(v.items, v.items.size());
  return err(fields::invalid_type(v, "internally tagged enum ElevatedKind"));
}

// Names the members read_object looks at. A caller may drop the others without changing the
// result.
bool ElevatedKindCodec::keeps(std::string_view key) {
  return key == kTagKey || key == text_key(kInstall) || key == text_key(kUninstall);
}

// For a value whose unneeded parts were dropped while parsing: `count` is the array's full length,
// so surplus elements are still reported. Objects need no count and are read as usual.
Result<ElevatedKind> ElevatedKindCodec::read_kept(const json::Value& v, std::size_t count) {
  if (v.is_array()) return read_array(v.items, count);
  return read(v);
}

}  // namespace vl_protocol::elevated
