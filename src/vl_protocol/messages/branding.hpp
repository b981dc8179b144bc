// The look a support company gives the agent: names, colours, logo and
// support texts. Carried by control messages, cached in branding.json and
// applied by the window. Plain values and pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vl_protocol/fields.hpp"
#include "vl_protocol/json.hpp"
#include "vl_protocol/result.hpp"

namespace vl_protocol::messages {

// Contents are not checked on read: users of the record deal with odd colours or logos.
struct Branding {
  std::string product_name;
  std::string company_name;   // may be empty
  std::string primary_color;  // "#" and six hex digits, when well formed
  std::string accent_color;
  std::optional<std::string> logo_png;  // PNG as standard base64 text
  std::optional<std::string> support_text;
  std::optional<std::string> support_url;

  // The built-in look, used when the hub names none and no cache reads.
  static Branding default_branding();

  // Compact object with all seven keys, the optional ones as null when none.
  void serialize(std::string& out) const;
  std::string to_json() const;

  // From a JSON value inside a message (object form, or array form of exactly seven elements).
  static Result<Branding> deserialize(const json::Value& v);
  // From the whole content of a file such as branding.json.
  static Result<Branding> from_json(std::string_view text);

  bool operator==(const Branding&) const = default;
};

struct Rgb {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;

  bool operator==(const Rgb&) const = default;
};

// "#RRGGBB" with hex digits of either case, nothing trimmed; none for anything else.
std::optional<Rgb> parse_hex_color(std::string_view text);

}  // namespace vl_protocol::messages

namespace vl_protocol::fields {
template <>
struct Record<messages::Branding> {
  using B = messages::Branding;
  // The three optional texts need their elements in the array form (null for none).
  using OptionalText = codec_for<std::optional<std::string>>;
  static constexpr std::string_view name = "Branding";
  static constexpr auto fields = std::make_tuple(
      req("productName", &B::product_name), req("companyName", &B::company_name),
      req("primaryColor", &B::primary_color), req("accentColor", &B::accent_color),
      field<OptionalText>("logoPng", &B::logo_png, Read::OptionalInObject, Write::NullWhenNone),
      field<OptionalText>("supportText", &B::support_text, Read::OptionalInObject, Write::NullWhenNone),
      field<OptionalText>("supportUrl", &B::support_url, Read::OptionalInObject, Write::NullWhenNone));
};
}  // namespace vl_protocol::fields
