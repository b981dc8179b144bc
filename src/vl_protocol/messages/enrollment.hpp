// Control messages that put the computer under a support company's management
// (invitation, code, result, release) and the console's tenant traffic, with
// the tenant record. Plain values; any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vl_protocol/fields.hpp"
#include "vl_protocol/json.hpp"
#include "vl_protocol/messages/branding.hpp"
#include "vl_protocol/result.hpp"
#include "vl_protocol/time.hpp"
#include "vl_protocol/uuid.hpp"

namespace vl_protocol::messages {

// The one struct in this header with its own serialize and deserialize. The message structs hold
// only data and equality, and their JSON layout is given by the matching Record specialization
// further down.
struct TenantInfo {
  Uuid id;
  std::string name;

  void serialize(std::string& out) const;
  static Result<TenantInfo> deserialize(const json::Value& v);
  bool operator==(const TenantInfo&) const = default;
};

// Agent to hub: the user's answer to the open invitation.
struct EnrollAnswer {
  // Has the same type and JSON key as EnrollInvite::invite_id, which is how an answer names its
  // invitation.
  Uuid invite_id;
  // A default-built answer is a refusal. The default does not stand in for a missing key on read,
  // because the record marks "accepted" as required.
  bool accepted = false;
  bool operator==(const EnrollAnswer&) const = default;
};

// Agent to hub: an enrollment code the user typed.
struct EnrollWithCode {
  std::string code;
  bool operator==(const EnrollWithCode&) const = default;
};

// Console traffic.
struct ListTenants {
  // Has no members, so two values are equal in every case and the message says everything by its
  // type alone.
  bool operator==(const ListTenants&) const = default;
};

// Console traffic.
struct InviteEnroll {
  std::string machine_id;
  Uuid tenant_id;
  bool operator==(const InviteEnroll&) const = default;
};

// Hub to agent: an invitation to be managed.
struct EnrollInvite {
  Uuid invite_id;
  std::string company;
  std::string tenant_name;
  std::string tech_name;
  time::Timestamp expires_at;
  // The one part of an invitation that may be absent; the identifier, the three names and the
  // expiry time are required by the record.
  std::optional<Branding> branding;
  bool operator==(const EnrollInvite&) const = default;
};

// Hub to agent: enrollment succeeded.
struct Enrolled {
  // Uses the same JSON key, "tenantKey", as the optional field of RegisterAgent, the agent's first
  // message on every connection.
  std::string tenant_key;
  std::string company;
  bool operator==(const Enrolled&) const = default;
};

// Hub to agent: enrollment failed.
struct EnrollFailed {
  // Free text is all the agent gets; there is no error code to branch on.
  std::string message;
  bool operator==(const EnrollFailed&) const = default;
};

// Hub to agent: the company gave the computer up.
struct Unenrolled {
  std::string company;
  bool operator==(const Unenrolled&) const = default;
};

// Console traffic.
struct Tenants {
  // An empty list and a missing list differ: the key is required, so "no tenants" has to be sent
  // as an empty array.
  std::vector<TenantInfo> tenants;
  bool operator==(const Tenants&) const = default;
};

// Console traffic.
struct EnrollResult {
  std::string machine_id;
  bool accepted = false;
  // Required whatever the value of accepted, so a result with nothing to say carries an empty
  // string.
  std::string message;
  bool operator==(const EnrollResult&) const = default;
};

}  // namespace vl_protocol::messages

namespace vl_protocol::fields {
// This specialization must be visible before code that reads or writes a TenantInfo, including the
// elements of Tenants, since C++ does not allow specializing a template after its first implicit
// instantiation.
template <>
struct Record<messages::TenantInfo> {
  using R = messages::TenantInfo;
  static constexpr std::string_view name = "TenantInfo";
  static constexpr auto fields = std::make_tuple(req("id", &R::id), req("name", &R::name));
};

template <>
struct Record<messages::EnrollAnswer> {
  using M = messages::EnrollAnswer;
  static constexpr std::string_view name = "EnrollAnswer";
  // The strings are the JSON keys and the member pointers say where the values live. A member can
  // be renamed freely as long as its pointer follows, but a changed string breaks peers that use
  // the old key.
  static constexpr auto fields =
      std::make_tuple(req("inviteId", &M::invite_id), req("accepted", &M::accepted));
};

template <>
struct Record<messages::EnrollWithCode> {
  static constexpr std::string_view name = "EnrollWithCode";
  static constexpr auto fields = std::make_tuple(req("code", &messages::EnrollWithCode::code));
};

template <>
struct Record<messages::ListTenants> {
  static constexpr std::string_view name = "ListTenants";
  // An explicit empty tuple: the message has no fields, but the record still needs the member so
  // that generic code can walk it.
  static constexpr auto fields = std::tuple<>{};
};

template <>
struct Record<messages::InviteEnroll> {
  using M = messages::InviteEnroll;
  static constexpr std::string_view name = "InviteEnroll";
  static constexpr auto fields =
      std::make_tuple(req("machineId", &M::machine_id), req("tenantId", &M::tenant_id));
};

template <>
struct Record<messages::EnrollInvite> {
  using M = messages::EnrollInvite;
  static constexpr std::string_view name = "EnrollInvite";
  // Tuple order matters as well as the keys, because records can also be read from an array by
  // position. Inserting an entry in the middle would shift the ones after it.
  static constexpr auto fields = std::make_tuple(
      req("inviteId", &M::invite_id), req("company", &M::company), req("tenantName", &M::tenant_name),
      req("techName", &M::tech_name), req("expiresAt", &M::expires_at), opt("branding", &M::branding));
};

template <>
struct Record<messages::Enrolled> {
  using M = messages::Enrolled;
  static constexpr std::string_view name = "Enrolled";
  static constexpr auto fields =
      std::make_tuple(req("tenantKey", &M::tenant_key), req("company", &M::company));
};

template <>
struct Record<messages::EnrollFailed> {
  static constexpr std::string_view name = "EnrollFailed";
  static constexpr auto fields = std::make_tuple(req("message", &messages::EnrollFailed::message));
};

template <>
struct Record<messages::Unenrolled> {
  static constexpr std::string_view name = "Unenrolled";
  static constexpr auto fields = std::make_tuple(req("company", &messages::Unenrolled::company));
};

template <>
struct Record<messages::Tenants> {
  static constexpr std::string_view name = "Tenants";
  static constexpr auto fields = std::make_tuple(req("tenants", &messages::Tenants::tenants));
};

template <>
struct Record<messages::EnrollResult> {
  using M = messages::EnrollResult;
  static constexpr std::string_view name = "EnrollResult";
  static constexpr auto fields = std::make_tuple(req("machineId", &M::machine_id),
                                                 req("accepted", &M::accepted), req("message", &M::message));
};
}  // namespace vl_protocol::fields
