// Session start and end.
#include "vl_agent/engine/engine.hpp"

namespace vl_agent::net {

void Engine::start_active(vl_protocol::Uuid session_id, std::string tech_name,
                          vl_protocol::crypto::SessionCipher cipher, vl_protocol::messages::Features features,
                          bool unattended) {
  auto shared = std::make_shared<LockedCipher>(std::move(cipher));
  active.emplace(session_id, std::move(tech_name), features, unattended, std::move(shared), out);
}

void Engine::end_local(vl_protocol::messages::EndReason reason) {
  const bool existed = busy();
  prompt.reset();
  pending.reset();
  active.reset();
  if (existed) ui(UiEvent::Ended{reason});
}

}  // namespace vl_agent::net
