/*
 * Builds the manifest address, downloads the body as bounded text and parses it into a signed
 * manifest. Transport trouble and bad encoding come back as Network, while valid text that does
 * not parse comes back as Malformed.
 */
#include "vl_updater/fetch.hpp"

#include "vl_protocol/utf8.hpp"
#include "vl_updater/decide.hpp"

namespace vl_updater {

using vl_protocol::err;
using vl_protocol::Result;

std::string manifest_url(std::string_view http_base, std::string_view product, std::string_view channel) {
  while (!http_base.empty() && http_base.back() == '/') http_base.remove_suffix(1);
  std::string url(http_base);
  url.append("/updates/").append(product).append("/").append(channel).append("/").append(kPlatform);
  url.append("/manifest.json");
  return url;
}

Result<vl_protocol::manifest::SignedManifest, UpdateError> fetch_manifest(std::string_view http_base,
                                                                          std::string_view product,
                                                                          std::string_view channel,
                                                                          std::string_view current_version,
                                                                          const http::Limits& limits) {
  // Trimmed so that a line break around the version cannot end up inside the header line.
  const std::string header = "x-vl-version: " + std::string(vl_protocol::utf8::trim(current_version));
  auto body = http::get_text(manifest_url(http_base, product, channel), {header}, limits, kMaxManifestBytes);
  if (!body) return err(UpdateError::network(body.error().text));
  // Checked before parsing, so the parser is handed valid UTF-8 only.
  if (!vl_protocol::utf8::is_valid(*body))
    return err(UpdateError::network("response body is not valid UTF-8"));
  auto signed_manifest = vl_protocol::manifest::read_signed(*body);
  if (!signed_manifest) return err(UpdateError::malformed());
  return std::move(signed_manifest).value();
}

}  // namespace vl_updater
