// The one strict JSON reader and compact writer of the project, used by every
// message, store and channel. The tree keeps members in text order, duplicates
// included, and each number's kind. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vl_protocol/result.hpp"

namespace vl_protocol::json {

// Arrays and objects may nest this deep, the outermost counting as level 1.
inline constexpr std::size_t kMaxDepth = 127;

// A tree node costs about a hundred bytes, so a text of tiny nested arrays
// would cost far more than its size. The tree may hold this many bytes of
// array and object slots (capacity included) per byte of text: a long file
// listing with short names needs about 15, dense empty containers would need
// over 30 and are refused.
inline constexpr std::size_t kTreeBytesPerTextByte = 24;
// Small texts may always cost this much, however dense.
inline constexpr std::size_t kTreeBytesFloor = 1 << 20;

enum class Kind : std::uint8_t { Null, Bool, Unsigned, Negative, Float, String, Array, Object };

struct Member;

struct Value {
  Kind kind = Kind::Null;
  bool boolean = false;
  // One number at a time keeps the node small; `kind` says which member holds it.
  union {
    std::uint64_t unsigned_value = 0;  // Kind::Unsigned
    std::int64_t negative_value;       // Kind::Negative: always below zero
    double float_value;                // Kind::Float: fraction, exponent, "-0" or too large for 64 bits
  };
  std::string text;             // Kind::String: decoded text; Kind::Float: the number as written
  std::vector<Value> items;     // Kind::Array
  std::vector<Member> members;  // Kind::Object, in text order, duplicates kept

  // Defined out of line: they need the complete Member type.
  static Value null();
  static Value from_bool(bool b);
  static Value from_unsigned(std::uint64_t u);
  static Value from_signed(std::int64_t i);
  static Value from_string(std::string s);
  static Value array();
  static Value array(std::vector<Value> items);
  static Value object();
  static Value object(std::vector<Member> members);

  bool is_null() const { return kind == Kind::Null; }
  bool is_string() const { return kind == Kind::String; }
  bool is_object() const { return kind == Kind::Object; }
  bool is_array() const { return kind == Kind::Array; }
  bool is_integer() const { return kind == Kind::Unsigned || kind == Kind::Negative; }

  // First member with this exact key, or null when there is none.
  const Value* find(std::string_view key) const;
  // Appends a member (objects only); keeps any earlier member of the same key.
  Value& add(std::string key, Value value);

  bool operator==(const Value& other) const;
};

struct Member {
  std::string key;
  Value value;
  bool operator==(const Member& other) const = default;
};

struct ParseError {
  std::string message;
  std::size_t line = 0;    // from 1
  std::size_t column = 0;  // from 1, in bytes within the line
  // "{message} at line {line} column {column}"
  std::string display() const;
};

// Low-level scanner: lets a message reader walk the outermost object or array
// itself (to see a tag as soon as it arrives) and parse the inner values whole.
class Parser {
 public:
  explicit Parser(std::string_view text)
      : text_(text), budget_(kTreeBytesFloor + text.size() * kTreeBytesPerTextByte) {}

  void skip_white_space() {
    // Compact texts have none: the first test is the one that matters.
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }
  bool at_end() const { return pos_ >= text_.size(); }
  // The next byte, or '\0' at the end.
  char peek() const { return at_end() ? '\0' : text_[pos_]; }
  void advance() { ++pos_; }
  std::size_t position() const { return pos_; }

  // Parses one whole value; `depth` is the nesting level of the value's parent.
  Result<Value, ParseError> parse_value(std::size_t depth);
  // Parses a string starting at its opening quotation mark.
  Result<std::string, ParseError> parse_string();

  // An error positioned at the current byte (or at the last byte when at the end).
  ParseError error_here(std::string message) const;
  // An error positioned at the last byte consumed (for faults of a whole value).
  ParseError error_before(std::string message) const {
    return error_at(pos_ == 0 ? 0 : pos_ - 1, std::move(message));
  }
  // An error positioned at byte `pos`.
  ParseError error_at(std::size_t pos, std::string message) const;

  // For readers that fill records straight from the text (fields.hpp). Each
  // returns false on a fault of the text and keeps it for take_error().
  // parse_value without a Result around the node.
  bool read_value(Value& out, std::size_t depth) { return parse_into(&out, depth, Keep::All); }
  // Checks one value as read_value would, with the same errors and the same
  // charges to the budget, and keeps nothing of it: what a reader has no use
  // for costs no memory, however it nests.
  bool skip_value(std::size_t depth) { return parse_into(nullptr, depth, Keep::Nothing); }
  // read_value for a scalar; a container is checked as by skip_value and
  // stands in `out` as its kind alone, with one null element or member when it
  // had any: enough for an error text or a test for emptiness.
  bool read_outline(Value& out, std::size_t depth) { return parse_into(&out, depth, Keep::Outline); }
  // parse_string into `out` (appended).
  bool read_string(std::string& out) { return parse_string_into(&out); }
  // At an opening quotation mark: a string of printable ASCII without escapes
  // is returned as it stands in the text and stepped over; any other string
  // is left for read_string (none returned, nothing consumed).
  std::optional<std::string_view> plain_string();
  // Charges element number `count` (from 0) of a container of `slot_size`
  // slots against the budget, as the tree would grow to hold it.
  bool charge_element(std::size_t count, std::size_t slot_size);
  // At the opening bracket of a list already known to be well formed: how
  // many elements it has (nothing is checked or consumed).
  std::size_t count_elements() const;
  bool fail(ParseError e);
  bool fail_here(std::string message) { return fail(error_here(std::move(message))); }
  ParseError take_error() { return std::move(error_); }

 private:
  // Each fills its target in place and, on failure, leaves the error in error_:
  // building a tree this way costs no moves of whole values.
  // What parse_into keeps: the whole tree, nothing (`out` is null), or a
  // scalar whole and a container as its outline.
  enum class Keep : std::uint8_t { All, Nothing, Outline };
  bool parse_into(Value* out, std::size_t depth, Keep keep);
  // `out` null checks the string without keeping it.
  bool parse_string_into(std::string* out);
  bool parse_number_into(Value* out);
  bool parse_literal(std::string_view word);
  bool parse_hex4(char32_t& out);

  std::string_view text_;
  std::size_t budget_;  // bytes of container slots the tree may still take
  std::size_t pos_ = 0;
  ParseError error_;
};

// Strict RFC 8259 reading of one whole text: no byte-order mark, at most
// kMaxDepth levels, only white space after the value, and a tree within the
// text's budget ("input too large for its size").
Result<Value, ParseError> parse(std::string_view text);

// --- writing -------------------------------------------------------------

// Appends `text` as a JSON string: escapes `"` `\` \b \t \n \f \r and other
// controls as \u00xx; everything else raw UTF-8, with U+FFFD for invalid bytes.
void write_string(std::string& out, std::string_view text);
void write_unsigned(std::string& out, std::uint64_t u);
void write_signed(std::string& out, std::int64_t i);
inline void write_bool(std::string& out, bool b) {
  out.append(b ? "true" : "false");
}
inline void write_null(std::string& out) {
  out.append("null");
}

// Appends the compact form of `v`.
void write(std::string& out, const Value& v);
std::string to_string(const Value& v);

// Two-space indented form ("key": value, one member or element a line, empty
// containers as {} and []), without a final line break.
std::string to_pretty_string(const Value& v);

// The two-space indented form of a compact text (as write makes it), laid out
// like to_pretty_string without building a tree: records write compact and
// indent it in one pass.
std::string indent(std::string_view compact);

// Copy of `v` with the members of every object sorted by key (stable for duplicates).
Value sorted(Value v);

// How reading errors name a value: "boolean `true`", "integer `-1`",
// "floating point `7.0`", "string \"x\"", "null", "sequence", "map".
std::string describe(const Value& v);

}  // namespace vl_protocol::json
