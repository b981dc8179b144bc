/*
 * Carries messages both ways between the channel and the engine by visiting one variant and
 * building a value of the other. On the way out, the forwarder thread passes each engine event
 * through from_ui before it is written. On the way in, the driver calls to_command last, once
 * serve_local has declined the request and it is not a status request. Neither direction keeps
 * state, so the two threads share nothing here.
 */
#include "vl_agent/ipc/events.hpp"

#include <type_traits>

#include "vl_agent/engine/overloaded.hpp"
#include "vl_agent/state/enrollment.hpp"
#include "vl_protocol/dial/trust.hpp"

namespace vl_agent::ipc {

using net::UiCmd;
using net::UiEvent;

namespace {

// An engine event that goes out on the channel as it stands (events::Connection...).
template <class E>
concept SentAsItIs = std::is_constructible_v<Out, const E&>;

}  // namespace

// Untrusted and Registered need fields the engine's event lacks, so they have lambdas of their
// own, which win over the generic one. An event type with no lambda that Out cannot be built from
// fails to compile rather than being dropped.
Out from_ui(const UiEvent& event) {
  return std::visit(net::Overloaded{
                        [](const UiEvent::Untrusted& e) -> Out {
                          return events::Untrusted{e.server,
                                                   e.cert.fingerprint,
                                                   vl_protocol::dial::group_fingerprint(e.cert.fingerprint),
                                                   e.cert.subject,
                                                   e.cert.issuer,
                                                   e.cert.labels,
                                                   e.cert.trust_entries()};
                        },
                        [](const UiEvent::Registered& e) -> Out {
                          return events::Registered{e, enrollment::grouped(e.id)};
                        },
                        [](const SentAsItIs auto& e) -> Out { return e; },
                    },
                    event.value);
}

// The visit has no catch-all: a new request type must satisfy EngineCommand or get a lambda here,
// or the build breaks.
std::optional<UiCmd> to_command(const In& request) {
  using Command = std::optional<UiCmd>;
  return std::visit(net::Overloaded{
                        [](const requests::TrustCert& r) -> Command {
                          UiCmd::TrustCert cmd;
                          // Entries come from the front end, so each is checked and the bad ones
                          // are left out without an error: of three entries with one malformed,
                          // two go on. If none passes, the command is still sent, with an empty
                          // list.
                          for (const auto& entry : r.entries)
                            if (vl_protocol::dial::valid_trust_entry(entry)) cmd.entries.push_back(entry);
                          return UiCmd{std::move(cmd)};
                        },
                        // Served by the channel itself (serve_local, the driver).
                        [](const requests::SetCommandPassword&) -> Command { return std::nullopt; },
                        [](const requests::RemoveCommandPassword&) -> Command { return std::nullopt; },
                        [](const requests::SetUnattendedPassword&) -> Command { return std::nullopt; },
                        [](const requests::RemoveUnattendedPassword&) -> Command { return std::nullopt; },
                        [](const requests::SetPolicy&) -> Command { return std::nullopt; },
                        [](const requests::Status&) -> Command { return std::nullopt; },
                        [](const requests::EngineCommand auto& r) -> Command { return UiCmd{r}; },
                    },
                    request);
}

}  // namespace vl_agent::ipc
