// The hub's control channel: one ControlMsg per WebSocket text frame, written
// as one compact JSON object tagged by "type" and read from the object or the
// array form. The engine is its only writer and reader. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "vl_protocol/messages/bitlocker.hpp"
#include "vl_protocol/messages/consent.hpp"
#include "vl_protocol/messages/console.hpp"
#include "vl_protocol/messages/enrollment.hpp"
#include "vl_protocol/messages/registration.hpp"
#include "vl_protocol/messages/wake_pins.hpp"
#include "vl_protocol/result.hpp"

namespace vl_protocol::messages {

struct ControlMsg {
  // In tag-table order: the order of the names in the unknown-variant error.
  using Variant =
      std::variant<RegisterAgent, EnrollAnswer, EnrollWithCode, BitLockerReport, InventoryUpdate,
                   ConsentResponse, CodeVerdict, HelpRequest, PasskeyBegin, AuthTechPasskey, AuthTechCode,
                   ListTenants, InviteEnroll, AuthTech, RequestSession, SubmitCode, ListAgents, WakeClient,
                   GetBitLockerKeys, EndSession, Registered, EnrollInvite, Enrolled, EnrollFailed, Unenrolled,
                   WakeOnLan, ConsentRequest, AuthOk, PasskeyChallenge, TechSession, Tenants, EnrollResult,
                   TechBranding, Agents, SessionPending, HelpRequested, AwaitingCode, CodeRejected,
                   CodeAttempt, SessionStarted, SessionEnded, BitLockerKeys, WakeResult, Error, TrustPins,
                   UpdateClientNow, CheckUpdatesNow, UpdateStatus>;

  Variant msg;

  template <class T>
  requires(std::is_constructible_v<Variant, T&&> && !std::is_same_v<std::remove_cvref_t<T>, ControlMsg>)
      ControlMsg(T&& value)
      : msg(std::forward<T>(value)) {}

  template <class T>
  T* get_if() {
    return std::get_if<T>(&msg);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&msg);
  }

  // Appends the compact JSON text; cannot fail.
  void serialize(std::string& out) const;
  std::string serialize() const;
  // One whole frame; the error text is for diagnostics only.
  static Result<ControlMsg> deserialize(std::string_view text);

  bool operator==(const ControlMsg&) const = default;
};

static_assert(std::variant_size_v<ControlMsg::Variant> == 48);

}  // namespace vl_protocol::messages
