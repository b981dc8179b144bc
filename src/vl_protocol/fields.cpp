/*
 * Words the reading errors and walks the outermost bracket of a tagged message token by token, so
 * that an object's tag may stand anywhere among its members. scan_tagged buffers the other values
 * for the typed readers, while find_tag runs the same object scan and keeps only the tag's index.
 * All scanning moves the caller's or a local parser forward, so the steps must follow text order,
 * with check_trailing last.
 */
#include "vl_protocol/fields.hpp"

#include <openssl/crypto.h>

namespace vl_protocol::fields {

std::string invalid_type(const json::Value& found, std::string_view expected) {
  return "invalid type: " + json::describe(found) + ", expected " + std::string(expected);
}

// For a value of a fitting kind that is out of bounds: 300 read as a u8 ends here, while a string
// in its place goes to invalid_type.
std::string invalid_value(const json::Value& found, std::string_view expected) {
  return "invalid value: " + json::describe(found) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t found, std::string_view expected) {
  return "invalid length " + std::to_string(found) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view key) {
  return "missing field `" + std::string(key) + "`";
}

std::string duplicate_field(std::string_view key) {
  return "duplicate field `" + std::string(key) + "`";
}

std::string one_of(std::span<const std::string_view> names) {
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out.append(", ");
    out.append("`").append(names[i]).append("`");
  }
  return out;
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  return "unknown variant `" + std::string(name) + "`, expected " + one_of(names);
}

std::string with_elements(std::string_view prefix, std::size_t n) {
  return std::string(prefix) + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

std::string elements_in_sequence(std::size_t n) {
  return n == 1 ? "1 element in sequence" : std::to_string(n) + " elements in sequence";
}

// The result is the position in `tags`, which callers use as the variant's alternative index, so
// `tags` must be in the variant's order. The value is parsed at depth 1 because it sits directly
// inside the message's bracket.
Result<std::size_t, json::ParseError> read_tag(json::Parser& p, std::span<const std::string_view> tags) {
  auto v = p.parse_value(1);
  if (!v) return err(std::move(v).error());
  if (!v->is_string()) return err(p.error_before(invalid_type(*v, "variant identifier")));
  for (std::size_t i = 0; i < tags.size(); ++i)
    if (tags[i] == v->text) return i;
  return err(p.error_before(unknown_variant(v->text, tags)));
}

namespace {

// With `in` null, the members are checked as they would be kept, and only the tag is kept.
Result<std::size_t, json::ParseError> scan_object(json::Parser& p, std::span<const std::string_view> tags,
                                                  TaggedInput* in) {
  // Index 0 is a real tag, so only have_tag tells whether one was read.
  std::size_t tag_index = 0;
  bool have_tag = false;
  std::string scratch;
  p.advance();  // "{"
  p.skip_white_space();
  if (p.peek() == '}') {
    p.advance();
    return err(p.error_before(missing_field("type")));
  }
  while (true) {
    p.skip_white_space();
    if (p.at_end()) return err(p.error_here("EOF while parsing an object"));
    if (p.peek() != '"') return err(p.error_here("key must be a string"));
    // Keeping a member moves this string away, so it is emptied before the next key is read into
    // it.
    scratch.clear();
    std::string_view key;
    // A kept member needs a key it owns, so the view into the text is tried only when nothing is
    // kept.
    if (auto plain = in ? std::nullopt : p.plain_string()) {
      key = *plain;
    } else {
      if (!p.read_string(scratch)) return err(p.take_error());
      key = scratch;
    }
    p.skip_white_space();
    if (p.at_end()) return err(p.error_here("EOF while parsing an object"));
    if (p.peek() != ':') return err(p.error_here("expected `:`"));
    p.advance();
    if (key == "type") {
      // A second tag fails before its value is looked at, even if it would repeat the first.
      if (have_tag) return err(p.error_before(duplicate_field("type")));
      auto tag = read_tag(p, tags);
      if (!tag) return err(std::move(tag).error());
      tag_index = *tag;
      have_tag = true;
    } else if (in) {
      auto value = p.parse_value(1);
      if (!value) return err(std::move(value).error());
      in->members.push_back(json::Member{std::move(scratch), std::move(value).value()});
    } else if (!p.skip_value(1)) {
      return err(p.take_error());
    }
    p.skip_white_space();
    if (p.at_end()) return err(p.error_here("EOF while parsing an object"));
    if (p.peek() == '}') {
      p.advance();
      break;
    }
    if (p.peek() != ',') return err(p.error_here("expected `,` or `}`"));
    p.advance();
    p.skip_white_space();
    // Caught here because the next round would report the bracket as a key that is not a string.
    if (p.peek() == '}') return err(p.error_here("trailing comma"));
  }
  // The tag may be the last member, so its absence is known only once the object has closed.
  if (!have_tag) return err(p.error_before(missing_field("type")));
  return tag_index;
}

// The tag must be the first element here. It is left out of `items`, so for ["Ping",1,2] items[0]
// is 1 and lines up with the first declared field.
Result<TaggedInput, json::ParseError> scan_array(json::Parser& p, std::span<const std::string_view> tags) {
  TaggedInput in;
  in.array_form = true;
  p.advance();  // "["
  p.skip_white_space();
  if (p.peek() == ']') {
    p.advance();
    return err(p.error_before(missing_field("type")));
  }
  auto tag = read_tag(p, tags);
  if (!tag) return err(std::move(tag).error());
  in.tag = *tag;
  while (true) {
    p.skip_white_space();
    if (p.at_end()) return err(p.error_here("EOF while parsing a list"));
    if (p.peek() == ']') {
      p.advance();
      return in;
    }
    if (p.peek() != ',') return err(p.error_here("expected `,` or `]`"));
    p.advance();
    p.skip_white_space();
    if (p.peek() == ']') return err(p.error_here("trailing comma"));
    auto item = p.parse_value(1);
    if (!item) return err(std::move(item).error());
    in.items.push_back(std::move(item).value());
  }
}

}  // namespace

Result<TaggedInput> scan_tagged(json::Parser& p, std::span<const std::string_view> tags,
                                std::string_view union_name) {
  p.skip_white_space();
  // Holds a blank error until one of the two bracket branches replaces it; the third branch
  // returns by itself.
  Result<TaggedInput, json::ParseError> scanned = err(json::ParseError{});
  if (p.peek() == '{') {
    TaggedInput in;
    auto tag = scan_object(p, tags, &in);
    if (tag) {
      in.tag = *tag;
      scanned = std::move(in);
    } else {
      scanned = err(std::move(tag).error());
    }
  } else if (p.peek() == '[') {
    scanned = scan_array(p, tags);
  } else {
    // Not a message; report a syntax error first, else what was found.
    auto v = p.parse_value(0);
    if (!v) return err(v.error().display());
    return err(
        p.error_before(invalid_type(*v, "internally tagged enum " + std::string(union_name))).display());
  }
  if (!scanned) return err(scanned.error().display());
  return std::move(scanned).value();
}

// The first character after white space is stepped over unchecked, so the caller must already have
// seen that it is "{". Stops after the closing bracket and does not look at what follows.
Result<std::size_t> find_tag(std::string_view text, std::span<const std::string_view> tags) {
  json::Parser p(text);
  p.skip_white_space();
  auto tag = scan_object(p, tags, nullptr);
  if (!tag) return err(tag.error().display());
  return *tag;
}

namespace detail {

// Recurses so that a secret sent as a list or an object is wiped as well; member keys keep their
// text.
void wipe_texts(json::Value& v) {
  // Cleansing the capacity, not just the size, also covers bytes left from a longer earlier text.
  // OPENSSL_cleanse is used because a plain memset before freeing may be optimised away.
  OPENSSL_cleanse(v.text.data(), v.text.capacity());
  v.text.clear();
  for (auto& item : v.items) wipe_texts(item);
  for (auto& m : v.members) wipe_texts(m.value);
}

}  // namespace detail

// Call it with the parser just after the closing bracket: a final newline passes, a second value
// fails.
Result<void> check_trailing(json::Parser& p) {
  p.skip_white_space();
  if (!p.at_end()) return err(p.error_here("trailing characters").display());
  return {};
}

}  // namespace vl_protocol::fields
