#include "vl_agent/ipc/events.hpp"

#include <type_traits>

#include "vl_agent/state/enrollment.hpp"
#include "vl_protocol/dial/trust.hpp"

namespace vl_agent::ipc {

using net::UiCmd;
using net::UiEvent;

Out from_ui(const UiEvent& event) {
  return std::visit(
      [](const auto& e) -> Out {
        using T = std::remove_cvref_t<decltype(e)>;
        if constexpr (std::is_same_v<T, UiEvent::Connection>) {
          return events::Connection{e.connected, e.text};
        } else if constexpr (std::is_same_v<T, UiEvent::Consent>) {
          return events::Consent{e.session_id, e.tech_name, e.reason, e.features};
        } else if constexpr (std::is_same_v<T, UiEvent::Code>) {
          return events::Code{e.code, e.expires_at};
        } else if constexpr (std::is_same_v<T, UiEvent::Started>) {
          return events::Started{e.tech_name, e.unattended, e.screen};
        } else if constexpr (std::is_same_v<T, UiEvent::Ended>) {
          return events::Ended{e.reason};
        } else if constexpr (std::is_same_v<T, UiEvent::SecureDesktop>) {
          return events::SecureDesktop{e.active};
        } else if constexpr (std::is_same_v<T, UiEvent::Activity>) {
          return events::Activity{e.text};
        } else if constexpr (std::is_same_v<T, UiEvent::Branding>) {
          return events::Branding{e.branding};
        } else if constexpr (std::is_same_v<T, UiEvent::Chat>) {
          return events::Chat{e.from, e.text, e.mine};
        } else if constexpr (std::is_same_v<T, UiEvent::Elevated>) {
          return events::Elevated{e.running};
        } else if constexpr (std::is_same_v<T, UiEvent::Untrusted>) {
          return events::Untrusted{e.server,
                                   e.cert.fingerprint,
                                   vl_protocol::dial::group_fingerprint(e.cert.fingerprint),
                                   e.cert.subject,
                                   e.cert.issuer,
                                   e.cert.labels,
                                   e.cert.trust_entries()};
        } else if constexpr (std::is_same_v<T, UiEvent::Registered>) {
          return events::Registered{e.id, enrollment::grouped(e.id), e.quick, e.enroll, e.company};
        } else if constexpr (std::is_same_v<T, UiEvent::EnrollInvite>) {
          return events::EnrollInvite{e.invite_id, e.company, e.tenant_name, e.tech_name, e.expires_at};
        } else {
          static_assert(std::is_same_v<T, UiEvent::Enrollment>);
          return events::Enrollment{e.ok, e.managed, e.company, e.message};
        }
      },
      event.value);
}

std::optional<UiCmd> to_command(const In& request) {
  return std::visit(
      [](const auto& r) -> std::optional<UiCmd> {
        using T = std::remove_cvref_t<decltype(r)>;
        if constexpr (std::is_same_v<T, requests::Accept>) {
          return UiCmd{UiCmd::Accept{r.session_id}};
        } else if constexpr (std::is_same_v<T, requests::Deny>) {
          return UiCmd{UiCmd::Deny{r.session_id}};
        } else if constexpr (std::is_same_v<T, requests::Disconnect>) {
          return UiCmd{UiCmd::Disconnect{}};
        } else if constexpr (std::is_same_v<T, requests::SetViewOnly>) {
          return UiCmd{UiCmd::SetViewOnly{r.view_only}};
        } else if constexpr (std::is_same_v<T, requests::SendChat>) {
          return UiCmd{UiCmd::SendChat{r.text}};
        } else if constexpr (std::is_same_v<T, requests::RequestHelp>) {
          return UiCmd{UiCmd::RequestHelp{r.message}};
        } else if constexpr (std::is_same_v<T, requests::TrustCert>) {
          UiCmd::TrustCert cmd;
          for (const auto& entry : r.entries)
            if (vl_protocol::dial::valid_trust_entry(entry)) cmd.entries.push_back(entry);
          return UiCmd{std::move(cmd)};
        } else if constexpr (std::is_same_v<T, requests::EnrollAnswer>) {
          return UiCmd{UiCmd::EnrollAnswer{r.invite_id, r.accepted}};
        } else if constexpr (std::is_same_v<T, requests::EnrollCode>) {
          return UiCmd{UiCmd::EnrollCode{r.code}};
        } else {
          return std::nullopt;
        }
      },
      request);
}

}  // namespace vl_agent::ipc
