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
        if constexpr (std::is_same_v<T, UiEvent::Untrusted>) {
          return events::Untrusted{e.server,
                                   e.cert.fingerprint,
                                   vl_protocol::dial::group_fingerprint(e.cert.fingerprint),
                                   e.cert.subject,
                                   e.cert.issuer,
                                   e.cert.labels,
                                   e.cert.trust_entries()};
        } else if constexpr (std::is_same_v<T, UiEvent::Registered>) {
          return events::Registered{e, enrollment::grouped(e.id)};
        } else {
          return e;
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
