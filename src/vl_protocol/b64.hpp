// Base64 byte fields: standard alphabet with padding, read strictly (only the
// canonical encoding of a byte string is accepted). Serves every JSON byte
// field and every key text. Pure functions; any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vl_protocol/bytes.hpp"
#include "vl_protocol/json.hpp"
#include "vl_protocol/result.hpp"

namespace vl_protocol::b64 {

// Appends the base64 text of `data` (no quotation marks).
void append_encoded(std::string& out, std::span<const std::uint8_t> data);
std::string encode(std::span<const std::uint8_t> data);

// Strict decoding; the error is one of "Invalid symbol {}, offset {}.",
// "Invalid last symbol {}, offset {}.", "Invalid input length: {}", "Invalid padding".
Result<Bytes> decode(std::string_view text);

// JSON field form: one JSON string.
void serialize(std::string& out, std::span<const std::uint8_t> data);
Result<Bytes> deserialize(const json::Value& v);

namespace opt {
// null for none, otherwise as b64::serialize.
void serialize(std::string& out, const std::optional<Bytes>& data);
// null gives none; a string as b64::deserialize (the empty string is empty bytes).
Result<std::optional<Bytes>> deserialize(const json::Value& v);
}  // namespace opt

}  // namespace vl_protocol::b64
