/*
 * Converts the branding record to and from JSON through its field table, and turns colour texts
 * into bytes. Reading accepts any text as a colour, so a malformed one shows only when
 * parse_hex_color returns none.
 */
#include "vl_protocol/messages/branding.hpp"

namespace vl_protocol::messages {

Branding Branding::default_branding() {
  // Positional: the values must follow the member order of Branding.
  return {"Halvenmoor", "", "#1E3A8A", "#0EA5A4", std::nullopt, std::nullopt, std::nullopt};
}

void Branding::serialize(std::string& out) const {
  fields::write_object(out, *this);
}

std::string Branding::to_json() const {
  return fields::to_json(*this);
}

Result<Branding> Branding::deserialize(const json::Value& v) {
  return fields::read_record<Branding>(v);
}

Result<Branding> Branding::from_json(std::string_view text) {
  return fields::from_json<Branding>(text);
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Outside 0 to 15, so a bad character differs from the digit 0.
  return -1;
}

}  // namespace

std::optional<Rgb> parse_hex_color(std::string_view text) {
  if (text.size() != 7 || text[0] != '#') return std::nullopt;
  std::uint8_t channels[3];
  for (std::size_t i = 0; i < 3; ++i) {
    // Skips the "#": in "#1E3A8A", i = 1 reads offsets 3 and 4, "3A", giving 3 * 16 + 10 = 58.
    const int high = hex_value(text[1 + 2 * i]);
    const int low = hex_value(text[2 + 2 * i]);
    if (high < 0 || low < 0) return std::nullopt;
    channels[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return Rgb{channels[0], channels[1], channels[2]};
}

}  // namespace vl_protocol::messages
