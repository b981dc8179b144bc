/*
 * Reads JSON text into a tree of values and writes such trees as compact, indented or sorted text.
 * The parser moves one position, pos_, through the text by recursive descent; the first failure is
 * stored in error_ and travels up as false. The same code can check a text without storing it,
 * because a null output pointer still runs the syntax and budget checks. Floating-point numbers
 * keep their source spelling, which writing and comparison use instead of the double.
 */
#include "vl_protocol/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "vl_protocol/utf8.hpp"

namespace vl_protocol::json {

// --- Value ---------------------------------------------------------------

Value Value::null() {
  return {};
}

Value Value::array() {
  return array({});
}

Value Value::object() {
  return object({});
}

Value Value::from_bool(bool b) {
  Value v;
  v.kind = Kind::Bool;
  v.boolean = b;
  return v;
}

Value Value::from_unsigned(std::uint64_t u) {
  Value v;
  v.kind = Kind::Unsigned;
  v.unsigned_value = u;
  return v;
}

// Non-negative input becomes Unsigned, as it does in the parser, so from_signed(5) equals
// from_unsigned(5) although equality compares kinds first.
Value Value::from_signed(std::int64_t i) {
  if (i >= 0) return from_unsigned(static_cast<std::uint64_t>(i));
  Value v;
  v.kind = Kind::Negative;
  v.negative_value = i;
  return v;
}

Value Value::from_string(std::string s) {
  Value v;
  v.kind = Kind::String;
  v.text = std::move(s);
  return v;
}

Value Value::array(std::vector<Value> items) {
  Value v;
  v.kind = Kind::Array;
  v.items = std::move(items);
  return v;
}

Value Value::object(std::vector<Member> members) {
  Value v;
  v.kind = Kind::Object;
  v.members = std::move(members);
  return v;
}

// A linear search that returns the first of duplicate keys, or null when there is none. The
// pointer refers into members, so growing that vector can invalidate it.
const Value* Value::find(std::string_view key) const {
  for (const auto& m : members)
    if (m.key == key) return &m.value;
  return nullptr;
}

// Appends without looking for the key: a duplicate does not replace the earlier member, and find
// still returns the earlier one. The returned reference holds only until members reallocates.
Value& Value::add(std::string key, Value value) {
  members.push_back(Member{std::move(key), std::move(value)});
  return members.back().value;
}

// Equality is structural, not numeric: the integer 1 and the float 1.0 differ in kind and so are
// unequal. Objects compare member by member in stored order; run both through sorted first when
// key order should not matter.
bool Value::operator==(const Value& o) const {
  if (kind != o.kind) return false;
  switch (kind) {
    case Kind::Null:
      return true;
    case Kind::Bool:
      return boolean == o.boolean;
    case Kind::Unsigned:
      return unsigned_value == o.unsigned_value;
    case Kind::Negative:
      return negative_value == o.negative_value;
    // The spelling decides, so 1.0 and 1.00 are unequal although both read as the same double.
    case Kind::Float:
      return text == o.text;
    case Kind::String:
      return text == o.text;
    case Kind::Array:
      return items == o.items;
    case Kind::Object:
      return members == o.members;
  }
  return false;
}

// --- Parser --------------------------------------------------------------

namespace {

// Whether a JSON number that a double cannot hold is too large (rather than too
// small): its first significant digit stands at a non-negative decimal power.
bool beyond_double(std::string_view number) {
  if (!number.empty() && number.front() == '-') number.remove_prefix(1);
  const std::size_t e = number.find_first_of("eE");
  const std::string_view mantissa = number.substr(0, e);
  long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view exp_text = number.substr(e + 1);
    // from_chars accepts a leading minus but not a plus.
    if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
    if (std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent).ec != std::errc{})
      return exp_text.front() != '-';  // an exponent beyond long decides alone
  }
  // Without a decimal point, the point is taken to stand after the last digit.
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  const std::size_t significant = mantissa.find_first_of("123456789");
  // A mantissa of zeros is zero whatever its exponent, so it is not too large.
  if (significant == std::string_view::npos) return false;
  // The decimal power of the first non-zero digit. In "123.4" the point is at 3 and the digit at
  // 0, giving 2; in "0.05" they are at 1 and 3, giving -2. With an exponent of 400 the latter
  // stands at 398 and counts as too large.
  const long power = significant < point ? static_cast<long>(point - significant) - 1
                                         : -static_cast<long>(significant - point);
  return power + exponent >= 0;
}

// Index of the first byte from `from` on that a string reader must look at:
// '"', '\\', a control or a non-ASCII byte; the text's size when there is none.
std::size_t find_string_stop(std::string_view text, std::size_t from) {
  const char* p = text.data();
  const std::size_t n = text.size();
#if defined(__SSE2__)
  // Sixteen bytes a step; as signed bytes, controls and non-ASCII bytes are both below 0x20.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  // Only whole blocks are loaded, so the load stays within the text; the byte loop below takes the
  // remaining tail.
  while (from + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + from));
    const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                      _mm_cmplt_epi8(v, space));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(stop));
    // Bit 0 of the mask belongs to the first byte of the block, so the lowest set bit is the
    // earliest stop.
    if (mask != 0) return from + static_cast<std::size_t>(__builtin_ctz(mask));
    from += 16;
  }
#endif
  for (; from < n; ++from) {
    // The unsigned cast matters: with a signed char, bytes from 0x80 up would be negative and the
    // last test could not match.
    const auto c = static_cast<unsigned char>(p[from]);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return from;
  }
  return n;
}

}  // namespace

std::string ParseError::display() const {
  std::string out = message;
  out.append(" at line ").append(std::to_string(line)).append(" column ").append(std::to_string(column));
  return out;
}

ParseError Parser::error_at(std::size_t pos, std::string message) const {
  pos = std::min(pos, text_.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < pos; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  // At the end of the text the column points at the last byte read.
  const std::size_t column = pos >= text_.size() ? pos - line_start : pos - line_start + 1;
  return ParseError{std::move(message), line, column};
}

ParseError Parser::error_here(std::string message) const {
  return error_at(pos_, std::move(message));
}

// Returns false in each case, so a caller can record the error and leave in one statement.
bool Parser::fail(ParseError e) {
  error_ = std::move(e);
  return false;
}

// Called with the number of elements already read, before the next one is stored, so an oversized
// text is refused before its slots are allocated. Counts 0, 1, 2 and 4 charge 1, 1, 2 and 4 slots
// and count 3 is free, so five elements cost 8 slots. All containers draw on the same budget_,
// also when their values are not kept.
bool Parser::charge_element(std::size_t count, std::size_t slot_size) {
  // A container doubles its slots when full (1, 2, 4, ...): only those steps cost.
  std::size_t added = 0;
  if (count == 0)
    added = 1;
  else if ((count & (count - 1)) == 0)
    added = count;
  else
    return true;
  const std::size_t cost = added * slot_size;
  // Comparing before subtracting keeps the unsigned budget_ from wrapping around.
  if (cost > budget_) return fail(error_here("too many values for the size of the text"));
  budget_ -= cost;
  return true;
}

// Looks ahead without moving pos_, which must stand on the opening bracket of an array. The
// elements are one more than the commas at level 1: [1,[2,3],"a,b"] has two such commas and gives
// 3. The syntax is not checked, so for malformed text the result is only an estimate.
std::size_t Parser::count_elements() const {
  std::size_t level = 0;
  std::size_t commas = 0;
  bool any = false;
  for (std::size_t i = pos_; i < text_.size(); ++i) {
    const char c = text_[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    // Tells an empty array from one with a single element, as neither has a comma.
    if (level == 1 && c != ']') any = true;
    if (c == '"') {
      // Strings are skipped whole so that brackets and commas inside them do not count; a
      // backslash also skips the byte after it, so an escaped quotation mark does not end the
      // string.
      for (++i; i < text_.size() && text_[i] != '"'; ++i)
        if (text_[i] == '\\') ++i;
    } else if (c == '[' || c == '{') {
      ++level;
    } else if (c == ']' || c == '}') {
      if (--level == 0) break;
    } else if (c == ',' && level == 1) {
      ++commas;
    }
  }
  return any ? commas + 1 : 0;
}

// The quick path for a string that needs no decoding: the result is a view into the text, valid
// only as long as the text is. An escape, a non-ASCII or control byte or a missing end gives
// nullopt, which is no error: error_ and pos_ stay as they were, and the string can still be read
// by parse_string.
std::optional<std::string_view> Parser::plain_string() {
  const std::size_t stop = find_string_stop(text_, pos_ + 1);
  if (stop >= text_.size() || text_[stop] != '"') return std::nullopt;
  const std::string_view s = text_.substr(pos_ + 1, stop - pos_ - 1);
  pos_ = stop + 1;
  return s;
}

// Compares byte by byte so that an error names the first wrong byte: "nulx" fails at column 4.
// What follows the word is left to the caller, so in "nullx" the x is reported by the next check.
bool Parser::parse_literal(std::string_view word) {
  for (char expected : word) {
    if (at_end()) return fail(error_here("EOF while parsing a value"));
    if (text_[pos_] != expected) return fail(error_here("expected ident"));
    ++pos_;
  }
  return true;
}

// First walks over the number to check its grammar, then chooses the kind: Unsigned, Negative or
// Float. With a null out the same checks run, range included, and nothing is stored.
bool Parser::parse_number_into(Value* out) {
  const std::size_t start = pos_;
  const bool negative = peek() == '-';
  if (negative) ++pos_;
  auto is_digit = [this] { return !at_end() && text_[pos_] >= '0' && text_[pos_] <= '9'; };
  auto bad_number = [this] {
    return fail(error_here(at_end() ? "EOF while parsing a value" : "invalid number"));
  };
  if (!is_digit()) return bad_number();
  bool integral = true;
  bool overflow = false;
  std::uint64_t magnitude = 0;
  if (text_[pos_] == '0') {
    ++pos_;
    // JSON allows no leading zeros: "0" and "0.5" pass, "01" does not.
    if (is_digit()) return fail(error_here("invalid number"));
  } else {
    while (is_digit()) {
      const auto digit = static_cast<std::uint64_t>(text_[pos_] - '0');
      // Tests whether magnitude * 10 + digit would exceed UINT64_MAX without computing it. After
      // 1844674407370955161 a digit 5 still fits, while a 6 sets overflow. The flag stays set and
      // scanning goes on, because the number can still be held as a double.
      if (magnitude > (UINT64_MAX - digit) / 10) overflow = true;
      if (!overflow) magnitude = magnitude * 10 + digit;
      ++pos_;
    }
  }
  if (peek() == '.') {
    integral = false;
    ++pos_;
    if (!is_digit()) return bad_number();
    while (is_digit()) ++pos_;
  }
  if (peek() == 'e' || peek() == 'E') {
    integral = false;
    ++pos_;
    if (peek() == '+' || peek() == '-') ++pos_;
    if (!is_digit()) return bad_number();
    while (is_digit()) ++pos_;
  }
  // 2^63, the magnitude of INT64_MIN, is one more than the largest positive int64_t.
  constexpr std::uint64_t kNegativeLimit = static_cast<std::uint64_t>(INT64_MAX) + 1;
  if (integral && !overflow) {
    if (!negative) {
      if (out) {
        out->kind = Kind::Unsigned;
        out->unsigned_value = magnitude;
      }
      return true;
    }
    // Zero is left out so that "-0" goes on to the floating-point path, where its sign survives.
    if (magnitude != 0 && magnitude <= kNegativeLimit) {
      if (out) {
        out->kind = Kind::Negative;
        // INT64_MIN is chosen directly, since 2^63 has no positive int64_t that could be negated.
        out->negative_value = magnitude == kNegativeLimit ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
      }
      return true;
    }
  }
  // Fractions, exponents, "-0" and integers beyond 64 bits are floating point.
  double value = 0;
  // from_chars ignores the C locale (which the window may set). A number too
  // small for a double reads as zero; one too large cannot be held.
  const char* first = text_.data() + start;
  const char* last = text_.data() + pos_;
  const auto [end, ec] = std::from_chars(first, last, value);
  // from_chars reports the same error for both directions, so beyond_double tells them apart:
  // 1e-400 becomes zero with its sign kept, 1e400 is refused.
  if (ec == std::errc::result_out_of_range && !beyond_double(std::string_view(first, last - first))) {
    value = negative ? -0.0 : 0.0;
  } else if (ec != std::errc{} || end != last || !std::isfinite(value)) {
    // pos_ is already behind the number, so the error is placed at its first character.
    return fail(error_at(start, "number out of range"));
  }
  if (out) {
    out->kind = Kind::Float;
    // The spelling is what write puts out again, so 1.50 stays 1.50 and 1e-400 is not flattened to
    // 0.
    out->text.assign(first, last);
    out->float_value = value;
  }
  return true;
}

// Reads exactly four digits of either case, high digit first: "00e9" builds up 0, 0, 14 and then
// 14 * 16 + 9 = 0xE9. On failure pos_ stays on the offending character, so the error points there.
bool Parser::parse_hex4(char32_t& out) {
  out = 0;
  for (int i = 0; i < 4; ++i) {
    if (at_end()) return fail(error_here("EOF while parsing a string"));
    const char c = text_[pos_];
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return fail(error_here("invalid escape"));
    out = out * 16 + static_cast<char32_t>(digit);
    ++pos_;
  }
  return true;
}

// pos_ must stand on the opening quotation mark, which is skipped unchecked; on success it ends
// behind the closing one. A null out checks the string without storing it. After a failure out may
// hold the part read so far.
bool Parser::parse_string_into(std::string* out) {
  ++pos_;  // opening quotation mark
  while (true) {
    // Copy the longest run that needs no attention in one go.
    const std::size_t run = find_string_stop(text_, pos_);
    if (out) out->append(text_.data() + pos_, run - pos_);
    pos_ = run;
    if (at_end()) return fail(error_here("EOF while parsing a string"));
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c < 0x20) return fail(error_here("control character (\\u0000-\\u001F) found while parsing a string"));
    if (c >= 0x80) {
      // Decoding serves to validate the sequence and find its length; the bytes are then copied
      // unchanged.
      auto d = utf8::decode(text_.substr(pos_));
      if (!d) return fail(error_here("invalid unicode code point"));
      if (out) out->append(text_.data() + pos_, d->length);
      pos_ += d->length;
      continue;
    }
    // Escape sequence.
    ++pos_;
    if (at_end()) return fail(error_here("EOF while parsing a string"));
    const char e = text_[pos_++];
    char plain = 0;
    switch (e) {
      case '"':
        plain = '"';
        break;
      case '\\':
        plain = '\\';
        break;
      case '/':
        plain = '/';
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u': {
        char32_t cp;
        if (!parse_hex4(cp)) return false;
        // A low surrogate is valid only as the second half of a pair.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(error_here("lone leading surrogate in hex escape"));
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (text_.substr(pos_, 2) != "\\u") {
            if (at_end()) return fail(error_here("EOF while parsing a string"));
            return fail(error_here("unexpected end of hex escape"));
          }
          pos_ += 2;
          char32_t low;
          if (!parse_hex4(low)) return false;
          if (low < 0xDC00 || low > 0xDFFF) return fail(error_here("lone leading surrogate in hex escape"));
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        if (out) utf8::append(*out, cp);
        break;
      }
      default:
        // pos_ has already passed the letter; stepping back makes the error point at it.
        --pos_;
        return fail(error_here("invalid escape"));
    }
    if (plain != 0 && out) out->push_back(plain);
  }
}

// Reads one value of any kind and stops right behind it. A null out means check only. Keep::All
// stores the whole tree, while Keep::Outline stores a scalar fully but a container only by its
// kind and whether it is empty. On failure out may be partly filled, so the caller has to drop it.
bool Parser::parse_into(Value* out, std::size_t depth, Keep keep) {
  skip_white_space();
  if (at_end()) return fail(error_here("EOF while parsing a value"));
  const char c = text_[pos_];
  // Below a kept node, everything is kept; below any other, nothing.
  Value* const kept = keep == Keep::All ? out : nullptr;
  const Keep below = keep == Keep::All ? Keep::All : Keep::Nothing;
  switch (c) {
    case 'n':
      // The kind is set before the word is checked; this does no harm, because parse_value
      // discards the value on failure.
      if (out) out->kind = Kind::Null;
      return parse_literal("null");
    case 't':
      if (out) {
        out->kind = Kind::Bool;
        out->boolean = true;
      }
      return parse_literal("true");
    case 'f':
      if (out) {
        out->kind = Kind::Bool;
        out->boolean = false;
      }
      return parse_literal("false");
    case '"':
      if (out) out->kind = Kind::String;
      return parse_string_into(out ? &out->text : nullptr);
    case '[': {
      // Limits how deeply this function can call itself, so nested brackets cannot exhaust the
      // stack. depth counts the containers around this one.
      if (depth + 1 > kMaxDepth) return fail(error_here("recursion limit exceeded"));
      ++pos_;
      if (out) out->kind = Kind::Array;
      skip_white_space();
      if (peek() == ']') {
        ++pos_;
        return true;
      }
      // One blank placeholder marks the array as non-empty; the real elements are checked but not
      // stored.
      if (keep == Keep::Outline) out->items.emplace_back();
      for (std::size_t count = 0;; ++count) {
        if (!charge_element(count, sizeof(Value))) return false;
        // The pointer to the new item stays valid through the nested call, because this items
        // vector grows again only after that call has returned.
        if (!parse_into(kept ? &kept->items.emplace_back() : nullptr, depth + 1, below)) return false;
        skip_white_space();
        if (at_end()) return fail(error_here("EOF while parsing a list"));
        if (text_[pos_] == ']') {
          ++pos_;
          return true;
        }
        if (text_[pos_] != ',') return fail(error_here("expected `,` or `]`"));
        ++pos_;
        skip_white_space();
        // Caught here for a clear message; the next round would otherwise report "expected value".
        if (peek() == ']') return fail(error_here("trailing comma"));
      }
    }
    case '{': {
      if (depth + 1 > kMaxDepth) return fail(error_here("recursion limit exceeded"));
      ++pos_;
      if (out) out->kind = Kind::Object;
      skip_white_space();
      if (peek() == '}') {
        ++pos_;
        return true;
      }
      if (keep == Keep::Outline) out->members.emplace_back();
      for (std::size_t count = 0;; ++count) {
        skip_white_space();
        if (at_end()) return fail(error_here("EOF while parsing an object"));
        if (text_[pos_] != '"') return fail(error_here("key must be a string"));
        // Charged per member rather than per value, since the slot also holds the key.
        if (!charge_element(count, sizeof(Member))) return false;
        // Duplicate keys are not rejected: each becomes a member of its own, in text order.
        Member* member = kept ? &kept->members.emplace_back() : nullptr;
        if (!parse_string_into(member ? &member->key : nullptr)) return false;
        skip_white_space();
        if (at_end()) return fail(error_here("EOF while parsing an object"));
        if (text_[pos_] != ':') return fail(error_here("expected `:`"));
        ++pos_;
        if (!parse_into(member ? &member->value : nullptr, depth + 1, below)) return false;
        skip_white_space();
        if (at_end()) return fail(error_here("EOF while parsing an object"));
        if (text_[pos_] == '}') {
          ++pos_;
          return true;
        }
        if (text_[pos_] != ',') return fail(error_here("expected `,` or `}`"));
        ++pos_;
        skip_white_space();
        // Without this check the next round would complain that the key is not a string.
        if (peek() == '}') return fail(error_here("trailing comma"));
      }
    }
    default:
      // Only a minus or a digit starts a number, so "+1" and ".5" end in "expected value".
      if (c == '-' || (c >= '0' && c <= '9')) return parse_number_into(out);
      return fail(error_here("expected value"));
  }
}

// depth is the number of containers already open around the value, so that they count towards the
// nesting limit. Text behind the value is not looked at. On failure error_ is moved out into the
// result.
Result<Value, ParseError> Parser::parse_value(std::size_t depth) {
  Value v;
  if (!parse_into(&v, depth, Keep::All)) return err(std::move(error_));
  return v;
}

Result<std::string, ParseError> Parser::parse_string() {
  std::string s;
  if (!parse_string_into(&s)) return err(std::move(error_));
  return s;
}

Result<Value, ParseError> parse(std::string_view text) {
  Parser p(text);
  // A byte-order mark is not JSON; reading on would silently accept it.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return err(p.error_here("expected value"));
  auto v = p.parse_value(0);
  if (!v) return v;
  p.skip_white_space();
  // parse_value stops after one value, so without this check "[1] x" would be accepted.
  if (!p.at_end()) return err(p.error_here("trailing characters"));
  return v;
}

// --- writing -------------------------------------------------------------

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_escaped_ascii(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out.append("\\\"");
      return;
    case '\\':
      out.append("\\\\");
      return;
    case '\b':
      out.append("\\b");
      return;
    case '\t':
      out.append("\\t");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\f':
      out.append("\\f");
      return;
    case '\r':
      out.append("\\r");
      return;
    default: {
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(esc, 6);
    }
  }
}

}  // namespace

// Cannot fail on bad input: valid UTF-8 is copied as it is, and an invalid sequence is replaced by
// utf8::kReplacement. A string with broken bytes therefore does not read back as the same bytes.
void write_string(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t run = i;
    // Stops at the same bytes as find_string_stop, so plain stretches are appended in one go.
    while (run < text.size()) {
      const auto c = static_cast<unsigned char>(text[run]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++run;
    }
    out.append(text.data() + i, run - i);
    i = run;
    if (i >= text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      append_escaped_ascii(out, c);
      ++i;
    } else if (auto d = utf8::decode(text.substr(i))) {
      out.append(text.data() + i, d->length);
      i += d->length;
    } else {
      utf8::append(out, utf8::kReplacement);
      i += utf8::invalid_prefix_length(text.substr(i));
    }
  }
  out.push_back('"');
}

void write_unsigned(std::string& out, std::uint64_t u) {
  // Large enough for each 64-bit value, the longest having 20 characters, so to_chars cannot run
  // out of room. It writes no terminator; res.ptr marks the end.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, u);
  out.append(buf, res.ptr);
}

void write_signed(std::string& out, std::int64_t i) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, res.ptr);
}

void write(std::string& out, const Value& v) {
  switch (v.kind) {
    case Kind::Null:
      write_null(out);
      return;
    case Kind::Bool:
      write_bool(out, v.boolean);
      return;
    case Kind::Unsigned:
      write_unsigned(out, v.unsigned_value);
      return;
    case Kind::Negative:
      write_signed(out, v.negative_value);
      return;
    case Kind::Float:
      // Uses the stored spelling and not float_value, so a Float value built by hand must have its
      // text set as well.
      out.append(v.text);
      return;
    case Kind::String:
      write_string(out, v.text);
      return;
    case Kind::Array: {
      out.push_back('[');
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (i) out.push_back(',');
        write(out, v.items[i]);
      }
      out.push_back(']');
      return;
    }
    case Kind::Object: {
      out.push_back('{');
      for (std::size_t i = 0; i < v.members.size(); ++i) {
        if (i) out.push_back(',');
        write_string(out, v.members[i].key);
        out.push_back(':');
        write(out, v.members[i].value);
      }
      out.push_back('}');
      return;
    }
  }
}

std::string to_string(const Value& v) {
  std::string out;
  write(out, v);
  return out;
}

namespace {

// indent is a nesting level of two spaces each. Empty containers and scalars go to the compact
// writer, so they appear as [] and {} on one line.
void write_pretty(std::string& out, const Value& v, std::size_t indent) {
  auto newline = [&out](std::size_t level) {
    out.push_back('\n');
    out.append(level * 2, ' ');
  };
  if (v.kind == Kind::Array && !v.items.empty()) {
    out.push_back('[');
    for (std::size_t i = 0; i < v.items.size(); ++i) {
      if (i) out.push_back(',');
      newline(indent + 1);
      write_pretty(out, v.items[i], indent + 1);
    }
    newline(indent);
    out.push_back(']');
  } else if (v.kind == Kind::Object && !v.members.empty()) {
    out.push_back('{');
    for (std::size_t i = 0; i < v.members.size(); ++i) {
      if (i) out.push_back(',');
      newline(indent + 1);
      write_string(out, v.members[i].key);
      out.append(": ");
      write_pretty(out, v.members[i].value, indent + 1);
    }
    newline(indent);
    out.push_back('}');
  } else {
    write(out, v);
  }
}

}  // namespace

std::string to_pretty_string(const Value& v) {
  std::string out;
  write_pretty(out, v, 0);
  return out;
}

// Lays out JSON text again without parsing it, and for the output of write gives the same result
// as to_pretty_string. The input must be compact: white space between tokens is copied through on
// top of the added line breaks.
std::string indent(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() + compact.size() / 4);
  std::size_t level = 0;
  auto newline = [&out](std::size_t at) {
    out.push_back('\n');
    out.append(at * 2, ' ');
  };
  for (std::size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    switch (c) {
      case '"': {
        // Copy the string whole; an escaped quotation mark does not end it.
        const std::size_t start = i++;
        while (i < compact.size() && compact[i] != '"') i += compact[i] == '\\' ? 2 : 1;
        // In an unterminated string i runs past the end, so the copy is limited to the last byte.
        out.append(compact.substr(start, std::min(i, compact.size() - 1) - start + 1));
        break;
      }
      case '{':
      case '[':
        out.push_back(c);
        // An empty pair is written together and its closing bracket skipped, so the level does not
        // change.
        if (i + 1 < compact.size() && compact[i + 1] == (c == '{' ? '}' : ']')) {
          out.push_back(compact[++i]);
        } else {
          newline(++level);
        }
        break;
      case '}':
      case ']':
        // A surplus closing bracket leaves the level at 0 instead of wrapping the unsigned
        // counter.
        newline(level > 0 ? --level : 0);
        out.push_back(c);
        break;
      case ',':
        out.push_back(',');
        newline(level);
        break;
      case ':':
        out.append(": ");
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Sorts object keys at each depth; array elements keep their order. Keys compare by bytes, so "Z"
// comes before "a". The stable sort leaves duplicate keys in their old order, so find still
// returns the same one of them.
Value sorted(Value v) {
  for (auto& item : v.items) item = sorted(std::move(item));
  for (auto& m : v.members) m.value = sorted(std::move(m.value));
  std::stable_sort(v.members.begin(), v.members.end(),
                   [](const Member& a, const Member& b) { return a.key < b.key; });
  return v;
}

namespace {

// Shortest round-trip digits, spelled out without an exponent, always with a
// decimal point: 1e3 is "1000.0", 2^64 is "18446744073709552000.0".
std::string float_text(double d) {
  char buf[64];
  // d must be finite, because the code below relies on an exponent being present; the parser lets
  // only finite numbers through. 1234.5 gives "1.2345e+03", hence digits "12345" and exponent 3,
  // and the point goes after the fourth digit.
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  int exponent = 0;
  // The plus sign is stepped over because from_chars does not accept it.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  std::string out;
  if (!mantissa.empty() && mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits.push_back(c);
  // The decimal point stands after digit number exponent + 1.
  const long point = exponent + 1;
  if (point <= 0) {
    // 1.2e-04 has its point at -3, so three zeros go between "0." and the digits: 0.00012.
    out.append("0.").append(static_cast<std::size_t>(-point), '0').append(digits);
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    // 1e+03 has one digit and its point at 4, so three zeros are added before ".0".
    out.append(digits).append(static_cast<std::size_t>(point) - digits.size(), '0').append(".0");
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point))
        .append(".")
        .append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

void append_debug_escaped(std::string& out, std::string_view text) {
  out.push_back('"');
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else if (c == '\t') {
      out.append("\\t");
    } else if (c < 0x20 || c == 0x7F) {
      out.append("\\u{");
      if (c >= 0x10) out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      out.push_back('}');
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('"');
}

}  // namespace

// Names a value for use in messages: scalars other than null are shown with their content,
// containers only by kind. A float is spelled from float_value rather than its source text, so 1e3
// appears as 1000.0.
std::string describe(const Value& v) {
  switch (v.kind) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return v.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::Unsigned:
      return "integer `" + std::to_string(v.unsigned_value) + "`";
    case Kind::Negative:
      return "integer `" + std::to_string(v.negative_value) + "`";
    case Kind::Float:
      return "floating point `" + float_text(v.float_value) + "`";
    case Kind::String: {
      std::string out = "string ";
      append_debug_escaped(out, v.text);
      return out;
    }
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  // Reached only if kind holds none of the values listed above.
  return "value";
}

}  // namespace vl_protocol::json
