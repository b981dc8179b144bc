// Hub addresses as typed: the normalised URL never carries user information
// (the dialler would reach whatever follows it), and the dialler reads it or
// refuses it without harm.
#include "fuzz.hpp"
#include "vl_protocol/dial/internal.hpp"
#include "vl_protocol/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace url = vl_protocol::url;
  const auto text = vl_fuzz::text_of(data, size);
  auto hub = url::hub_url(text);
  if (!hub) return 0;
  const std::string_view after = std::string_view(*hub).substr(hub->find("://") + 3);
  vl_fuzz::require(after.substr(0, after.find('/')).find('@') == std::string_view::npos,
                   "no user information in a hub URL");
  vl_fuzz::require(url::http_base(text).has_value(), "a hub URL has an HTTP base");
  (void)vl_protocol::dial::parse_ws_url(*hub);
  return 0;
}
