// The local message channel's wire form: the requests a front end writes to the agent's
// standard input (`In`) and the events the agent writes to its standard output (`Out`), one
// compact JSON object a line tagged by "type". Plain values and pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "vl_agent/engine/ui_messages.hpp"
#include "vl_protocol/fields.hpp"
#include "vl_protocol/messages/branding.hpp"
#include "vl_protocol/messages/end_reason.hpp"
#include "vl_protocol/messages/features.hpp"
#include "vl_protocol/result.hpp"
#include "vl_protocol/time.hpp"
#include "vl_protocol/uuid.hpp"

namespace vl_agent::ipc {

// One entry of the greeting's recent-session history.
struct HistoryItem {
  std::string ts;
  std::string event;
  std::string tech;
  bool operator==(const HistoryItem&) const = default;
};

namespace requests {

// Requests that are engine commands go to the engine as they are: one declaration each, in
// engine/ui_messages.hpp; the tables below give them their keys on the channel.
using Accept = net::UiCmd::Accept;
using Deny = net::UiCmd::Deny;
using Disconnect = net::UiCmd::Disconnect;
using SetViewOnly = net::UiCmd::SetViewOnly;
using SendChat = net::UiCmd::SendChat;
using RequestHelp = net::UiCmd::RequestHelp;
using EnrollAnswer = net::UiCmd::EnrollAnswer;
using EnrollCode = net::UiCmd::EnrollCode;

// A request that is one of the engine's commands (Accept...), which to_command hands on and
// serve_local leaves alone.
template <class R>
concept EngineCommand = std::is_constructible_v<net::UiCmd::Variant, const R&>;

struct SetCommandPassword {
  std::optional<std::string> current;
  std::string new_password;
  // The defaulted comparisons in this header go member by member. std::variant's own == needs one
  // on every alternative, so a new request or event without it would keep two `In` or `Out` values
  // from being compared.
  bool operator==(const SetCommandPassword&) const = default;
};
// Unlike in SetCommandPassword, `current` is a plain string: a removal that leaves it out is
// refused when the line is read, so a handler has no "not given" case to consider.
struct RemoveCommandPassword {
  std::string current;
  bool operator==(const RemoveCommandPassword&) const = default;
};
// The same shape as SetCommandPassword but a separate type, so that a visitor of `In` can tell the
// two passwords apart by overload. Making one an alias of the other would put the same type twice
// in the variant and break access by type.
struct SetUnattendedPassword {
  std::optional<std::string> current;
  std::string new_password;
  bool operator==(const SetUnattendedPassword&) const = default;
};
struct RemoveUnattendedPassword {
  std::string current;
  bool operator==(const RemoveUnattendedPassword&) const = default;
};
struct SetPolicy {
  vl_protocol::messages::Features policy;
  bool operator==(const SetPolicy&) const = default;
};
// Its own type: only the entries that read as trust entries reach the engine.
struct TrustCert {
  // Any number of strings, none included, is a readable request. An entry that is not a trust
  // entry does not make the line unreadable, so sorting such entries out is left to whoever
  // handles the request.
  std::vector<std::string> entries;
  bool operator==(const TrustCert&) const = default;
};
struct Status {
  bool operator==(const Status&) const = default;
};

}  // namespace requests

using In = std::variant<requests::Accept, requests::Deny, requests::Disconnect, requests::SetViewOnly,
                        requests::SendChat, requests::RequestHelp, requests::SetCommandPassword,
                        requests::RemoveCommandPassword, requests::SetUnattendedPassword,
                        requests::RemoveUnattendedPassword, requests::SetPolicy, requests::TrustCert,
                        requests::EnrollAnswer, requests::EnrollCode, requests::Status>;

namespace events {

// The two password flags say only whether a password is set; the passwords themselves are not part
// of the event. All flags start as false, so a sender that forgets one announces "not set".
struct Hello {
  std::string machine_id;
  std::string version;
  bool command_password_set = false;
  // Written in full because `events::Branding` further down is the event, while this is the
  // protocol's value.
  vl_protocol::messages::Branding branding;
  std::vector<HistoryItem> history;
  std::string server_url;
  bool unattended_set = false;
  vl_protocol::messages::Features policy;
  bool quick = false;
  std::string company;
  bool operator==(const Hello&) const = default;
};
// The hub's registration, with the id in groups for reading.
struct Registered : net::UiEvent::Registered {
  // The base holds the engine's part, so an aggregate initialiser gives it first, as in
  // Registered{base, grouped}. The defaulted == compares the base and then this member: two events
  // with one id but different grouping are unequal.
  std::string id_grouped;
  bool operator==(const Registered&) const = default;
};
// The engine's other events go out as the engine reports them: one declaration each, in
// engine/ui_messages.hpp; the tables below give them their keys on the channel.
using EnrollInvite = net::UiEvent::EnrollInvite;
using Enrollment = net::UiEvent::Enrollment;
using Connection = net::UiEvent::Connection;
using Consent = net::UiEvent::Consent;
using Code = net::UiEvent::Code;
using Started = net::UiEvent::Started;
using Ended = net::UiEvent::Ended;
using SecureDesktop = net::UiEvent::SecureDesktop;
using Activity = net::UiEvent::Activity;
using Branding = net::UiEvent::Branding;
using Chat = net::UiEvent::Chat;
using Elevated = net::UiEvent::Elevated;
// `ok` tells how the request went and `command_password_set` tells the state, so they vary
// independently: a refused removal can be ok=false with the flag true. The default is a failure,
// so a result left unfilled does not read as success.
struct PasswordResult {
  bool ok = false;
  std::string message;
  bool command_password_set = false;
  bool operator==(const PasswordResult&) const = default;
};
struct UnattendedResult {
  bool ok = false;
  std::string message;
  bool unattended_set = false;
  bool operator==(const UnattendedResult&) const = default;
};
// `policy` goes out with a failed result too, since every key is written. The sender has to fill
// it in both cases, or the front end receives a default-constructed Features.
struct PolicyResult {
  bool ok = false;
  std::string message;
  vl_protocol::messages::Features policy;
  bool operator==(const PolicyResult&) const = default;
};
// The refused certificate as the front end shows it and the entries that would trust it.
struct Untrusted {
  // The plain and the grouped fingerprint travel side by side, so the front end needs no grouping
  // rule of its own; whoever fills the event must derive both from the same certificate.
  std::string server;
  std::string fingerprint;
  std::string fingerprint_grouped;
  std::string subject;
  std::string issuer;
  std::vector<std::string> previous;
  // Strings like TrustCert::entries, so a front end can send them back unchanged in that request.
  std::vector<std::string> trust_entries;
  bool operator==(const Untrusted&) const = default;
};

}  // namespace events

using Out = std::variant<events::Hello, events::Registered, events::EnrollInvite, events::Enrollment,
                         events::Connection, events::Consent, events::Code, events::Started, events::Ended,
                         events::SecureDesktop, events::Activity, events::Branding, events::PasswordResult,
                         events::UnattendedResult, events::PolicyResult, events::Chat, events::Elevated,
                         events::Untrusted>;

// One request line, its line end removed. Unreadable: not exactly one JSON value, no object
// or array, a missing, repeated or unknown "type", a missing, repeated or mistyped field, or
// surplus array elements (except for the two requests without fields, which ignore them).
vl_protocol::Result<In> read_request(std::string_view line);

// The compact object, "type" first and every key of the event in its fixed order; no line end.
std::string write_event(const Out& event);

}  // namespace vl_agent::ipc

namespace vl_protocol::fields {

// A specialisation has to belong to the namespace of the primary template and be declared before
// the first use that would instantiate it. Hello's `history` needs this table for its elements, so
// it stands ahead of the Hello table.
template <>
struct Record<vl_agent::ipc::HistoryItem> {
  using T = vl_agent::ipc::HistoryItem;
  static constexpr std::string_view name = "HistoryItem";
  // Each entry pairs a key with a member pointer. The compiler checks the member but not the key:
  // renaming a member breaks the build, while changing the text of a key compiles and silently
  // alters the channel.
  static constexpr auto fields =
      std::make_tuple(req("ts", &T::ts), req("event", &T::event), req("tech", &T::tech));
};

// --- requests ---

template <>
struct Record<vl_agent::ipc::requests::Accept> {
  using T = vl_agent::ipc::requests::Accept;
  // T is an alias of the engine's own struct, so this specialises Record for that struct itself,
  // and a second table for it in the same translation unit would be a redefinition. The same holds
  // for each aliased request and event below.
  static constexpr std::string_view name = "Accept";
  // The front end returns the `sessionId` that the Consent event carries, which ties the answer to
  // its question. The order of a request's table matters to its array form, where elements have no
  // keys and can only be told apart by position.
  static constexpr auto fields = std::make_tuple(req("sessionId", &T::session_id));
};
template <>
struct Record<vl_agent::ipc::requests::Deny> {
  using T = vl_agent::ipc::requests::Deny;
  static constexpr std::string_view name = "Deny";
  static constexpr auto fields = std::make_tuple(req("sessionId", &T::session_id));
};
template <>
struct Record<vl_agent::ipc::requests::Disconnect> {
  static constexpr std::string_view name = "Disconnect";
  // An empty tuple, and no T alias, since there is no member to point at. Extra array elements are
  // ignored here, whereas they make a request with fields unreadable.
  static constexpr auto fields = std::make_tuple();
};
template <>
struct Record<vl_agent::ipc::requests::SetViewOnly> {
  using T = vl_agent::ipc::requests::SetViewOnly;
  static constexpr std::string_view name = "SetViewOnly";
  static constexpr auto fields = std::make_tuple(req("viewOnly", &T::view_only));
};
template <>
struct Record<vl_agent::ipc::requests::SendChat> {
  using T = vl_agent::ipc::requests::SendChat;
  static constexpr std::string_view name = "SendChat";
  static constexpr auto fields = std::make_tuple(req("text", &T::text));
};
template <>
struct Record<vl_agent::ipc::requests::RequestHelp> {
  using T = vl_agent::ipc::requests::RequestHelp;
  static constexpr std::string_view name = "RequestHelp";
  // The key is required even when there is nothing to say: among the requests, only the two
  // password setters have a field that can be left out.
  static constexpr auto fields = std::make_tuple(req("message", &T::message));
};
// `current` may be absent or null in the object form; the array form needs its element.
template <>
struct Record<vl_agent::ipc::requests::SetCommandPassword> {
  using T = vl_agent::ipc::requests::SetCommandPassword;
  static constexpr std::string_view name = "SetCommandPassword";
  // The two fields read differently. With only "new":"abc" in the object, `current` becomes
  // nullopt, as it does for "current":null; leaving out `new` makes the line unreadable. In the
  // array form `current` needs its element even when no password is given, or the new password
  // would move into its place. The key is `new` but the member `new_password`, because `new` is a
  // C++ keyword. Both fields are marked secret, and a password field added later needs the mark as
  // well.
  static constexpr auto fields = std::make_tuple(
      secret(field<codec_for<std::optional<std::string>>>("current", &T::current, Read::OptionalInObject)),
      secret(req("new", &T::new_password)));
};
template <>
struct Record<vl_agent::ipc::requests::RemoveCommandPassword> {
  using T = vl_agent::ipc::requests::RemoveCommandPassword;
  static constexpr std::string_view name = "RemoveCommandPassword";
  static constexpr auto fields = std::make_tuple(secret(req("current", &T::current)));
};
template <>
struct Record<vl_agent::ipc::requests::SetUnattendedPassword> {
  using T = vl_agent::ipc::requests::SetUnattendedPassword;
  static constexpr std::string_view name = "SetUnattendedPassword";
  // Key for key the same as the SetCommandPassword table. Nothing ties the two together, so a
  // change to how one setter reads `current` has to be made in both.
  static constexpr auto fields = std::make_tuple(
      secret(field<codec_for<std::optional<std::string>>>("current", &T::current, Read::OptionalInObject)),
      secret(req("new", &T::new_password)));
};
template <>
struct Record<vl_agent::ipc::requests::RemoveUnattendedPassword> {
  using T = vl_agent::ipc::requests::RemoveUnattendedPassword;
  static constexpr std::string_view name = "RemoveUnattendedPassword";
  static constexpr auto fields = std::make_tuple(secret(req("current", &T::current)));
};
template <>
struct Record<vl_agent::ipc::requests::SetPolicy> {
  using T = vl_agent::ipc::requests::SetPolicy;
  static constexpr std::string_view name = "SetPolicy";
  static constexpr auto fields = std::make_tuple(req("policy", &T::policy));
};
template <>
struct Record<vl_agent::ipc::requests::TrustCert> {
  using T = vl_agent::ipc::requests::TrustCert;
  static constexpr std::string_view name = "TrustCert";
  static constexpr auto fields = std::make_tuple(req("entries", &T::entries));
};
template <>
struct Record<vl_agent::ipc::requests::EnrollAnswer> {
  using T = vl_agent::ipc::requests::EnrollAnswer;
  static constexpr std::string_view name = "EnrollAnswer";
  // `inviteId` repeats the one from EnrollInvite. One request with a flag covers both answers,
  // unlike Accept and Deny, which are two types; since `accepted` is required, a line without it
  // is unreadable and not taken for a refusal.
  static constexpr auto fields =
      std::make_tuple(req("inviteId", &T::invite_id), req("accepted", &T::accepted));
};
template <>
struct Record<vl_agent::ipc::requests::EnrollCode> {
  using T = vl_agent::ipc::requests::EnrollCode;
  static constexpr std::string_view name = "EnrollCode";
  static constexpr auto fields = std::make_tuple(req("code", &T::code));
};
template <>
struct Record<vl_agent::ipc::requests::Status> {
  static constexpr std::string_view name = "Status";
  static constexpr auto fields = std::make_tuple();
};

// --- events ---

template <>
struct Record<vl_agent::ipc::events::Hello> {
  using T = vl_agent::ipc::events::Hello;
  static constexpr std::string_view name = "Hello";
  // For an event the tuple order is the order of the keys on the line, so an entry inserted in the
  // middle moves the later keys. `branding`, `history` and `policy` are nested values, each
  // needing a codec for its own type.
  static constexpr auto fields = std::make_tuple(
      req("machineId", &T::machine_id), req("version", &T::version),
      req("commandPasswordSet", &T::command_password_set), req("branding", &T::branding),
      req("history", &T::history), req("serverUrl", &T::server_url), req("unattendedSet", &T::unattended_set),
      req("policy", &T::policy), req("quick", &T::quick), req("company", &T::company));
};
template <>
struct Record<vl_agent::ipc::events::Registered> {
  using T = vl_agent::ipc::events::Registered;
  static constexpr std::string_view name = "Registered";
  // `idGrouped` follows `id` on the line although its member comes after the whole base in the
  // struct: this table decides the order, not the declaration. `id`, `quick`, `enroll` and
  // `company` are inherited, so &T::id is a pointer to a member of the base, and `req` has to
  // accept that for T.
  static constexpr auto fields =
      std::make_tuple(req("id", &T::id), req("idGrouped", &T::id_grouped), req("quick", &T::quick),
                      req("enroll", &T::enroll), req("company", &T::company));
};
template <>
struct Record<vl_agent::ipc::events::EnrollInvite> {
  using T = vl_agent::ipc::events::EnrollInvite;
  static constexpr std::string_view name = "EnrollInvite";
  // A member added to the engine's struct is not sent until it is listed here, and the build gives
  // no hint of it.
  static constexpr auto fields = std::make_tuple(
      req("inviteId", &T::invite_id), req("company", &T::company), req("tenantName", &T::tenant_name),
      req("techName", &T::tech_name), req("expiresAt", &T::expires_at));
};
template <>
struct Record<vl_agent::ipc::events::Enrollment> {
  using T = vl_agent::ipc::events::Enrollment;
  static constexpr std::string_view name = "Enrollment";
  static constexpr auto fields = std::make_tuple(req("ok", &T::ok), req("managed", &T::managed),
                                                 req("company", &T::company), req("message", &T::message));
};
template <>
struct Record<vl_agent::ipc::events::Connection> {
  using T = vl_agent::ipc::events::Connection;
  static constexpr std::string_view name = "Connection";
  // Key and member differ here: `detail` on the channel is `text` in the engine's struct, so a
  // search for the one does not find the other.
  static constexpr auto fields = std::make_tuple(req("connected", &T::connected), req("detail", &T::text));
};
template <>
struct Record<vl_agent::ipc::events::Consent> {
  using T = vl_agent::ipc::events::Consent;
  static constexpr std::string_view name = "Consent";
  static constexpr auto fields =
      std::make_tuple(req("sessionId", &T::session_id), req("techName", &T::tech_name),
                      req("reason", &T::reason), req("features", &T::features));
};
template <>
struct Record<vl_agent::ipc::events::Code> {
  using T = vl_agent::ipc::events::Code;
  static constexpr std::string_view name = "Code";
  static constexpr auto fields = std::make_tuple(req("code", &T::code), req("expiresAt", &T::expires_at));
};
template <>
struct Record<vl_agent::ipc::events::Started> {
  using T = vl_agent::ipc::events::Started;
  static constexpr std::string_view name = "Started";
  static constexpr auto fields = std::make_tuple(
      req("techName", &T::tech_name), req("unattended", &T::unattended), req("screen", &T::screen));
};
template <>
struct Record<vl_agent::ipc::events::Ended> {
  using T = vl_agent::ipc::events::Ended;
  static constexpr std::string_view name = "Ended";
  static constexpr auto fields = std::make_tuple(req("reason", &T::reason));
};
template <>
struct Record<vl_agent::ipc::events::SecureDesktop> {
  using T = vl_agent::ipc::events::SecureDesktop;
  static constexpr std::string_view name = "SecureDesktop";
  static constexpr auto fields = std::make_tuple(req("active", &T::active));
};
template <>
struct Record<vl_agent::ipc::events::Activity> {
  using T = vl_agent::ipc::events::Activity;
  static constexpr std::string_view name = "Activity";
  static constexpr auto fields = std::make_tuple(req("text", &T::text));
};
template <>
struct Record<vl_agent::ipc::events::Branding> {
  using T = vl_agent::ipc::events::Branding;
  static constexpr std::string_view name = "Branding";
  static constexpr auto fields = std::make_tuple(req("branding", &T::branding));
};
template <>
struct Record<vl_agent::ipc::events::PasswordResult> {
  using T = vl_agent::ipc::events::PasswordResult;
  static constexpr std::string_view name = "PasswordResult";
  static constexpr auto fields = std::make_tuple(req("ok", &T::ok), req("message", &T::message),
                                                 req("commandPasswordSet", &T::command_password_set));
};
template <>
struct Record<vl_agent::ipc::events::UnattendedResult> {
  using T = vl_agent::ipc::events::UnattendedResult;
  static constexpr std::string_view name = "UnattendedResult";
  static constexpr auto fields = std::make_tuple(req("ok", &T::ok), req("message", &T::message),
                                                 req("unattendedSet", &T::unattended_set));
};
template <>
struct Record<vl_agent::ipc::events::PolicyResult> {
  using T = vl_agent::ipc::events::PolicyResult;
  static constexpr std::string_view name = "PolicyResult";
  static constexpr auto fields =
      std::make_tuple(req("ok", &T::ok), req("message", &T::message), req("policy", &T::policy));
};
template <>
struct Record<vl_agent::ipc::events::Chat> {
  using T = vl_agent::ipc::events::Chat;
  static constexpr std::string_view name = "Chat";
  static constexpr auto fields =
      std::make_tuple(req("from", &T::from), req("text", &T::text), req("mine", &T::mine));
};
template <>
struct Record<vl_agent::ipc::events::Elevated> {
  using T = vl_agent::ipc::events::Elevated;
  static constexpr std::string_view name = "Elevated";
  static constexpr auto fields = std::make_tuple(req("running", &T::running));
};
template <>
struct Record<vl_agent::ipc::events::Untrusted> {
  using T = vl_agent::ipc::events::Untrusted;
  static constexpr std::string_view name = "Untrusted";
  // `trustEntries` leaves under a different key from the one it returns under: TrustCert takes the
  // list as `entries`.
  static constexpr auto fields = std::make_tuple(
      req("server", &T::server), req("fingerprint", &T::fingerprint),
      req("fingerprintGrouped", &T::fingerprint_grouped), req("subject", &T::subject),
      req("issuer", &T::issuer), req("previous", &T::previous), req("trustEntries", &T::trust_entries));
};

}  // namespace vl_protocol::fields
