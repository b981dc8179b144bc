// config.json: the agent's configuration as its file holds it, declared once for the agent,
// which reads it at start, and for the update check, which writes rotated signing keys back
// into it. Plain value; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vl_protocol/fields.hpp"

namespace vl_updater {

// Where the agent connects when no file, variable or argument names a hub.
inline constexpr std::string_view kDefaultServerUrl = "wss://localhost/hub/session";

struct ConfigFile {
  std::string server_url{kDefaultServerUrl};
  std::string update_pubkeys;
  std::string channel = "stable";
  std::optional<std::string> tenant_key;
  std::optional<std::string> update_url;
  std::vector<std::string> trusted_certs;
  std::optional<std::string> mode;

  bool operator==(const ConfigFile&) const = default;
};

}  // namespace vl_updater

namespace vl_protocol::fields {
template <>
struct Record<vl_updater::ConfigFile> {
  using C = vl_updater::ConfigFile;
  static constexpr std::string_view name = "AgentConfig";
  static constexpr auto fields = std::make_tuple(
      req("serverUrl", &C::server_url), def("updatePubkeys", &C::update_pubkeys), def("channel", &C::channel),
      opt("tenantKey", &C::tenant_key), opt("updateUrl", &C::update_url),
      def("trustedCerts", &C::trusted_certs), opt("mode", &C::mode));
};
}  // namespace vl_protocol::fields
