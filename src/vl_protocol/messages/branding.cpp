#include "vl_protocol/messages/branding.hpp"

#include "vl_protocol/hex.hpp"

namespace vl_protocol::messages {

Branding Branding::default_branding() {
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

std::optional<Rgb> parse_hex_color(std::string_view text) {
  if (text.size() != 7 || text[0] != '#') return std::nullopt;
  std::uint8_t channels[3];
  if (!hex::decode(text.substr(1), channels)) return std::nullopt;
  return Rgb{channels[0], channels[1], channels[2]};
}

}  // namespace vl_protocol::messages
