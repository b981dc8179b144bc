#include "vl_protocol/b64.hpp"

#include <array>

namespace vl_protocol::b64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& e : t) e = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}
constexpr auto kDecode = make_decode_table();

std::string invalid_symbol(std::string_view what, unsigned char byte, std::size_t offset) {
  return std::string(what) + " " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

}  // namespace

void append_encoded(std::string& out, std::span<const std::uint8_t> data) {
  const std::size_t start = out.size();
  out.resize(start + (data.size() + 2) / 3 * 4);
  char* p = out.data() + start;
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    *p++ = kAlphabet[(n >> 18) & 63];
    *p++ = kAlphabet[(n >> 12) & 63];
    *p++ = kAlphabet[(n >> 6) & 63];
    *p++ = kAlphabet[n & 63];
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
