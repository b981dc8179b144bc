#include "vl_agent/state/config.hpp"

#include "vl_agent/state/bundle_trust.hpp"
#include "vl_agent/state/store_file.hpp"
#include "vl_agent/state/trust.hpp"
#include "vl_protocol/url.hpp"
#include "vl_protocol/utf8.hpp"

namespace vl_agent::config {

using vl_protocol::Result;

namespace {

// Selects the server address on the command line; the next argument is the address.
constexpr std::string_view kServerArgument = "--server";

}  // namespace

std::string default_channel() {
  return "stable";
}

Result<AgentConfig> AgentConfig::parse(std::string_view text) {
  return vl_protocol::fields::object_from_json<AgentConfig>(text);
}

void apply_overrides(AgentConfig& config, std::span<const std::string> args, const paths::Environment& env) {
  if (auto url = env.text_var("VL_SERVER_URL")) config.server_url = *url;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != kServerArgument) continue;
    if (i + 1 < args.size()) config.server_url = args[i + 1];
    break;
  }
}

AgentConfig AgentConfig::load(std::span<const std::string> args, const paths::Environment& env) {
  auto candidates = paths::trusted_bundle_files("config.json", env);
  const auto data_dir = paths::data_dir(env);
  candidates.push_back(data_dir / "config.json");
  AgentConfig config;
  for (const auto& candidate : candidates) {
    auto parsed = store_file::load_record<AgentConfig>(candidate);
    if (!parsed) continue;
    config = std::move(parsed).value();
    break;
  }
  apply_overrides(config, args, env);
  // An address that does not normalise is kept, so the dialler names the problem later.
  if (auto url = vl_protocol::url::hub_url(config.server_url)) config.server_url = std::move(*url);
  trust::apply(data_dir, config.trusted_certs);
  return config;
}

std::string AgentConfig::http_base() const {
  if (update_url && !vl_protocol::utf8::trim(*update_url).empty()) {
    if (auto hub = vl_protocol::url::hub_url(*update_url)) {
      if (auto base = vl_protocol::url::http_base(*hub)) return *base;
    }
  }
  if (auto base = vl_protocol::url::http_base(server_url)) return *base;
  return server_url;
}

}  // namespace vl_agent::config
