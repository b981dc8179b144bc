#include "vl_protocol/b64.hpp"

#include <array>
#include <cstring>

namespace vl_protocol::b64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;

constexpr char kUrlSafeAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::uint8_t, 256> make_decode_table(const char* alphabet) {
  std::array<std::uint8_t, 256> t{};
  for (auto& e : t) e = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
  return t;
}
constexpr auto kDecode = make_decode_table(kAlphabet);
constexpr auto kDecodeUrlSafe = make_decode_table(kUrlSafeAlphabet);

std::string invalid_symbol(std::string_view what, unsigned char byte, std::size_t offset) {
  return std::string(what) + " " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

// One table per symbol position of a quad, each holding that symbol's bits
// already in place in the three output bytes as they lie in memory (first
// byte lowest), so a quad decodes with four loads and three ORs. A symbol
// outside the alphabet sets bit 24, which no valid quad reaches.
constexpr std::uint32_t kBadQuad = 0x01000000;

constexpr std::array<std::uint32_t, 256> make_quad_table(int position) {
  std::array<std::uint32_t, 256> t{};
  for (std::size_t c = 0; c < 256; ++c) {
    const std::uint8_t v = kDecode[c];
    if (v == kInvalid) {
      t[c] = kBadQuad;
      continue;
    }
    // The quad's 24 bits, big-endian: v0 << 18 | v1 << 12 | v2 << 6 | v3.
    const std::uint32_t bits = std::uint32_t{v} << (18 - 6 * position);
    // Byte k of the output is bits >> (16 - 8k); lay it at byte k of the word.
    t[c] = ((bits >> 16) & 0xFF) | (((bits >> 8) & 0xFF) << 8) | ((bits & 0xFF) << 16);
  }
  return t;
}
constexpr auto kQuad0 = make_quad_table(0);
constexpr auto kQuad1 = make_quad_table(1);
constexpr auto kQuad2 = make_quad_table(2);
constexpr auto kQuad3 = make_quad_table(3);

inline std::uint32_t quad(const unsigned char* s) {
  return kQuad0[s[0]] | kQuad1[s[1]] | kQuad2[s[2]] | kQuad3[s[3]];
}

// The two symbols of every 12-bit group: a byte triple encodes with two lookups instead of
// four, which matters for screen frames, mostly base64 text.
constexpr std::array<std::array<char, 2>, 4096> make_pair_table() {
  std::array<std::array<char, 2>, 4096> t{};
  for (std::size_t v = 0; v < t.size(); ++v) t[v] = {kAlphabet[v >> 6], kAlphabet[v & 63]};
  return t;
}
constexpr auto kPairs = make_pair_table();

// The checking decoder: finds the first fault in text order and names it.
Result<Bytes> decode_checked(std::string_view text);

}  // namespace

void append_encoded(std::string& out, std::span<const std::uint8_t> data) {
  const std::size_t start = out.size();
  out.resize(start + (data.size() + 2) / 3 * 4);
  char* p = out.data() + start;
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3, p += 4) {
    const std::uint32_t n = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    std::memcpy(p, kPairs[n >> 12].data(), 2);
    std::memcpy(p + 2, kPairs[n & 0xFFF].data(), 2);
  }
  const std::size_t rest = data.size() - i;
  if (rest == 1) {
    const std::uint32_t n = std::uint32_t{data[i]} << 16;
    *p++ = kAlphabet[(n >> 18) & 63];
    *p++ = kAlphabet[(n >> 12) & 63];
    *p++ = '=';
    *p++ = '=';
  } else if (rest == 2) {
    const std::uint32_t n = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
    *p++ = kAlphabet[(n >> 18) & 63];
    *p++ = kAlphabet[(n >> 12) & 63];
    *p++ = kAlphabet[(n >> 6) & 63];
    *p++ = '=';
  }
}

std::string encode(std::span<const std::uint8_t> data) {
  std::string out;
  append_encoded(out, data);
  return out;
}

Result<Bytes> decode(std::string_view text) {
  // Canonical padded text is whole quads; anything else is a fault the checking decoder names.
  const std::size_t size = text.size();
  if (size % 4 != 0) return decode_checked(text);
  if (size == 0) return Bytes{};
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t padding = s[size - 1] != '=' ? 0 : s[size - 2] != '=' ? 1 : 2;
  const std::size_t full = size / 4 - (padding == 0 ? 0 : 1);  // quads without padding
  Bytes out(full * 3 + (padding == 0 ? 0 : 3 - padding));
  std::uint8_t* p = out.data();
  std::uint32_t bad = 0;
  std::size_t q = 0;
  // Four bytes stored per quad, the fourth overwritten by the next quad: all
  // but the last full quad may store so.
  const std::size_t wide = full == 0 ? 0 : full - 1;
  for (; q + 4 <= wide; q += 4) {
    const std::uint32_t a = quad(s + 4 * q);
    const std::uint32_t b = quad(s + 4 * q + 4);
    const std::uint32_t c = quad(s + 4 * q + 8);
    const std::uint32_t d = quad(s + 4 * q + 12);
    bad |= a | b | c | d;
    std::memcpy(p, &a, 4);
    std::memcpy(p + 3, &b, 4);
    std::memcpy(p + 6, &c, 4);
    std::memcpy(p + 9, &d, 4);
    p += 12;
  }
  for (; q < wide; ++q) {
    const std::uint32_t a = quad(s + 4 * q);
    bad |= a;
    std::memcpy(p, &a, 4);
    p += 3;
  }
  if (full > 0) {
    const std::uint32_t a = quad(s + 4 * (full - 1));
    bad |= a;
    p[0] = static_cast<std::uint8_t>(a);
    p[1] = static_cast<std::uint8_t>(a >> 8);
    p[2] = static_cast<std::uint8_t>(a >> 16);
    p += 3;
  }
  if (padding != 0) {
    const unsigned char* last = s + size - 4;
    std::uint32_t a = kQuad0[last[0]] | kQuad1[last[1]];
    if (padding == 1) a |= kQuad2[last[2]];
    bad |= a;
    // Bits of the last symbol beyond the data must be zero: only the canonical text is accepted.
    const std::uint32_t unused = padding == 2 ? (a & 0xFFFF00) : (a & 0xFF0000);
    if (unused != 0) bad |= kBadQuad;
    p[0] = static_cast<std::uint8_t>(a);
    if (padding == 1) p[1] = static_cast<std::uint8_t>(a >> 8);
  }
  if ((bad & kBadQuad) != 0) return decode_checked(text);
  return out;
}

namespace {

Result<Bytes> decode_checked(std::string_view text) {
  // Data symbols end at the first "="; only "=" may follow it.
  std::size_t symbols = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '=') {
      symbols = i;
      for (std::size_t j = i + 1; j < text.size(); ++j)
        if (text[j] != '=') return err(invalid_symbol("Invalid symbol", '=', i));
      break;
    }
    if (kDecode[c] == kInvalid) return err(invalid_symbol("Invalid symbol", c, i));
  }
  if (symbols % 4 == 1) return err("Invalid input length: " + std::to_string(text.size()));
  const std::size_t padding = text.size() - symbols;
  if (padding != (4 - symbols % 4) % 4) return err("Invalid padding");

  Bytes out;
  out.resize(symbols / 4 * 3 + (symbols % 4 == 0 ? 0 : symbols % 4 - 1));
  std::uint8_t* p = out.data();
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  for (; i + 4 <= symbols; i += 4) {
    const std::uint32_t n = (std::uint32_t{kDecode[s[i]]} << 18) | (std::uint32_t{kDecode[s[i + 1]]} << 12) |
                            (std::uint32_t{kDecode[s[i + 2]]} << 6) | kDecode[s[i + 3]];
    *p++ = static_cast<std::uint8_t>(n >> 16);
    *p++ = static_cast<std::uint8_t>(n >> 8);
    *p++ = static_cast<std::uint8_t>(n);
  }
  const std::size_t rest = symbols - i;
  if (rest >= 2) {
    std::uint32_t n = (std::uint32_t{kDecode[s[i]]} << 18) | (std::uint32_t{kDecode[s[i + 1]]} << 12);
    if (rest == 3) n |= std::uint32_t{kDecode[s[i + 2]]} << 6;
    // Bits of the last symbol beyond the data must be zero: only the canonical text is accepted.
    const std::uint32_t unused = rest == 2 ? (n & 0xFFFF) : (n & 0xFF);
    if (unused != 0) return err(invalid_symbol("Invalid last symbol", s[i + rest - 1], i + rest - 1));
    *p++ = static_cast<std::uint8_t>(n >> 16);
    if (rest == 3) *p++ = static_cast<std::uint8_t>(n >> 8);
  }
  return out;
}

}  // namespace

std::optional<Bytes> decode_unpadded(std::string_view text, Alphabet alphabet) {
  if (text.size() % 4 == 1) return std::nullopt;
  const auto& table = alphabet == Alphabet::Standard ? kDecode : kDecodeUrlSafe;
  Bytes out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    const std::uint8_t v = table[static_cast<unsigned char>(ch)];
    if (v == kInvalid) return std::nullopt;
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  if (acc != 0) return std::nullopt;
  return out;
}

void serialize(std::string& out, std::span<const std::uint8_t> data) {
  out.push_back('"');
  append_encoded(out, data);
  out.push_back('"');
}

Result<Bytes> deserialize(const json::Value& v) {
  if (!v.is_string()) return err("invalid type: " + json::describe(v) + ", expected a string");
  return decode(v.text);
}

namespace opt {

void serialize(std::string& out, const std::optional<Bytes>& data) {
  if (data)
    b64::serialize(out, *data);
  else
    json::write_null(out);
}

Result<std::optional<Bytes>> deserialize(const json::Value& v) {
  if (v.is_null()) return std::optional<Bytes>{};
  auto bytes = b64::deserialize(v);
  if (!bytes) return err(bytes.error());
  return std::optional<Bytes>(std::move(bytes).value());
}

}  // namespace opt

}  // namespace vl_protocol::b64
