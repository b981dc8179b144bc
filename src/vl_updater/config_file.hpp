// config.json: the agent's configuration as its file holds it, declared once for the agent,
// which reads it at start, and for the update check, which writes rotated signing keys back
// into it. Both read it through read_config_file and the check writes it through
// config_file_text, so a key added to the table is read and kept alike. Plain value; any
// thread.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vl_protocol/fields.hpp"
#include "vl_protocol/result.hpp"

namespace vl_updater {

// Where the agent connects when no file, variable or argument names a hub.
inline constexpr std::string_view kDefaultServerUrl = "wss://localhost/hub/session";

// The update channel when the file names none.
inline std::string default_channel() {
  return "stable";
}

struct ConfigFile {
  std::string server_url{kDefaultServerUrl};
  std::string update_pubkeys;
  std::string channel = default_channel();
  std::optional<std::string> tenant_key;
  std::optional<std::string> update_url;
  std::vector<std::string> trusted_certs;
  std::optional<std::string> mode;

  bool operator==(const ConfigFile&) const = default;
};

// One JSON object by the table's rules: unknown keys ignored, a repeated key, a missing
// serverUrl or a null for a non-optional key rejects it.
vl_protocol::Result<ConfigFile> parse_config_file(std::string_view text);

// A regular file of at most 32 MiB, parsed by parse_config_file; the error says why not.
vl_protocol::Result<ConfigFile> read_config_file(const std::filesystem::path& path);

// The first candidate that reads and parses, as it stands in its file.
std::optional<ConfigFile> first_config_file(std::span<const std::filesystem::path> candidates);

// The file as the agent writes it: the table's keys in sorted order, an absent optional and
// an empty list left out, two-space indentation, no final newline.
vl_protocol::Result<std::string> config_file_text(const ConfigFile& file);

}  // namespace vl_updater

namespace vl_protocol::fields {
template <>
struct Record<vl_updater::ConfigFile> {
  using C = vl_updater::ConfigFile;
  static constexpr std::string_view name = "AgentConfig";
  static constexpr auto fields = std::make_tuple(
      req("serverUrl", &C::server_url), def("updatePubkeys", &C::update_pubkeys), def("channel", &C::channel),
      opt("tenantKey", &C::tenant_key, Write::OmitNone), opt("updateUrl", &C::update_url, Write::OmitNone),
      def("trustedCerts", &C::trusted_certs, Write::OmitEmpty), opt("mode", &C::mode, Write::OmitNone));
};
}  // namespace vl_protocol::fields
