// Field tables: every record and message is declared once as a table of
// (key, member, read rule, write rule, codec), and the generic code here
// writes its compact object form and reads its object and array forms.
// Read errors use the texts of the session channel's reader ("missing field
// `n`", "invalid type: floating point `7.0`, expected u64", ...).
// Pure functions; any thread.
//
// Declaring a record:
//   template <> struct fields::Record<Tile> {
//     static constexpr std::string_view name = "Tile";
//     static constexpr auto fields = std::make_tuple(fields::req("x", &Tile::x), ...);
//   };
// A defaulted field takes the member's initial value when absent, so the
// struct's member initialisers are the defaults.
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "vl_protocol/b64.hpp"
#include "vl_protocol/bytes.hpp"
#include "vl_protocol/json.hpp"
#include "vl_protocol/result.hpp"
#include "vl_protocol/time.hpp"
#include "vl_protocol/uuid.hpp"

namespace vl_protocol::fields {

// What happens when a key is absent (or, in the array form, its element missing).
enum class Read : std::uint8_t {
  Required,          // absent fails: "missing field `k`" (array: invalid length)
  Defaulted,         // absent keeps the member's initial value, in both forms
  Optional,          // absent is none, in both forms; null is none
  OptionalInObject,  // absent is none in the object form; the array form needs the element (null allowed)
};

enum class Write : std::uint8_t {
  Always,        // key and value every time (an empty optional as null)
  OmitFalse,     // a bool only when true
  OmitNone,      // an optional only when it has a value
  OmitEmpty,     // a list only when it has an element
  NullWhenNone,  // an optional always, null when it has none
};

// --- error texts -----------------------------------------------------------

std::string invalid_type(const json::Value& found, std::string_view expected);
std::string invalid_value(const json::Value& found, std::string_view expected);
std::string invalid_length(std::size_t found, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
// "one of `A`, `B`, `C`"
std::string one_of(std::span<const std::string_view> names);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names);
// "{prefix} with {n} element(s)", e.g. "struct Tile with 5 elements"
std::string with_elements(std::string_view prefix, std::size_t n);
// "{n} elements in sequence" / "1 element in sequence"
std::string elements_in_sequence(std::size_t n);

// --- codecs ----------------------------------------------------------------
// A codec has `type`, `static void write(std::string&, const type&)` and
// `static Result<type> read(const json::Value&)`.

template <class T>
struct Record;  // specialised per record and message: `name` and `fields`

template <class E>
struct EnumNames;  // specialised per enumeration: `names` in member order

template <class T>
struct IntCodec {
  using type = T;
  static constexpr std::string_view expected() {
    if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
    if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
    if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
  }
  static void write(std::string& out, T v) {
    if constexpr (std::is_signed_v<T>)
      json::write_signed(out, v);
    else
      json::write_unsigned(out, v);
  }
  static Result<T> read(const json::Value& v) {
    if (v.kind == json::Kind::Unsigned) {
      if (v.unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return err(invalid_value(v, expected()));
      return static_cast<T>(v.unsigned_value);
    }
    if (v.kind == json::Kind::Negative) {
      if constexpr (std::is_signed_v<T>) {
        if (v.negative_value >= static_cast<std::int64_t>(std::numeric_limits<T>::min()))
          return static_cast<T>(v.negative_value);
      }
      return err(invalid_value(v, expected()));
    }
    return err(invalid_type(v, expected()));
  }
};

struct BoolCodec {
  using type = bool;
  static void write(std::string& out, bool b) { json::write_bool(out, b); }
  static Result<bool> read(const json::Value& v) {
    if (v.kind != json::Kind::Bool) return err(invalid_type(v, "a boolean"));
    return v.boolean;
  }
};

struct StringCodec {
  using type = std::string;
  static void write(std::string& out, const std::string& s) { json::write_string(out, s); }
  static Result<std::string> read(const json::Value& v) {
    if (!v.is_string()) return err(invalid_type(v, "a string"));
    return v.text;
  }
};

struct BytesCodec {
  using type = Bytes;
  static void write(std::string& out, const Bytes& b) { b64::serialize(out, b); }
  static Result<Bytes> read(const json::Value& v) { return b64::deserialize(v); }
};

struct UuidCodec {
  using type = Uuid;
  static void write(std::string& out, const Uuid& u) {
    out.push_back('"');
    u.append_to(out);
    out.push_back('"');
  }
  static Result<Uuid> read(const json::Value& v) {
    if (!v.is_string()) return err(invalid_type(v, "a UUID string"));
    auto u = Uuid::parse(v.text);
    if (!u) return err(invalid_value(v, "a UUID string"));
    return *u;
  }
};

// A time: written in UTC with "Z"; read by the strict RFC 3339 reader.
struct TimeCodec {
  using type = time::Timestamp;
  static void write(std::string& out, const time::Timestamp& t) {
    out.push_back('"');
    time::append_rfc3339(out, t);
    out.push_back('"');
  }
  static Result<time::Timestamp> read(const json::Value& v) {
    if (!v.is_string()) return err(invalid_type(v, "an RFC 3339 formatted date and time string"));
    return time::parse_rfc3339_strict(v.text);
  }
};

// As TimeCodec, but read leniently (1- or 2-digit fields, any-digit years, U+2212 offsets).
struct LenientTimeCodec {
  using type = time::Timestamp;
  static void write(std::string& out, const time::Timestamp& t) { TimeCodec::write(out, t); }
  static Result<time::Timestamp> read(const json::Value& v) {
    if (!v.is_string()) return err(invalid_type(v, "an RFC 3339 formatted date and time string"));
    return time::parse_rfc3339_lenient(v.text);
  }
};

template <class C>
struct OptionalCodec {
  using type = std::optional<typename C::type>;
  static void write(std::string& out, const type& v) {
    if (v)
      C::write(out, *v);
    else
      json::write_null(out);
  }
  static Result<type> read(const json::Value& v) {
    if (v.is_null()) return type{};
    auto inner = C::read(v);
    if (!inner) return err(std::move(inner).error());
    return type(std::move(inner).value());
  }
};

template <class C>
struct ListCodec {
  using type = std::vector<typename C::type>;
  static void write(std::string& out, const type& items) {
    out.push_back('[');
    bool first = true;
    for (const auto& item : items) {
      if (!first) out.push_back(',');
      first = false;
      C::write(out, item);
    }
    out.push_back(']');
  }
  static Result<type> read(const json::Value& v) {
    if (!v.is_array()) return err(invalid_type(v, "a sequence"));
    type items;
    items.reserve(v.items.size());
    for (const auto& item : v.items) {
      auto r = C::read(item);
      if (!r) return err(std::move(r).error());
      items.push_back(std::move(r).value());
    }
    return items;
  }
};

// A unit enumeration: written as its member name; read from the name as a
// string or as a map with one key whose value is null or {}.
template <class E>
struct EnumCodec {
  using type = E;
  static constexpr auto& names() { return EnumNames<E>::names; }
  static void write(std::string& out, E e) {
    out.push_back('"');
    out.append(names()[static_cast<std::size_t>(e)]);
    out.push_back('"');
  }
  static Result<E> from_name(std::string_view name) {
    for (std::size_t i = 0; i < std::size(names()); ++i)
      if (names()[i] == name) return static_cast<E>(i);
    if constexpr (requires { EnumNames<E>::fallback; }) {
      return EnumNames<E>::fallback;
    } else {
      return err(unknown_variant(name, names()));
    }
  }
  static Result<E> read(const json::Value& v) {
    if (v.is_string()) return from_name(v.text);
    if (v.is_object()) {
      if (v.members.size() != 1) return err(invalid_value(v, "map with a single key"));
      auto e = from_name(v.members[0].key);
      if (!e) return e;
      const json::Value& unit = v.members[0].value;
      if (!unit.is_null() && !(unit.is_object() && unit.members.empty()))
        return err(invalid_type(unit, "unit"));
      return e;
    }
    return err(invalid_type(v, "string or map"));
  }
  // The stand-alone JSON value: a string holding the member name.
  static json::Value to_value(E e) {
    return json::Value::from_string(std::string(names()[static_cast<std::size_t>(e)]));
  }
};

template <class T>
struct RecordCodec;

// The codec a member type gets unless its field names another.
template <class T, class = void>
struct DefaultCodec;

template <>
struct DefaultCodec<bool> {
  using type = BoolCodec;
};
template <std::integral T>
requires(!std::is_same_v<T, bool>) struct DefaultCodec<T> {
  using type = IntCodec<T>;
};
template <>
struct DefaultCodec<std::string> {
  using type = StringCodec;
};
template <>
struct DefaultCodec<Bytes> {
  using type = BytesCodec;
};
template <>
struct DefaultCodec<Uuid> {
  using type = UuidCodec;
};
template <>
struct DefaultCodec<time::Timestamp> {
  using type = TimeCodec;
};
template <class T>
struct DefaultCodec<std::optional<T>> {
  using type = OptionalCodec<typename DefaultCodec<T>::type>;
};
template <class T>
requires(!std::is_same_v<T, std::uint8_t>) struct DefaultCodec<std::vector<T>> {
  using type = ListCodec<typename DefaultCodec<T>::type>;
};
template <class E>
requires std::is_enum_v<E>
struct DefaultCodec<E, std::void_t<decltype(EnumNames<E>::names)>> {
  using type = EnumCodec<E>;
};
template <class T>
struct DefaultCodec<T, std::void_t<decltype(Record<T>::fields)>> {
  using type = RecordCodec<T>;
};

template <class T>
using codec_for = typename DefaultCodec<T>::type;

// --- field declarations ----------------------------------------------------

template <class Owner, class Codec>
struct Field {
  using owner = Owner;
  using codec = Codec;
  std::string_view key;
  typename Codec::type Owner::*member;
  Read read;
  Write write;
  bool secret = false;  // a password or key: wiped from a buffered message once read
};

template <class Codec, class Owner, class T>
constexpr Field<Owner, Codec> field(std::string_view key, T Owner::*member, Read read = Read::Required,
                                    Write write = Write::Always) {
  return {key, member, read, write};
}

// Required, always written.
template <class Owner, class T>
constexpr auto req(std::string_view key, T Owner::*member) {
  return field<codec_for<T>>(key, member, Read::Required, Write::Always);
}

// Defaulted to the member's initial value, written by `write`.
template <class Owner, class T>
constexpr auto def(std::string_view key, T Owner::*member, Write write = Write::Always) {
  return field<codec_for<T>>(key, member, Read::Defaulted, write);
}

// Optional (none when absent or null), written by `write`.
template <class Owner, class T>
constexpr auto opt(std::string_view key, std::optional<T> Owner::*member, Write write = Write::NullWhenNone) {
  return field<codec_for<std::optional<T>>>(key, member, Read::Optional, write);
}

// The same field, marked as carrying a secret (see wipe_secrets).
template <class Owner, class Codec>
constexpr Field<Owner, Codec> secret(Field<Owner, Codec> f) {
  f.secret = true;
  return f;
}

// --- generic reading and writing -------------------------------------------

namespace detail {

template <class F>
bool skip_on_write(const F& f, const typename F::codec::type& value) {
  switch (f.write) {
    case Write::OmitFalse:
      if constexpr (std::is_same_v<typename F::codec::type, bool>) return !value;
      return false;
    case Write::OmitNone:
      if constexpr (requires { value.has_value(); }) return !value.has_value();
      return false;
    case Write::OmitEmpty:
      if constexpr (requires { value.empty(); }) return value.empty();
      return false;
    default:
      return false;
  }
}

template <class T>
constexpr std::size_t field_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>;
}

// Reads `value` into field `I` of `out`.
template <class T, std::size_t I>
Result<void> read_field(T& out, const json::Value& value) {
  constexpr const auto& f = std::get<I>(Record<T>::fields);
  auto r = std::remove_cvref_t<decltype(f)>::codec::read(value);
  if (!r) return err(std::move(r).error());
  out.*(f.member) = std::move(r).value();
  return {};
}

template <class T, std::size_t... I>
Result<void> read_field_at(T& out, std::size_t index, const json::Value& value, std::index_sequence<I...>) {
  Result<void> result;
  (void)((index == I ? (result = read_field<T, I>(out, value), true) : false) || ...);
  return result;
}

template <class T, std::size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> keys_of(std::index_sequence<I...>) {
  return {std::get<I>(Record<T>::fields).key...};
}

template <class T, std::size_t... I>
constexpr std::array<Read, sizeof...(I)> reads_of(std::index_sequence<I...>) {
  return {std::get<I>(Record<T>::fields).read...};
}

}  // namespace detail

// Appends `,"key":value` (or `"key":value` for the first) for every field that
// its write rule keeps. Returns whether anything has been written so far.
template <class T>
bool write_members(std::string& out, const T& value, bool first = true) {
  std::apply(
      [&](const auto&... f) {
        [[maybe_unused]] auto one = [&](const auto& fld) {
          const auto& v = value.*(fld.member);
          if (detail::skip_on_write(fld, v)) return;
          if (!first) out.push_back(',');
          first = false;
          json::write_string(out, fld.key);
          out.push_back(':');
          std::remove_cvref_t<decltype(fld)>::codec::write(out, v);
        };
        (one(f), ...);
      },
      Record<T>::fields);
  return !first;
}

template <class T>
void write_object(std::string& out, const T& value) {
  out.push_back('{');
  write_members(out, value);
  out.push_back('}');
}

template <class T>
std::string to_json(const T& value) {
  std::string out;
  write_object(out, value);
  return out;
}

// The two-space indented object form, for files people may read.
template <class T>
std::string to_pretty_json(const T& value) {
  return json::indent(to_json(value));
}

// Object form: members in text order; unknown keys skipped; a defined key once.
template <class T>
Result<T> read_members(std::span<const json::Member> members) {
  constexpr std::size_t n = detail::field_count<T>();
  constexpr auto indices = std::make_index_sequence<n>{};
  static constexpr auto keys = detail::keys_of<T>(indices);
  static constexpr auto reads = detail::reads_of<T>(indices);
  T out{};
  std::array<bool, n> seen{};
  for (const auto& m : members) {
    std::size_t index = n;
    for (std::size_t i = 0; i < n; ++i) {
      if (keys[i] == m.key) {
        index = i;
        break;
      }
    }
    if (index == n) continue;
    if (seen[index]) return err(duplicate_field(keys[index]));
    seen[index] = true;
    auto r = detail::read_field_at(out, index, m.value, indices);
    if (!r) return err(r.error());
  }
  for (std::size_t i = 0; i < n; ++i)
    if (!seen[i] && reads[i] == Read::Required) return err(missing_field(keys[i]));
  return out;
}

// Array form: the values in field order. `struct_text` names the shape for
// length errors ("struct Tile", "struct variant SessionMsg::Ping").
template <class T>
Result<T> read_elements(std::span<const json::Value> items, std::string_view struct_text) {
  constexpr std::size_t n = detail::field_count<T>();
  constexpr auto indices = std::make_index_sequence<n>{};
  static constexpr auto reads = detail::reads_of<T>(indices);
  T out{};
  const std::size_t present = std::min(items.size(), n);
  for (std::size_t i = 0; i < present; ++i) {
    auto r = detail::read_field_at(out, i, items[i], indices);
    if (!r) return err(r.error());
  }
  for (std::size_t i = present; i < n; ++i) {
    if (reads[i] == Read::Required || reads[i] == Read::OptionalInObject)
      return err(invalid_length(items.size(), with_elements(struct_text, n)));
  }
  if (items.size() > n) return err(invalid_length(items.size(), elements_in_sequence(n)));
  return out;
}

template <class T>
Result<T> read_record(const json::Value& v) {
  const std::string struct_text = "struct " + std::string(Record<T>::name);
  if (v.is_object()) return read_members<T>(v.members);
  if (v.is_array()) return read_elements<T>(v.items, struct_text);
  return err(invalid_type(v, struct_text));
}

template <class T>
struct RecordCodec {
  using type = T;
  static void write(std::string& out, const T& v) { write_object(out, v); }
  static Result<T> read(const json::Value& v) { return read_record<T>(v); }
};

// Parses a whole text as one record.
template <class T>
Result<T> from_json(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return err(v.error().display());
  return read_record<T>(*v);
}

// Parses a whole text as one record in the object form only (what files hold).
template <class T>
Result<T> object_from_json(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return err(v.error().display());
  if (!v->is_object()) return err(invalid_type(*v, "struct " + std::string(Record<T>::name)));
  return read_members<T>(v->members);
}

// --- tagged unions ---------------------------------------------------------
// A message is one object whose "type" member names the variant (first when
// written, anywhere when read), or an array of the tag and the field values.

struct TaggedInput {
  std::size_t tag = 0;
  bool array_form = false;
  std::vector<json::Member> members;  // object form, "type" removed
  std::vector<json::Value> items;     // array form, tag removed
};

// Scans the outermost value: tag, buffered members or elements. Errors carry
// their position. On success the parser stands after the closing bracket.
Result<TaggedInput> scan_tagged(json::Parser& parser, std::span<const std::string_view> tags,
                                std::string_view union_name);
// Fails with "trailing characters at ..." unless only white space is left.
Result<void> check_trailing(json::Parser& parser);
// Reads a tag value; the parser stands after it.
Result<std::size_t, json::ParseError> read_tag(json::Parser& parser, std::span<const std::string_view> tags);
// The tag of a message in the object form, wherever it stands, with the errors
// scan_tagged gives for the object, but keeping none of its other members.
Result<std::size_t> find_tag(std::string_view text, std::span<const std::string_view> tags);

namespace detail {

template <class Variant, std::size_t... I>
constexpr auto union_tags(std::index_sequence<I...>) {
  return std::array<std::string_view, sizeof...(I)>{Record<std::variant_alternative_t<I, Variant>>::name...};
}

template <class Variant, std::size_t I>
Result<Variant> read_alternative(const TaggedInput& in, std::string_view union_name) {
  using T = std::variant_alternative_t<I, Variant>;
  Result<T> r = in.array_form ? read_elements<T>(in.items, "struct variant " + std::string(union_name) +
                                                               "::" + std::string(Record<T>::name))
                              : read_members<T>(in.members);
  if (!r) return err(std::move(r).error());
  return Variant(std::in_place_index<I>, std::move(r).value());
}

void wipe_texts(json::Value& v);

template <class T>
void wipe_record_secrets(TaggedInput& in) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    [[maybe_unused]] auto one = [&](std::size_t index, const auto& f) {
      if (!f.secret) return;
      if (in.array_form) {
        if (index < in.items.size()) wipe_texts(in.items[index]);
        return;
      }
      for (auto& m : in.members)
        if (m.key == f.key) wipe_texts(m.value);
    };
    (one(I, std::get<I>(Record<T>::fields)), ...);
  }
  (std::make_index_sequence<field_count<T>()>{});
}

template <class Variant, std::size_t... I>
void wipe_secrets_at(TaggedInput& in, std::index_sequence<I...>) {
  (void)((in.tag == I ? (wipe_record_secrets<std::variant_alternative_t<I, Variant>>(in), true) : false) ||
         ...);
}

}  // namespace detail

// Overwrites what a buffered message holds under the secret fields of the alternative its
// tag names (texts wiped, strings left empty), so that freeing the tree leaves no copy of
// them behind. Only those fields: wiping every string would tax each message read.
template <class Variant>
void wipe_secrets(TaggedInput& in) {
  detail::wipe_secrets_at<Variant>(in, std::make_index_sequence<std::variant_size_v<Variant>>{});
}

template <class Variant>
inline constexpr auto kUnionTags =
    detail::union_tags<Variant>(std::make_index_sequence<std::variant_size_v<Variant>>{});

template <class Variant>
void write_union(std::string& out, const Variant& value) {
  std::visit(
      [&out](const auto& alt) {
        using T = std::remove_cvref_t<decltype(alt)>;
        out.append("{\"type\":");
        json::write_string(out, Record<T>::name);
        write_members(out, alt, false);
        out.push_back('}');
      },
      value);
}

template <class Variant>
Result<Variant> read_union(std::string_view text, std::string_view union_name) {
  json::Parser parser(text);
  auto scanned = scan_tagged(parser, kUnionTags<Variant>, union_name);
  if (!scanned) return err(std::move(scanned).error());
  using Reader = Result<Variant> (*)(const TaggedInput&, std::string_view);
  static constexpr auto readers = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<Reader, sizeof...(I)>{&detail::read_alternative<Variant, I>...};
  }
  (std::make_index_sequence<std::variant_size_v<Variant>>{});
  auto result = readers[scanned->tag](*scanned, union_name);
  if (!result) return result;
  auto trailing = check_trailing(parser);
  if (!trailing) return err(trailing.error());
  return result;
}

// --- reading straight from the text ----------------------------------------
// The same reading as read_union, without the tree in between: each value is
// read into its member as the text goes by. A reading error is kept and the
// rest of the text is still checked (as trees), since a fault of the text
// anywhere wins over it; container slots are charged to the reader's budget as
// the tree would have grown. Codecs without a direct form read a tree node of
// their value.

namespace direct {

// The element slots of the lists a message keeps may take this many bytes per
// byte of its text (every growth of a list counted whole). A text whose lists
// would take more, as thousands of tiny records would, is first checked
// without keeping them and only read when it holds: a refused text then costs
// no more than its own size over.
inline constexpr std::size_t kListBytesPerTextByte = 4;
inline constexpr std::size_t kListBytesFloor = 1 << 20;

struct Reader {
  json::Parser& p;
  std::optional<std::string> error;  // the first reading error, in text order
  bool keep = true;                  // false: lists are checked one element at a time, not kept
  std::size_t list_bytes_left = std::numeric_limits<std::size_t>::max();
  bool exact = false;  // the text is known to read: each list takes just the slots it needs
  bool over = false;   // the lists ran out of list_bytes_left: read again with keep false
};

// A codec's verdict: its value into `out`, or its error into the reader.
template <class T, class V>
void take(Reader& r, Result<V>&& res, T& out) {
  if (!res)
    r.error = std::move(res).error();
  else
    out = std::move(res).value();
}

// Each returns false on a fault of the text (kept in the parser); a reading
// error goes into r.error. `depth` is the nesting level of the value's parent.
inline bool skip(Reader& r, std::size_t depth) {
  return r.p.skip_value(depth);
}

// Whether a codec reads a container by its kind alone (and whether it is
// empty): then what is inside is checked but not kept.
template <class C>
struct ReadsOutline : std::false_type {};
template <class T>
struct ReadsOutline<IntCodec<T>> : std::true_type {};
template <>
struct ReadsOutline<BoolCodec> : std::true_type {};
template <>
struct ReadsOutline<StringCodec> : std::true_type {};
template <>
struct ReadsOutline<BytesCodec> : std::true_type {};
template <>
struct ReadsOutline<UuidCodec> : std::true_type {};
template <>
struct ReadsOutline<TimeCodec> : std::true_type {};
template <>
struct ReadsOutline<LenientTimeCodec> : std::true_type {};
template <class C>
struct ReadsOutline<OptionalCodec<C>> : ReadsOutline<C> {};

template <class C, bool outline = ReadsOutline<C>::value>
bool through_tree(Reader& r, typename C::type& out, std::size_t depth) {
  if (r.error) return skip(r, depth);
  json::Value v;
  if (!(outline ? r.p.read_outline(v, depth) : r.p.read_value(v, depth))) return false;
  auto res = C::read(v);
  take(r, std::move(res), out);
  return true;
}

template <class C>
struct Direct {
  static bool read(Reader& r, typename C::type& out, std::size_t depth) {
    return through_tree<C>(r, out, depth);
  }
};

template <>
struct Direct<StringCodec> {
  static bool read(Reader& r, std::string& out, std::size_t depth) {
    if (r.error) return skip(r, depth);
    r.p.skip_white_space();
    if (r.p.peek() != '"') return through_tree<StringCodec>(r, out, depth);
    out.clear();
    return r.p.read_string(out);
  }
};

template <>
struct Direct<BytesCodec> {
  static bool read(Reader& r, Bytes& out, std::size_t depth) {
    if (r.error) return skip(r, depth);
    r.p.skip_white_space();
    if (r.p.peek() != '"') return through_tree<BytesCodec>(r, out, depth);
    // Base64 text needs no unescaping: decode it where it stands.
    Result<Bytes> bytes = Bytes{};
    if (auto plain = r.p.plain_string()) {
      bytes = b64::decode(*plain);
    } else {
      std::string text;
      if (!r.p.read_string(text)) return false;
      bytes = b64::decode(text);
    }
    take(r, std::move(bytes), out);
    return true;
  }
};

template <class C>
struct Direct<OptionalCodec<C>> {
  static bool read(Reader& r, std::optional<typename C::type>& out, std::size_t depth) {
    if (r.error) return skip(r, depth);
    r.p.skip_white_space();
    if (r.p.peek() == 'n') return through_tree<OptionalCodec<C>>(r, out, depth);
    out.emplace();
    return Direct<C>::read(r, *out, depth);
  }
};

// After one element of a list (`close` ']') or one member of an object (`close` '}'):
// the closing bracket ends it (true, done), `,` goes on to the next; anything else is a fault.
inline bool next_in(json::Parser& p, char close, bool& done) {
  const bool list = close == ']';
  p.skip_white_space();
  if (p.at_end()) return p.fail_here(list ? "EOF while parsing a list" : "EOF while parsing an object");
  if (p.peek() == close) {
    p.advance();
    done = true;
    return true;
  }
  if (p.peek() != ',') return p.fail_here(list ? "expected `,` or `]`" : "expected `,` or `}`");
  p.advance();
  p.skip_white_space();
  if (p.peek() == close) return p.fail_here("trailing comma");
  return true;
}

// At an opening bracket of a container at level depth + 1.
inline bool open_container(json::Parser& p, std::size_t depth) {
  if (depth + 1 > json::kMaxDepth) return p.fail_here("recursion limit exceeded");
  p.advance();
  p.skip_white_space();
  return true;
}

// The key of a member, at its opening quotation mark: as it stands when it
// needs no unescaping, else decoded into `scratch`.
inline bool read_key(json::Parser& p, std::string& scratch, std::string_view& key) {
  if (auto plain = p.plain_string()) {
    key = *plain;
    return true;
  }
  scratch.clear();
  if (!p.read_string(scratch)) return false;
  key = scratch;
  return true;
}

// A codec that looks at a container only through a few of its members
// (`keeps`: at most two of a key, each in outline) or through an array's first
// two elements and its length.
template <class C>
requires requires(std::string_view key, const json::Value& v) {
  { C::keeps(key) } -> std::same_as<bool>;
  C::read_kept(v, std::size_t{});
}
struct Direct<C> {
  static bool read(Reader& r, typename C::type& out, std::size_t depth) {
    if (r.error) return skip(r, depth);
    json::Parser& p = r.p;
    p.skip_white_space();
    const char open = p.peek();
    if (open != '{' && open != '[') return through_tree<C, true>(r, out, depth);
    if (!open_container(p, depth)) return false;
    const bool object = open == '{';
    const char close = object ? '}' : ']';
    json::Value kept = object ? json::Value::object() : json::Value::array();
    std::string scratch;
    std::size_t count = 0;
    bool done = p.peek() == close;
    if (done) p.advance();
    for (; !done; ++count) {
      if (!object) {
        if (!p.charge_element(count, sizeof(json::Value))) return false;
        if (!(count < 2 ? p.read_outline(kept.items.emplace_back(), depth + 1) : p.skip_value(depth + 1)))
          return false;
      } else {
        p.skip_white_space();
        if (p.at_end()) return p.fail_here("EOF while parsing an object");
        if (p.peek() != '"') return p.fail_here("key must be a string");
        if (!p.charge_element(count, sizeof(json::Member))) return false;
        std::string_view key;
        if (!read_key(p, scratch, key)) return false;
        p.skip_white_space();
        if (p.at_end()) return p.fail_here("EOF while parsing an object");
        if (p.peek() != ':') return p.fail_here("expected `:`");
        p.advance();
        const bool keep = C::keeps(key) && std::count_if(kept.members.begin(), kept.members.end(),
                                                         [&](const auto& m) { return m.key == key; }) < 2;
        if (keep) {
          json::Member& m = kept.members.emplace_back();
          m.key = key;
          if (!p.read_outline(m.value, depth + 1)) return false;
        } else if (!p.skip_value(depth + 1)) {
          return false;
        }
      }
      if (!next_in(p, close, done)) return false;
    }
    auto res = C::read_kept(kept, count);
    take(r, std::move(res), out);
    return true;
  }
};

// The slot the next element of a list is read into: a new last element, or
// (when lists are only checked) one reused element. None when keeping it would
// pass the reader's allowance for lists.
template <class Item>
Item* next_slot(Reader& r, std::vector<Item>& out, std::optional<Item>& scratch) {
  if (!r.keep) return scratch ? &*scratch : &scratch.emplace();
  if (out.size() == out.capacity()) {
    // The vector doubles (from one) when full; the old slots live until the move.
    const std::size_t grown = out.capacity() == 0 ? 1 : 2 * out.capacity();
    if (grown > r.list_bytes_left / sizeof(Item)) {
      r.over = true;
      return nullptr;
    }
    r.list_bytes_left -= grown * sizeof(Item);
    out.reserve(grown);
  }
  return &out.emplace_back();
}

template <class C>
struct Direct<ListCodec<C>> {
  using Item = typename C::type;
  static bool read(Reader& r, std::vector<Item>& out, std::size_t depth) {
    if (r.error) return skip(r, depth);
    r.p.skip_white_space();
    if (r.p.peek() != '[') return through_tree<ListCodec<C>, true>(r, out, depth);
    out.clear();
    if (r.exact && r.keep) out.reserve(r.p.count_elements());
    if (!open_container(r.p, depth)) return false;
    std::optional<Item> scratch;
    bool done = r.p.peek() == ']';
    if (done) r.p.advance();
    for (std::size_t count = 0; !done; ++count) {
      if (!r.p.charge_element(count, sizeof(json::Value))) return false;
      if (r.error) {
        if (!skip(r, depth + 1)) return false;
      } else {
        Item* slot = next_slot(r, out, scratch);
        if (slot == nullptr || !Direct<C>::read(r, *slot, depth + 1)) return false;
      }
      if (!next_in(r.p, ']', done)) return false;
    }
    return true;
  }
};

// A unit enumeration's map form needs only its first key, whether its value
// is null or an empty map, and whether there are more keys.
template <class E>
struct Direct<EnumCodec<E>> {
  static bool read(Reader& r, E& out, std::size_t depth) {
    if (r.error) return skip(r, depth);
    r.p.skip_white_space();
    if (r.p.peek() != '{') return through_tree<EnumCodec<E>, true>(r, out, depth);
    json::Parser& p = r.p;
    if (!open_container(p, depth)) return false;
    std::string first_key;
    std::string scratch;
    json::Value unit;
    std::size_t count = 0;
    bool done = p.peek() == '}';
    if (done) p.advance();
    for (; !done; ++count) {
      p.skip_white_space();
      if (p.at_end()) return p.fail_here("EOF while parsing an object");
      if (p.peek() != '"') return p.fail_here("key must be a string");
      if (!p.charge_element(count, sizeof(json::Member))) return false;
      if (count == 0) {
        if (!p.read_string(first_key)) return false;
      } else if (std::string_view ignored; !read_key(p, scratch, ignored)) {
        return false;
      }
      p.skip_white_space();
      if (p.at_end()) return p.fail_here("EOF while parsing an object");
      if (p.peek() != ':') return p.fail_here("expected `:`");
      p.advance();
      if (!(count == 0 ? p.read_outline(unit, depth + 1) : p.skip_value(depth + 1))) return false;
      if (!next_in(p, '}', done)) return false;
    }
    if (count != 1) {
      r.error = invalid_value(json::Value::object(), "map with a single key");
      return true;
    }
    auto e = EnumCodec<E>::from_name(first_key);
    if (!e)
      r.error = std::move(e).error();
    else if (!unit.is_null() && !(unit.is_object() && unit.members.empty()))
      r.error = invalid_type(unit, "unit");
    else
      out = *e;
    return true;
  }
};

template <class T, std::size_t I>
bool read_field(Reader& r, T& out, std::size_t depth) {
  constexpr const auto& f = std::get<I>(Record<T>::fields);
  using C = typename std::remove_cvref_t<decltype(f)>::codec;
  return Direct<C>::read(r, out.*(f.member), depth);
}

template <class T, std::size_t... I>
bool read_field_at([[maybe_unused]] Reader& r, [[maybe_unused]] T& out, [[maybe_unused]] std::size_t index,
                   [[maybe_unused]] std::size_t depth, std::index_sequence<I...>) {
  bool ok = true;
  (void)((index == I ? (ok = read_field<T, I>(r, out, depth), true) : false) || ...);
  return ok;
}

template <class T>
inline constexpr auto kKeys = detail::keys_of<T>(std::make_index_sequence<detail::field_count<T>()>{});

template <class T>
std::size_t index_of_key(std::string_view key) {
  const auto& keys = kKeys<T>;
  // The first byte rules out most keys before any comparison of the rest.
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (keys[i].size() == key.size() && (key.empty() || keys[i][0] == key[0]) && keys[i] == key) return i;
  return keys.size();
}

// Where a "type" key stands for the object form's reader.
enum class Tag : std::uint8_t {
  None,    // a record inside a message: "type" is a key like any other
  Read,    // a message whose tag came first and has been read: another is a duplicate
  Inside,  // a message whose tag stands among its members, already checked: skipped
};

// The object form's members after its opening bracket (and, for a message
// whose tag came first, after its tag): stops after the closing bracket.
// `charged` says whether the members take slots of the budget (a message's own
// members do not).
template <class T>
bool read_members(Reader& r, T& out, std::size_t depth, bool charged, Tag tag) {
  constexpr std::size_t n = detail::field_count<T>();
  constexpr auto indices = std::make_index_sequence<n>{};
  const auto& keys = kKeys<T>;
  static constexpr auto reads = detail::reads_of<T>(indices);
  std::array<bool, n> seen{};
  std::string scratch;
  json::Parser& p = r.p;
  bool done = false;
  if (tag != Tag::Read) {
    done = p.peek() == '}';
    if (done) p.advance();
  } else if (!next_in(p, '}', done)) {
    return false;
  }
  for (std::size_t count = 0; !done; ++count) {
    p.skip_white_space();
    if (p.at_end()) return p.fail_here("EOF while parsing an object");
    if (p.peek() != '"') return p.fail_here("key must be a string");
    if (charged && !p.charge_element(count, sizeof(json::Member))) return false;
    std::string_view key;
    if (!read_key(p, scratch, key)) return false;
    p.skip_white_space();
    if (p.at_end()) return p.fail_here("EOF while parsing an object");
    if (p.peek() != ':') return p.fail_here("expected `:`");
    p.advance();
    if (tag == Tag::Read && key == "type") return p.fail(p.error_before(duplicate_field("type")));
    const std::size_t index = tag == Tag::Inside && key == "type" ? n : index_of_key<T>(key);
    if (r.error || index == n) {
      if (!skip(r, depth + 1)) return false;
    } else if (seen[index]) {
      r.error = duplicate_field(keys[index]);
      if (!skip(r, depth + 1)) return false;
    } else {
      seen[index] = true;
      if (!read_field_at(r, out, index, depth + 1, indices)) return false;
    }
    if (!next_in(p, '}', done)) return false;
  }
  if (r.error) return true;
  for (std::size_t i = 0; i < n; ++i) {
    if (!seen[i] && reads[i] == Read::Required) {
      r.error = missing_field(keys[i]);
      break;
    }
  }
  return true;
}

// The array form's elements after the opening bracket (and, for a message,
// after its tag): stops after the closing bracket.
template <class T>
bool read_elements(Reader& r, T& out, std::size_t depth, std::string_view union_name) {
  constexpr std::size_t n = detail::field_count<T>();
  constexpr auto indices = std::make_index_sequence<n>{};
  static constexpr auto reads = detail::reads_of<T>(indices);
  json::Parser& p = r.p;
  const bool message = !union_name.empty();
  bool done = false;
  if (!message) {
    done = p.peek() == ']';
    if (done) p.advance();
  }
  std::size_t count = 0;
  while (!done) {
    if (message) {
      // A message's elements follow its tag: each comes after a comma.
      if (!next_in(p, ']', done)) return false;
      if (done) break;
    } else if (!p.charge_element(count, sizeof(json::Value))) {
      return false;
    }
    if (r.error || count >= n) {
      if (!skip(r, depth + 1)) return false;
    } else if (!read_field_at(r, out, count, depth + 1, indices)) {
      return false;
    }
    ++count;
    if (!message && !next_in(p, ']', done)) return false;
  }
  if (r.error) return true;
  for (std::size_t i = std::min(count, n); i < n; ++i) {
    if (reads[i] == Read::Required || reads[i] == Read::OptionalInObject) {
      const std::string shape =
          message ? "struct variant " + std::string(union_name) + "::" + std::string(Record<T>::name)
                  : "struct " + std::string(Record<T>::name);
      r.error = invalid_length(count, with_elements(shape, n));
      return true;
    }
  }
  if (count > n) r.error = invalid_length(count, elements_in_sequence(n));
  return true;
}

template <class T>
struct Direct<RecordCodec<T>> {
  static bool read(Reader& r, T& out, std::size_t depth) {
    if (r.error) return skip(r, depth);
    r.p.skip_white_space();
    const char c = r.p.peek();
    if (c != '{' && c != '[') return through_tree<RecordCodec<T>>(r, out, depth);
    if (!open_container(r.p, depth)) return false;
    out = T{};
    return c == '{' ? read_members(r, out, depth, true, Tag::None) : read_elements(r, out, depth, {});
  }
};

// How one reading of a message goes: whether its lists are kept, how many
// bytes they may take, and (out) whether they ran out of them.
struct Pass {
  bool keep = true;
  std::size_t list_bytes = std::numeric_limits<std::size_t>::max();
  bool exact = false;
  bool over = false;
};

template <class Variant, std::size_t I>
Result<Variant> read_message(json::Parser& p, bool array_form, Tag tag, std::string_view union_name,
                             Pass& pass) {
  using T = std::variant_alternative_t<I, Variant>;
  Result<Variant> result = Variant(std::in_place_index<I>);
  T& out = std::get<I>(*result);
  Reader r{p, std::nullopt, pass.keep, pass.list_bytes, pass.exact};
  // The message itself is level 1: its values' parent.
  const bool ok = array_form ? read_elements(r, out, 0, union_name) : read_members(r, out, 0, false, tag);
  if (r.over) {
    pass.over = true;
    return err(std::string());
  }
  if (!ok) return err(p.take_error().display());
  if (r.error) return err(std::move(*r.error));
  auto trailing = check_trailing(p);
  if (!trailing) return err(trailing.error());
  return result;
}

template <class Variant>
Result<Variant> read_pass(std::string_view text, std::string_view union_name, Pass& pass) {
  json::Parser p(text);
  p.skip_white_space();
  const char open = p.peek();
  if (open != '{' && open != '[') return read_union<Variant>(text, union_name);
  p.advance();
  p.skip_white_space();
  Tag tag = Tag::Read;
  std::size_t index = 0;
  if (open == '{') {
    if (p.peek() == '}' || p.at_end() || p.peek() != '"') return read_union<Variant>(text, union_name);
    std::string scratch;
    std::string_view key;
    if (!read_key(p, scratch, key)) return read_union<Variant>(text, union_name);
    p.skip_white_space();
    if (p.peek() != ':') return read_union<Variant>(text, union_name);
    if (key != "type") {
      // The tag further on: find it first, checking what goes before it as the
      // tree reader would without keeping it, then read the members from the start.
      auto found = find_tag(text, kUnionTags<Variant>);
      if (!found) return err(std::move(found).error());
      index = *found;
      tag = Tag::Inside;
      p = json::Parser(text);
      p.skip_white_space();
      p.advance();
      p.skip_white_space();
    }
  } else if (p.peek() == ']') {
    return read_union<Variant>(text, union_name);
  }
  if (tag == Tag::Read) {
    if (open == '{') p.advance();  // the colon after "type"
    auto read = read_tag(p, kUnionTags<Variant>);
    if (!read) return err(read.error().display());
    index = *read;
  }
  using ReadOne = Result<Variant> (*)(json::Parser&, bool, Tag, std::string_view, Pass&);
  static constexpr auto readers = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<ReadOne, sizeof...(I)>{&read_message<Variant, I>...};
  }
  (std::make_index_sequence<std::variant_size_v<Variant>>{});
  return readers[index](p, open == '[', tag, union_name, pass);
}

}  // namespace direct

// read_union without the tree: the same message or the same error text. What
// the message does not keep (unknown members, values after a reading error,
// the members before a late tag) is checked and passed over, never stored.
template <class Variant>
Result<Variant> read_union_direct(std::string_view text, std::string_view union_name) {
  direct::Pass first{true, direct::kListBytesFloor + text.size() * direct::kListBytesPerTextByte};
  auto message = direct::read_pass<Variant>(text, union_name, first);
  if (!first.over) return message;
  // Lists far larger than their text: the verdict first, the message only when it holds.
  direct::Pass check{false};
  auto checked = direct::read_pass<Variant>(text, union_name, check);
  if (!checked) return checked;
  direct::Pass whole{true, std::numeric_limits<std::size_t>::max(), true};
  return direct::read_pass<Variant>(text, union_name, whole);
}

}  // namespace vl_protocol::fields
