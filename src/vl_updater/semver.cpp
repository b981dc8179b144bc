/*
 * Turns version text into three numbers plus lists of pre-release and build identifiers, and ranks
 * two such versions. Parsing consumes the text from the left, and the first thing that does not
 * fit makes the whole result empty, so no partly read version gets out. Identifiers stay text and
 * are compared as text, so a numeric one may be longer than any integer type holds.
 */
#include "vl_updater/semver.hpp"

#include <tuple>

namespace vl_updater::semver {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_numeric(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_digit(c)) return false;
  return true;
}

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

// Takes the leading digits off `text`, which stays untouched on failure. "0" passes, "01" does
// not.
std::optional<std::uint64_t> read_number(std::string_view& text) {
  std::size_t len = 0;
  while (len < text.size() && is_digit(text[len])) ++len;
  if (len == 0 || (len > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < len; ++i) {
    const auto digit = static_cast<std::uint64_t>(text[i] - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently: after
    // 1844674407370955161 a final 5 still fits (the 64-bit maximum), a final 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  text.remove_prefix(len);
  return value;
}

std::optional<std::vector<std::string>> read_identifiers(std::string_view text, bool pre_release) {
  std::vector<std::string> out;
  while (true) {
    const std::size_t dot = text.find('.');
    const std::string_view id = text.substr(0, dot);
    // An empty piece covers an empty list, a leading or trailing dot and "a..b".
    if (id.empty()) return std::nullopt;
    for (char c : id)
      if (!is_identifier_char(c)) return std::nullopt;
    if (pre_release && is_numeric(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
    out.emplace_back(id);
    if (dot == std::string_view::npos) return out;
    text.remove_prefix(dot + 1);
  }
}

// Numeric identifiers rank numerically and below alphanumeric ones, which rank in
// ASCII order. Build identifiers may carry leading zeros; equal values then rank by
// length so that only identical identifiers compare equal.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool an = is_numeric(a), bn = is_numeric(b);
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  if (!an) return a.compare(b) <=> 0;
  std::string_view as = a, bs = b;
  while (as.size() > 1 && as.front() == '0') as.remove_prefix(1);
  while (bs.size() > 1 && bs.front() == '0') bs.remove_prefix(1);
  // Without leading zeros the longer number is the larger, so nothing is converted and nothing can
  // overflow: "9" against "10" is decided by 1 < 2. "007" against "7" ties here and on the digits,
  // then ranks higher by its full length.
  if (auto c = as.size() <=> bs.size(); c != 0) return c;
  if (auto c = as.compare(bs) <=> 0; c != 0) return c;
  return a.size() <=> b.size();
}

std::strong_ordering compare_lists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
  // When one list is the start of the other, the shorter ranks lower: "alpha" before "alpha.1".
  return a.size() <=> b.size();
}

}  // namespace

std::optional<Version> parse(std::string_view text) {
  Version v;
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    if (i > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    const auto n = read_number(text);
    if (!n) return std::nullopt;
    *parts[i] = *n;
  }
  // The plus is looked for first because build identifiers may contain hyphens: "1.0.0+a-b" has no
  // pre-release, only the build "a-b".
  const std::size_t plus = text.find('+');
  const std::string_view pre = text.substr(0, plus);
  if (!pre.empty()) {
    if (pre.front() != '-') return std::nullopt;
    auto ids = read_identifiers(pre.substr(1), true);
    if (!ids) return std::nullopt;
    v.pre = std::move(*ids);
  }
  if (plus != std::string_view::npos) {
    auto ids = read_identifiers(text.substr(plus + 1), false);
    if (!ids) return std::nullopt;
    v.build = std::move(*ids);
  }
  return v;
}

std::strong_ordering compare(const Version& a, const Version& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0) return c;
  // A version without a pre-release ranks above one with it: 1.0.0 after 1.0.0-rc.1. Left to
  // compare_lists, the empty list would rank lower.
  if (a.pre.empty() != b.pre.empty())
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (auto c = compare_lists(a.pre, b.pre); c != 0) return c;
  // Build identifiers break the last tie, so 1.0.0 ranks below 1.0.0+1 rather than equal to it.
  return compare_lists(a.build, b.build);
}

}  // namespace vl_updater::semver
