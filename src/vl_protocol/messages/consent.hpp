// Control messages of a session's life at the hub: the consent request and
// answer, the code exchange that carries the pairing's shares and
// confirmations, and the start and end of the session.
// Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vl_protocol/bytes.hpp"
#include "vl_protocol/fields.hpp"
#include "vl_protocol/messages/branding.hpp"
#include "vl_protocol/messages/end_reason.hpp"
#include "vl_protocol/messages/features.hpp"
#include "vl_protocol/time.hpp"
#include "vl_protocol/uuid.hpp"

namespace vl_protocol::messages {

// Byte fields carry the pairing's values and are never length-checked here:
// a share of the wrong size fails the attempt in the pairing, not the parse.

// Hub to agent: a technician asks for a session.
struct ConsentRequest {
  Uuid session_id;
  std::string tech_name;
  std::string reason;
  time::Timestamp expires_at;
  bool unattended = false;
  std::optional<Features> features;  // none: all eight requested
  bool operator==(const ConsentRequest&) const = default;
};

// Agent to hub: refusal, or acceptance with the first key share.
struct ConsentResponse {
  Uuid session_id;
  bool accepted = false;
  std::optional<Bytes> agent_share;
  std::optional<Bytes> salt;  // the unattended-password record's salt on that path
  bool unattended = false;
  bool operator==(const ConsentResponse&) const = default;
};

// Hub to agent: the hub waits for the technician's attempt.
struct AwaitingCode {
  Uuid session_id;
  time::Timestamp expires_at;
  std::optional<Bytes> unattended_salt;
  std::optional<Bytes> agent_share;
  bool operator==(const AwaitingCode&) const = default;
};

// Hub to agent: one attempt of the technician.
struct CodeAttempt {
  Uuid session_id;
  Bytes tech_share;
  Bytes confirm;
  bool operator==(const CodeAttempt&) const = default;
};

// Agent to hub: the verdict on one attempt.
struct CodeVerdict {
  Uuid session_id;
  bool ok = false;
  std::optional<Bytes> confirm;     // on success
  std::optional<Bytes> next_share;  // on failure with another attempt allowed
  bool operator==(const CodeVerdict&) const = default;
};

// Console traffic.
struct CodeRejected {
  Uuid session_id;
  std::uint32_t attempts_left = 0;
  bool locked_out = false;
  std::optional<Bytes> agent_share;
  bool operator==(const CodeRejected&) const = default;
};

// Hub to agent: the paired request becomes a session.
struct SessionStarted {
  Uuid session_id;
  std::optional<Bytes> confirm;
  std::string tech_name;
  std::string machine_id;
  bool allow_windows_update = false;
  std::optional<Branding> branding;
  bool operator==(const SessionStarted&) const = default;
};

// Hub to agent.
struct SessionEnded {
  Uuid session_id;
  EndReason reason = EndReason::Error;
  bool operator==(const SessionEnded&) const = default;
};

// Agent to hub.
struct EndSession {
  Uuid session_id;
  EndReason reason = EndReason::Error;
  bool operator==(const EndSession&) const = default;
};

}  // namespace vl_protocol::messages

namespace vl_protocol::fields {
template <>
struct Record<messages::ConsentRequest> {
  using M = messages::ConsentRequest;
  static constexpr std::string_view name = "ConsentRequest";
  static constexpr auto fields = std::make_tuple(
      req("sessionId", &M::session_id), req("techName", &M::tech_name), req("reason", &M::reason),
      req("expiresAt", &M::expires_at), def("unattended", &M::unattended), opt("features", &M::features));
};

template <>
struct Record<messages::ConsentResponse> {
  using M = messages::ConsentResponse;
  static constexpr std::string_view name = "ConsentResponse";
  static constexpr auto fields = std::make_tuple(
      req("sessionId", &M::session_id), req("accepted", &M::accepted), opt("agentShare", &M::agent_share),
      opt("salt", &M::salt), def("unattended", &M::unattended));
};

template <>
struct Record<messages::AwaitingCode> {
  using M = messages::AwaitingCode;
  static constexpr std::string_view name = "AwaitingCode";
  static constexpr auto fields =
      std::make_tuple(req("sessionId", &M::session_id), req("expiresAt", &M::expires_at),
                      opt("unattendedSalt", &M::unattended_salt), opt("agentShare", &M::agent_share));
};

template <>
struct Record<messages::CodeAttempt> {
  using M = messages::CodeAttempt;
  static constexpr std::string_view name = "CodeAttempt";
  static constexpr auto fields = std::make_tuple(
      req("sessionId", &M::session_id), req("techShare", &M::tech_share), req("confirm", &M::confirm));
};

template <>
struct Record<messages::CodeVerdict> {
  using M = messages::CodeVerdict;
  static constexpr std::string_view name = "CodeVerdict";
  static constexpr auto fields =
      std::make_tuple(req("sessionId", &M::session_id), req("ok", &M::ok), opt("confirm", &M::confirm),
                      opt("nextShare", &M::next_share));
};

template <>
struct Record<messages::CodeRejected> {
  using M = messages::CodeRejected;
  static constexpr std::string_view name = "CodeRejected";
  static constexpr auto fields =
      std::make_tuple(req("sessionId", &M::session_id), req("attemptsLeft", &M::attempts_left),
                      req("lockedOut", &M::locked_out), opt("agentShare", &M::agent_share));
};

template <>
struct Record<messages::SessionStarted> {
  using M = messages::SessionStarted;
  static constexpr std::string_view name = "SessionStarted";
  static constexpr auto fields = std::make_tuple(
      req("sessionId", &M::session_id), opt("confirm", &M::confirm, Write::OmitNone),
      req("techName", &M::tech_name), req("machineId", &M::machine_id),
      def("allowWindowsUpdate", &M::allow_windows_update), opt("branding", &M::branding, Write::OmitNone));
};

template <>
struct Record<messages::SessionEnded> {
  using M = messages::SessionEnded;
  static constexpr std::string_view name = "SessionEnded";
  static constexpr auto fields = std::make_tuple(req("sessionId", &M::session_id), req("reason", &M::reason));
};

template <>
struct Record<messages::EndSession> {
  using M = messages::EndSession;
  static constexpr std::string_view name = "EndSession";
  static constexpr auto fields = std::make_tuple(req("sessionId", &M::session_id), req("reason", &M::reason));
};
}  // namespace vl_protocol::fields
