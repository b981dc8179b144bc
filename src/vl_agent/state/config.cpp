/*
 * Builds the agent's settings in layers: a configuration file or the defaults, then the address
 * overrides, then the rewriting of the server address into a hub URL, and last the trusted
 * certificates. A bad address does not stop load; the text is kept and undialable supplies the
 * sentence stored in server_refused. That function lets the dialler's own parser decide and looks
 * for a cause only after it fails. http_base later derives the update address from the finished
 * values.
 */
#include "vl_agent/state/config.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include "vl_agent/state/bundle_trust.hpp"
#include "vl_agent/state/trust.hpp"
#include "vl_protocol/dial/internal.hpp"
#include "vl_protocol/url.hpp"
#include "vl_protocol/utf8.hpp"

namespace vl_agent::config {

using vl_protocol::Result;

namespace {

// Selects the server address on the command line; the next argument is the address.
constexpr std::string_view kServerArgument = "--server";

// Accepts a bare address only: brackets or a port make inet_pton fail. It needs a terminated
// string, hence no string_view.
bool is_ipv6(const std::string& text) {
  in6_addr address{};
  return ::inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

// The authority with an IPv6 host put in brackets, as the dialler needs it; none when the
// authority holds no such host. A last ":" before digits is read as the port first, as the
// normalisation reads it.
std::optional<std::string> bracketed(std::string_view authority) {
  if (authority.find('[') != std::string_view::npos) return std::nullopt;
  // "::1:8080" splits into host "::1" and port "8080" and gives "[::1]:8080", although the whole
  // is a valid address too. "fe80::1" leaves the host "fe80:", which is invalid, so the whole text
  // is tried below and gives "[fe80::1]".
  if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = authority.substr(colon + 1);
    // The plus sign is dropped for the digit test only; the returned text keeps it.
    if (!port.empty() && port.front() == '+') port.remove_prefix(1);
    const std::string host(authority.substr(0, colon));
    if (!port.empty() && port.find_first_not_of("0123456789") == std::string_view::npos && is_ipv6(host))
      return "[" + host + "]:" + std::string(authority.substr(colon + 1));
  }
  if (is_ipv6(std::string(authority))) return "[" + std::string(authority) + "]";
  return std::nullopt;
}

std::string dialler_text(const vl_protocol::dial::WsError& error) {
  if (const auto* url = std::get_if<vl_protocol::dial::UrlError>(&error)) return url->text;
  if (const auto* other = std::get_if<vl_protocol::dial::OtherError>(&error)) return other->text;
  return "unreadable address";
}

}  // namespace

Result<AgentConfig> AgentConfig::parse(std::string_view text) {
  auto file = vl_updater::parse_config_file(text);
  if (!file) return vl_protocol::err(std::move(file).error());
  // server_refused stays empty: parsing does not judge the address, load does.
  return AgentConfig{std::move(file).value(), std::nullopt};
}

std::vector<std::filesystem::path> candidate_files(const std::filesystem::path& data_dir,
                                                   const runtime::Environment& env) {
  // Order is precedence: the data directory's file is used only when no bundle file can be.
  auto candidates = paths::trusted_bundle_files("config.json", env);
  candidates.push_back(data_dir / "config.json");
  return candidates;
}

void apply_overrides(AgentConfig& config, std::span<const std::string> args,
                     const runtime::Environment& env) {
  // Runs before the arguments are read, so that --server wins over the variable.
  if (auto url = env.text_var("VL_SERVER_URL")) config.server_url = *url;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Ends at the first match: "--server a --server b" gives "a", and a lone "--server" at the end
    // leaves the address as it was.
    if (args[i] != kServerArgument) continue;
    if (i + 1 < args.size()) config.server_url = args[i + 1];
    break;
  }
}

AgentConfig AgentConfig::load(std::span<const std::string> args, const runtime::Environment& env) {
  const auto data_dir = paths::data_dir(env);
  AgentConfig config;
  if (auto file = vl_updater::first_config_file(candidate_files(data_dir, env)))
    static_cast<vl_updater::ConfigFile&>(config) = std::move(*file);
  apply_overrides(config, args, env);
  // An address that does not normalise is kept, so the dialler names the problem later.
  const std::string typed = config.server_url;
  // Overwrites server_url on success, which is why `typed` was copied first: the refusal quotes
  // what the user entered.
  const bool normalised = [&] {
    auto url = vl_protocol::url::hub_url(config.server_url);
    if (url) config.server_url = std::move(*url);
    return url.has_value();
  }();
  config.server_refused = undialable(typed, config.server_url, normalised);
  trust::apply(data_dir, config.trusted_certs);
  return config;
}

std::optional<std::string> undialable(std::string_view typed, std::string_view url, bool normalised) {
  const auto parsed = vl_protocol::dial::parse_ws_url(url);
  // The dialler has the last word: an address it can read passes even when normalisation failed.
  if (parsed) return std::nullopt;
  if (!normalised)
    return fmt::format(
        "the server address \"{}\" is not a hub address: give a host name or IP address with an optional "
        "port, or a ws, wss, http or https URL",
        typed);
  // Takes "://" for granted, so addresses that failed normalisation must have returned above;
  // without the mark, npos + 3 would wrap to 2 and cut the text at the wrong place.
  const std::string_view rest = url.substr(url.find("://") + 3);
  // The authority ends at the first "/", or at the end of the text when there is none.
  if (auto fixed = bracketed(rest.substr(0, rest.find('/'))))
    return fmt::format(
        "the server address \"{}\" cannot be dialled: an IPv6 address needs its brackets, as in {}", typed,
        *fixed);
  return fmt::format("the server address \"{}\" cannot be dialled ({})", typed, dialler_text(parsed.error()));
}

std::string AgentConfig::http_base() const {
  // A blank updateUrl counts as unset, and one that yields no base address falls through to the
  // server's.
  if (update_url && !vl_protocol::utf8::trim(*update_url).empty()) {
    if (auto hub = vl_protocol::url::hub_url(*update_url)) {
      if (auto base = vl_protocol::url::http_base(*hub)) return *base;
    }
  }
  if (auto base = vl_protocol::url::http_base(server_url)) return *base;
  return server_url;
}

}  // namespace vl_agent::config
