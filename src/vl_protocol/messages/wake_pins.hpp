// Control messages of two small hub services: Wake-on-LAN requests (the one
// the agent carries out and the console's) and the hub's certificate pins.
// Plain values; any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vl_protocol/fields.hpp"

namespace vl_protocol::messages {

// Hub to agent: wake another machine of the local network.
struct WakeOnLan {
  std::string target;
  std::vector<std::string> macs;  // as the hub sent them; the engine parses them
  std::vector<std::string> ips;   // IPv4 texts whose /24 broadcast also gets packets
  bool operator==(const WakeOnLan&) const = default;
};

// Console traffic.
struct WakeClient {
  std::string machine_id;
  bool operator==(const WakeClient&) const = default;
};

// Console traffic.
struct WakeResult {
  std::string machine_id;
  bool ok = false;
  std::optional<std::string> helper;
  std::string message;
  bool operator==(const WakeResult&) const = default;
};

// Hub to agent: pins for the hub's own certificate.
struct TrustPins {
  std::vector<std::string> pins;
  std::vector<std::string> spki;
  bool operator==(const TrustPins&) const = default;
};

}  // namespace vl_protocol::messages

namespace vl_protocol::fields {
template <>
struct Record<messages::WakeOnLan> {
  using M = messages::WakeOnLan;
  static constexpr std::string_view name = "WakeOnLan";
  static constexpr auto fields =
      std::make_tuple(req("target", &M::target), req("macs", &M::macs), def("ips", &M::ips));
};

template <>
struct Record<messages::WakeClient> {
  static constexpr std::string_view name = "WakeClient";
  static constexpr auto fields = std::make_tuple(req("machineId", &messages::WakeClient::machine_id));
};

template <>
struct Record<messages::WakeResult> {
  using M = messages::WakeResult;
  static constexpr std::string_view name = "WakeResult";
  static constexpr auto fields = std::make_tuple(req("machineId", &M::machine_id), req("ok", &M::ok),
                                                 opt("helper", &M::helper), req("message", &M::message));
};

template <>
struct Record<messages::TrustPins> {
  using M = messages::TrustPins;
  static constexpr std::string_view name = "TrustPins";
  static constexpr auto fields = std::make_tuple(req("pins", &M::pins), def("spki", &M::spki));
};
}  // namespace vl_protocol::fields
