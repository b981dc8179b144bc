/*
 * Checks how an address typed by a user becomes a WebSocket address for the hub and an HTTP base
 * address. Each input goes through both hub_url and http_base, which must accept or refuse it
 * together. The tables cover the guessed scheme, the default path, ports and the texts that are
 * refused.
 */
#include "vl_protocol/url.hpp"

#include <gtest/gtest.h>

namespace vl_protocol::url {
namespace {

// An expected result for both functions; an empty optional would mean refusal.
struct Case {
  std::string_view input;
  std::optional<std::string_view> hub;
  std::optional<std::string_view> base;
};

TEST(HubUrl, NormalisesTypedAddresses) {
  const Case cases[] = {
      {"relay", "wss://relay/hub/session", "https://relay"},
      {" relay/ ", "wss://relay/hub/session", "https://relay"},
      {"\t relay\n", "wss://relay/hub/session", "https://relay"},
      {"\u00A0relay\u3000", "wss://relay/hub/session", "https://relay"},
      {"relay//", "wss://relay/hub/session", "https://relay"},
      {"relay:8443", "wss://relay:8443/hub/session", "https://relay:8443"},
      {"Relay.LAN", "wss://Relay.LAN/hub/session", "https://Relay.LAN"},
      {"192.0.2.10", "wss://192.0.2.10/hub/session", "https://192.0.2.10"},
      {"192.0.2.10:8080", "ws://192.0.2.10:8080/hub/session", "http://192.0.2.10:8080"},
      {"192.0.2.10:0080/x", "ws://192.0.2.10:0080/x", "http://192.0.2.10:0080"},
      {"192.0.2.10:+8080", "ws://192.0.2.10:+8080/hub/session", "http://192.0.2.10:+8080"},
      {"::1:8080", "ws://::1:8080/hub/session", "http://::1:8080"},
      {"[2001:db8::1]:8080", "wss://[2001:db8::1]:8080/hub/session", "https://[2001:db8::1]:8080"},
      {"fe80::1", "wss://fe80::1/hub/session", "https://fe80::1"},
      {"WS://relay", "ws://relay/hub/session", "http://relay"},
      {"Http://relay:80/", "ws://relay:80/hub/session", "http://relay:80"},
      {"https://relay/custom/path", "wss://relay/custom/path", "https://relay"},
      {"wss://relay/hub?x=1", "wss://relay/hub?x=1", "https://relay"},
      {"wss://[2001:db8::1]:443/x", "wss://[2001:db8::1]:443/x", "https://[2001:db8::1]:443"},
      {"wss://[2001:db8::1]x", "wss://[2001:db8::1]x/hub/session", "https://[2001:db8::1]x"},
      {"wss://a:b:443", "wss://a:b:443/hub/session", "https://a:b:443"},
      {"wss://relay:+443", "wss://relay:+443/hub/session", "https://relay:+443"},
      // The guess looks only before the first "/": a path never changes the scheme.
      {"relay/a:80", "wss://relay/a:80", "https://relay"},
      {"192.0.2.10/x:80", "wss://192.0.2.10/x:80", "https://192.0.2.10"},
      {"Relay/Hub/Session", "wss://Relay/Hub/Session", "https://Relay"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hub_url(c.input), c.hub) << c.input;
    EXPECT_EQ(http_base(c.input), c.base) << c.input;
  }
}

TEST(HubUrl, RefusesWhatCannotBeAnAddress) {
  const std::string_view refused[] = {
      "192.0.2.10:0",
      "ftp://relay",
      "://relay",
      "relay/x://y",
      "wss://",
      "wss:///hub",
      "wss://[]",
      "wss://[2001:db8::1",
      "wss://relay:",
      "wss://relay:0",
      "wss://relay:65536",
      "wss://relay:-1",
      "wss://user@relay",
      // After a bracketed host the dialler would read "@" as user information and dial what follows.
      "[127.0.0.1]@attacker.example",
      "wss://[127.0.0.1]@attacker.example:443/hub",
      "wss://[::1]:443@attacker.example",
      "ws://[::1]x@attacker.example/hub",
      "wss://relay?x=1",
      "wss://r\u00E9lay",
      "relay hub",
      "wss://relay/a b",
      "",
      "   ",
      "///",
      "relay\thub",
      "wss://relay/a\u0085b",
      "wss://relay/\x7F",
      "wss://relay/\xC3",
      "wss://relay:++1",
      "wss://relay_x",
  };
  for (auto r : refused) {
    EXPECT_EQ(hub_url(r), std::nullopt) << r;
    EXPECT_EQ(http_base(r), std::nullopt) << r;
  }
}

TEST(HubUrl, PortLimitsAndLeadingZeros) {
  // 65535 is the highest port taken; 65536 is refused above. The limit applies to the value and
  // not to the number of digits, so twelve digits that amount to 443 pass and are kept as written.
  EXPECT_EQ(hub_url("wss://relay:65535"), "wss://relay:65535/hub/session");
  EXPECT_EQ(hub_url("wss://relay:000000000443"), "wss://relay:000000000443/hub/session");
  EXPECT_EQ(hub_url("wss://relay:1"), "wss://relay:1/hub/session");
  // Port 0 only passes the scheme guess, never the final check.
  EXPECT_EQ(hub_url("[::1]:0"), std::nullopt);
}

}  // namespace
}  // namespace vl_protocol::url
