#include "vl_protocol/version.hpp"

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "vl_protocol/utf8.hpp"

namespace vl_protocol::version {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_numeric(std::string_view s) {
  for (char c : s)
    if (!is_digit(c)) return false;
  return !s.empty();
}

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

// What release texts carry around a version: white space and leading "v"s.
std::string_view lenient(std::string_view text) {
  text = utf8::trim(text);
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  return text;
}

// A decimal number without leading zeros that fits 64 bits.
std::optional<std::uint64_t> read_number(std::string_view& text) {
  std::size_t len = 0;
  while (len < text.size() && is_digit(text[len])) ++len;
  if (len == 0 || (len > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < len; ++i) {
    const auto digit = static_cast<std::uint64_t>(text[i] - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  text.remove_prefix(len);
  return value;
}

// Dot-separated non-empty identifiers of [0-9A-Za-z-]; numeric ones in a
// pre-release may not have leading zeros.
std::optional<std::vector<std::string>> read_identifiers(std::string_view text, bool pre_release) {
  std::vector<std::string> out;
  for (;;) {
    const std::size_t dot = text.find('.');
    const std::string_view id = text.substr(0, dot);
    if (id.empty()) return std::nullopt;
    for (char c : id)
      if (!is_identifier_char(c)) return std::nullopt;
    if (pre_release && is_numeric(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
    out.emplace_back(id);
    if (dot == std::string_view::npos) return out;
    text.remove_prefix(dot + 1);
  }
}

// Numeric identifiers numerically and below alphanumeric ones, alphanumeric ones
// in ASCII order. Build numbers may carry leading zeros: equal values then order
// by length so that the order stays total.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool an = is_numeric(a), bn = is_numeric(b);
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  if (!an) return a.compare(b) <=> 0;
  std::string_view as = a, bs = b;
  while (as.size() > 1 && as.front() == '0') as.remove_prefix(1);
  while (bs.size() > 1 && bs.front() == '0') bs.remove_prefix(1);
  if (auto c = as.size() <=> bs.size(); c != 0) return c;
  if (auto c = as.compare(bs) <=> 0; c != 0) return c;
  return a.size() <=> b.size();
}

// A shorter list is lower when it is a prefix of the longer one.
std::strong_ordering compare_lists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
  return a.size() <=> b.size();
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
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
  const std::size_t plus = text.find('+');
  std::string_view pre = text.substr(0, plus);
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

std::strong_ordering compare(const SemVer& a, const SemVer& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0) return c;
  // A version without pre-release ranks above the same version with one.
  if (a.pre.empty() != b.pre.empty())
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (auto c = compare_lists(a.pre, b.pre); c != 0) return c;
  return compare_lists(a.build, b.build);
}

bool is_newer(std::string_view a, std::string_view b) {
  const auto va = parse_semver(lenient(a));
  const auto vb = parse_semver(lenient(b));
  return va && vb && compare(*va, *vb) > 0;
}

std::string normalize_platform(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kAliases = {{
      {"macos", "osx-arm64"},
      {"macos-arm64", "osx-arm64"},
      {"osx-arm64", "osx-arm64"},
      {"macos-x64", "osx-x64"},
      {"osx-x64", "osx-x64"},
  }};
  for (const auto& [alias, name] : kAliases)
    if (text == alias) return std::string(name);
  return std::string(text);
}

}  // namespace vl_protocol::version
