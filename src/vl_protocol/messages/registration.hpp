// Control messages with which the agent makes itself known to the hub and keeps
// it informed (registration, inventory updates, client-update status, help
// requests, hub errors), the client-update status record and the checks the
// engine applies to an update channel and a package identifier.
// Plain values and pure functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "vl_protocol/fields.hpp"
#include "vl_protocol/json.hpp"
#include "vl_protocol/messages/branding.hpp"
#include "vl_protocol/messages/inventory.hpp"
#include "vl_protocol/result.hpp"
#include "vl_protocol/time.hpp"

namespace vl_protocol::messages {

// The self-update status of one client; every field may be absent on read.
struct ClientUpdateStatus {
  std::string current;
  std::optional<std::string> available;
  std::string state;  // one word; this agent only ever says "disabled"
  std::string message;
  std::string channel;
  std::optional<time::Timestamp> checked;

  void serialize(std::string& out) const;
  static Result<ClientUpdateStatus> deserialize(const json::Value& v);
  bool operator==(const ClientUpdateStatus&) const = default;
};

// Agent to hub, first on every connection.
struct RegisterAgent {
  std::string machine_id;
  std::string display_name;
  std::string agent_version;
  std::string os;  // "linux x86_64"
  std::optional<std::string> tenant_key;
  std::optional<Inventory> inventory;  // none in quick-support mode
  bool quick = false;
  bool operator==(const RegisterAgent&) const = default;
};

// Hub to agent: the answer to RegisterAgent.
struct Registered {
  std::string machine_id;  // the support ID shown to the user
  std::optional<Branding> branding;
  bool inventory_updates = false;
  bool escrow_bitlocker = false;
  std::optional<std::string> update_channel;  // not validated on read
  bool quick = false;
  bool enroll = false;
  bool operator==(const Registered&) const = default;
};

// Agent to hub.
struct InventoryUpdate {
  Inventory inventory;
  bool operator==(const InventoryUpdate&) const = default;
};

// Hub to agent.
struct CheckUpdatesNow {
  bool operator==(const CheckUpdatesNow&) const = default;
};

// Agent to hub.
struct UpdateStatus {
  std::string machine_id;
  ClientUpdateStatus status;
  bool operator==(const UpdateStatus&) const = default;
};

// Console traffic.
struct UpdateClientNow {
  std::string machine_id;
  bool operator==(const UpdateClientNow&) const = default;
};

// Agent to hub; an empty message withdraws the request.
struct HelpRequest {
  std::string message;
  bool operator==(const HelpRequest&) const = default;
};

// Console traffic.
struct HelpRequested {
  std::string machine_id;
  std::string display_name;
  std::string message;
  bool operator==(const HelpRequested&) const = default;
};

// Hub to agent.
struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};

// True exactly for "stable" and "test", byte for byte.
bool valid_update_channel(std::string_view channel);

// Longest package identifier that may go into a package command.
inline constexpr std::size_t kMaxPackageIdLength = 128;

// 1 to 128 ASCII letters, digits, "+", "-", "." and "_", beginning with a letter or digit.
bool valid_package_id(std::string_view id);

}  // namespace vl_protocol::messages

namespace vl_protocol::fields {
template <>
struct Record<messages::ClientUpdateStatus> {
  using S = messages::ClientUpdateStatus;
  static constexpr std::string_view name = "ClientUpdateStatus";
  static constexpr auto fields = std::make_tuple(
      def("current", &S::current), opt("available", &S::available, Write::OmitNone), def("state", &S::state),
      def("message", &S::message), def("channel", &S::channel), opt("checked", &S::checked, Write::OmitNone));
};

template <>
struct Record<messages::RegisterAgent> {
  using M = messages::RegisterAgent;
  static constexpr std::string_view name = "RegisterAgent";
  static constexpr auto fields = std::make_tuple(
      req("machineId", &M::machine_id), req("displayName", &M::display_name),
      req("agentVersion", &M::agent_version), req("os", &M::os), opt("tenantKey", &M::tenant_key),
      opt("inventory", &M::inventory), def("quick", &M::quick, Write::OmitFalse));
};

template <>
struct Record<messages::Registered> {
  using M = messages::Registered;
  static constexpr std::string_view name = "Registered";
  static constexpr auto fields = std::make_tuple(
      req("machineId", &M::machine_id), opt("branding", &M::branding),
      def("inventoryUpdates", &M::inventory_updates), def("escrowBitlocker", &M::escrow_bitlocker),
      opt("updateChannel", &M::update_channel, Write::OmitNone), def("quick", &M::quick, Write::OmitFalse),
      def("enroll", &M::enroll, Write::OmitFalse));
};

template <>
struct Record<messages::InventoryUpdate> {
  static constexpr std::string_view name = "InventoryUpdate";
  static constexpr auto fields = std::make_tuple(req("inventory", &messages::InventoryUpdate::inventory));
};

template <>
struct Record<messages::CheckUpdatesNow> {
  static constexpr std::string_view name = "CheckUpdatesNow";
  static constexpr auto fields = std::tuple<>{};
};

template <>
struct Record<messages::UpdateStatus> {
  using M = messages::UpdateStatus;
  static constexpr std::string_view name = "UpdateStatus";
  static constexpr auto fields = std::make_tuple(req("machineId", &M::machine_id), req("status", &M::status));
};

template <>
struct Record<messages::UpdateClientNow> {
  static constexpr std::string_view name = "UpdateClientNow";
  static constexpr auto fields = std::make_tuple(req("machineId", &messages::UpdateClientNow::machine_id));
};

template <>
struct Record<messages::HelpRequest> {
  static constexpr std::string_view name = "HelpRequest";
  static constexpr auto fields = std::make_tuple(req("message", &messages::HelpRequest::message));
};

template <>
struct Record<messages::HelpRequested> {
  using M = messages::HelpRequested;
  static constexpr std::string_view name = "HelpRequested";
  static constexpr auto fields = std::make_tuple(
      req("machineId", &M::machine_id), req("displayName", &M::display_name), req("message", &M::message));
};

template <>
struct Record<messages::Error> {
  static constexpr std::string_view name = "Error";
  static constexpr auto fields = std::make_tuple(req("message", &messages::Error::message));
};
}  // namespace vl_protocol::fields
