// Control messages that pass between a technician's console and the hub: the
// agent directory, the technician's sign-in and the console's session
// requests. The agent reads them by the common rules and ignores them.
// Plain values; any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vl_protocol/bytes.hpp"
#include "vl_protocol/fields.hpp"
#include "vl_protocol/json.hpp"
#include "vl_protocol/messages/branding.hpp"
#include "vl_protocol/messages/features.hpp"
#include "vl_protocol/messages/inventory.hpp"
#include "vl_protocol/messages/registration.hpp"
#include "vl_protocol/result.hpp"
#include "vl_protocol/time.hpp"
#include "vl_protocol/uuid.hpp"

namespace vl_protocol::messages {

// --- agent directory --------------------------------------------------------

struct AgentInfo {
  // The first five members are required on read; each one after them may be absent and then keeps
  // its empty, false or none value.
  std::string machine_id;
  std::string display_name;
  std::string os;
  std::string agent_version;
  bool in_session = false;
  // Unlike in_session, this may be missing on read and is then false, so false does not prove that
  // the sender stated it.
  bool online = false;
  std::optional<time::Timestamp> last_seen;
  std::optional<std::string> tenant;
  std::optional<std::string> help;
  std::optional<std::string> alias;
  // A missing "tags" key reads as an empty list, so the two cases look the same to the reader.
  std::vector<std::string> tags;
  std::optional<Inventory> inventory;
  // Left out of the JSON when none, as is update below, so a record without them carries no trace
  // of either key.
  std::optional<std::string> update_channel;
  std::optional<ClientUpdateStatus> update;
  bool quick = false;

  void serialize(std::string& out) const;
  static Result<AgentInfo> deserialize(const json::Value& v);
  bool operator==(const AgentInfo&) const = default;
};

// Carries no data: the message type is the whole request, and two values always compare equal.
struct ListAgents {
  bool operator==(const ListAgents&) const = default;
};

// The list itself is required on read: an empty directory must be sent as an empty array, not by
// dropping the key.
struct Agents {
  std::vector<AgentInfo> agents;
  bool operator==(const Agents&) const = default;
};

// --- technician sign-in -----------------------------------------------------

// A Web Authentication assertion; its texts pass through undecoded.
struct PasskeyAssertion {
  std::string id;
  std::string client_data_json;
  std::string authenticator_data;
  std::string signature;
  // The one part of the assertion that may be absent; the four texts above must be present, though
  // an empty text is not rejected by this record.
  std::optional<std::string> user_handle;

  void serialize(std::string& out) const;
  static Result<PasskeyAssertion> deserialize(const json::Value& v);
  bool operator==(const PasskeyAssertion&) const = default;
};

// Empty like ListAgents; what matters is which alternative of ControlMsg is held.
struct PasskeyBegin {
  bool operator==(const PasskeyBegin&) const = default;
};

// Both texts are required on read and kept as they arrive, with no decoding or length check here.
struct PasskeyChallenge {
  std::string challenge;
  std::string rp_id;
  bool operator==(const PasskeyChallenge&) const = default;
};

// The three sign-in messages end with the same console flags.
struct AuthTechPasskey {
  // Nested under its own "credential" key, so the keys of the assertion never mix with the console
  // flags beside it.
  PasskeyAssertion credential;
  // The flag members must keep these exact names in all three sign-in messages, because
  // console_flags takes their addresses by name.
  bool trust_pins = false;
  bool update_status = false;
  bool branding = false;
  bool operator==(const AuthTechPasskey&) const = default;
};

// Both texts are required on read; neither is compared with the other here.
struct AuthTechCode {
  std::string code;
  std::string verifier;
  bool trust_pins = false;
  bool update_status = false;
  bool branding = false;
  bool operator==(const AuthTechCode&) const = default;
};

struct AuthTech {
  std::string token;
  bool trust_pins = false;
  bool update_status = false;
  // A bool here, whereas TechBranding has a member of the same name that holds the whole Branding
  // record.
  bool branding = false;
  bool operator==(const AuthTech&) const = default;
};

struct AuthOk {
  std::string tech_name;
  bool operator==(const AuthOk&) const = default;
};

struct TechSession {
  std::string token;
  // Stored as read: nothing in this type compares it with the clock, so an expired value still
  // parses.
  time::Timestamp expires_at;
  bool operator==(const TechSession&) const = default;
};

// The look is required here, while SessionStarted may come without one; partner is left out of the
// JSON when none.
struct TechBranding {
  Branding branding;
  std::optional<std::string> partner;
  bool operator==(const TechBranding&) const = default;
};

// --- session requests -------------------------------------------------------

struct RequestSession {
  std::string machine_id;
  std::string reason;
  // False when the key is missing, so an attended session is the default.
  bool unattended = false;
  // None is distinct from a Features value with everything off; in ConsentRequest, a field of the
  // same type reads none as all eight requested.
  std::optional<Features> features;
  bool operator==(const RequestSession&) const = default;
};

// Unlike CodeAttempt, either byte field may be absent (empty).
struct SubmitCode {
  Uuid session_id;
  // Plain Bytes rather than an optional, so a missing key and an empty value cannot be told apart
  // after reading.
  Bytes tech_share;
  Bytes confirm;
  bool operator==(const SubmitCode&) const = default;
};

// Ties the session id to the machine it is for; both are required on read.
struct SessionPending {
  Uuid session_id;
  std::string machine_id;
  bool operator==(const SessionPending&) const = default;
};

}  // namespace vl_protocol::messages

namespace vl_protocol::messages::detail {
// The console flags that end the three sign-in messages: written only when true.
template <class M>
constexpr auto console_flags() {
  using fields::def, fields::Write;
  // For example, an AuthTech with only trust_pins set writes its token and "trustPins": true, and
  // neither of the other two keys. A missing flag reads as false, so the round trip loses nothing.
  return std::make_tuple(def("trustPins", &M::trust_pins, Write::OmitFalse),
                         def("updateStatus", &M::update_status, Write::OmitFalse),
                         def("branding", &M::branding, Write::OmitFalse));
}
}  // namespace vl_protocol::messages::detail

namespace vl_protocol::fields {
// The table decides what travels: a member without an entry is neither written nor read, yet the
// defaulted operator== still compares it, so a round trip could then yield an unequal value. Entry
// order also gives the positions in the array form, so an entry inserted in the middle shifts
// those after it.
template <>
struct Record<messages::AgentInfo> {
  using R = messages::AgentInfo;
  // Spelled out apart from the C++ type, so renaming the struct leaves this text as it was.
  static constexpr std::string_view name = "AgentInfo";
  static constexpr auto fields = std::make_tuple(
      req("machineId", &R::machine_id), req("displayName", &R::display_name), req("os", &R::os),
      req("agentVersion", &R::agent_version), req("inSession", &R::in_session), def("online", &R::online),
      opt("lastSeen", &R::last_seen), opt("tenant", &R::tenant), opt("help", &R::help),
      opt("alias", &R::alias), def("tags", &R::tags), opt("inventory", &R::inventory),
      opt("updateChannel", &R::update_channel, Write::OmitNone), opt("update", &R::update, Write::OmitNone),
      def("quick", &R::quick, Write::OmitFalse));
};

template <>
struct Record<messages::ListAgents> {
  static constexpr std::string_view name = "ListAgents";
  // An empty tuple rather than no Record at all: the codecs still need a name and a field list for
  // a message without data.
  static constexpr auto fields = std::tuple<>{};
};

template <>
struct Record<messages::Agents> {
  static constexpr std::string_view name = "Agents";
  static constexpr auto fields = std::make_tuple(req("agents", &messages::Agents::agents));
};

// The wire keys are camelCase while the members are snake_case; nothing derives one from the
// other, so each pair is kept in step by hand.
template <>
struct Record<messages::PasskeyAssertion> {
  using R = messages::PasskeyAssertion;
  static constexpr std::string_view name = "PasskeyAssertion";
  static constexpr auto fields =
      std::make_tuple(req("id", &R::id), req("clientDataJson", &R::client_data_json),
                      req("authenticatorData", &R::authenticator_data), req("signature", &R::signature),
                      opt("userHandle", &R::user_handle));
};

template <>
struct Record<messages::PasskeyBegin> {
  static constexpr std::string_view name = "PasskeyBegin";
  static constexpr auto fields = std::tuple<>{};
};

template <>
struct Record<messages::PasskeyChallenge> {
  using M = messages::PasskeyChallenge;
  static constexpr std::string_view name = "PasskeyChallenge";
  static constexpr auto fields = std::make_tuple(req("challenge", &M::challenge), req("rpId", &M::rp_id));
};

// tuple_cat makes one flat table, so the flags sit beside "credential" in the same object and come
// last in entry order.
template <>
struct Record<messages::AuthTechPasskey> {
  using M = messages::AuthTechPasskey;
  static constexpr std::string_view name = "AuthTechPasskey";
  static constexpr auto fields = std::tuple_cat(std::make_tuple(req("credential", &M::credential)),
                                                messages::detail::console_flags<M>());
};

// The message's own required entries come before the shared flags, as in the other two sign-in
// tables; a flag added to console_flags reaches all three, and each struct then needs the member.
template <>
struct Record<messages::AuthTechCode> {
  using M = messages::AuthTechCode;
  static constexpr std::string_view name = "AuthTechCode";
  static constexpr auto fields =
      std::tuple_cat(std::make_tuple(req("code", &M::code), req("verifier", &M::verifier)),
                     messages::detail::console_flags<M>());
};

template <>
struct Record<messages::AuthTech> {
  using M = messages::AuthTech;
  static constexpr std::string_view name = "AuthTech";
  static constexpr auto fields =
      std::tuple_cat(std::make_tuple(req("token", &M::token)), messages::detail::console_flags<M>());
};

template <>
struct Record<messages::AuthOk> {
  static constexpr std::string_view name = "AuthOk";
  static constexpr auto fields = std::make_tuple(req("techName", &messages::AuthOk::tech_name));
};

template <>
struct Record<messages::TechSession> {
  using M = messages::TechSession;
  static constexpr std::string_view name = "TechSession";
  static constexpr auto fields = std::make_tuple(req("token", &M::token), req("expiresAt", &M::expires_at));
};

// "branding" holds an object here, but a true or false flag in the sign-in messages, so the key
// has a meaning only together with its message type.
template <>
struct Record<messages::TechBranding> {
  using M = messages::TechBranding;
  static constexpr std::string_view name = "TechBranding";
  static constexpr auto fields =
      std::make_tuple(req("branding", &M::branding), opt("partner", &M::partner, Write::OmitNone));
};

template <>
struct Record<messages::RequestSession> {
  using M = messages::RequestSession;
  static constexpr std::string_view name = "RequestSession";
  static constexpr auto fields =
      std::make_tuple(req("machineId", &M::machine_id), req("reason", &M::reason),
                      def("unattended", &M::unattended), opt("features", &M::features));
};

// The byte fields use def where CodeAttempt uses req: a message with only "sessionId" reads here
// with both empty, while CodeAttempt rejects it.
template <>
struct Record<messages::SubmitCode> {
  using M = messages::SubmitCode;
  static constexpr std::string_view name = "SubmitCode";
  static constexpr auto fields = std::make_tuple(
      req("sessionId", &M::session_id), def("techShare", &M::tech_share), def("confirm", &M::confirm));
};

// Same two members as the struct, both required; neither has a default to fall back on.
template <>
struct Record<messages::SessionPending> {
  using M = messages::SessionPending;
  static constexpr std::string_view name = "SessionPending";
  static constexpr auto fields =
      std::make_tuple(req("sessionId", &M::session_id), req("machineId", &M::machine_id));
};
}  // namespace vl_protocol::fields
