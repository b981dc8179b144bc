// The consent and code exchange.
#include "vl_agent/engine/engine.hpp"

namespace vl_agent::net {

void Engine::on_consent_request(vl_protocol::messages::ConsentRequest) {}
void Engine::on_awaiting_code(vl_protocol::messages::AwaitingCode) {}
void Engine::on_code_attempt(vl_protocol::messages::CodeAttempt) {}
void Engine::on_session_started(vl_protocol::messages::SessionStarted) {}

}  // namespace vl_agent::net
