// Commands from the front end.
#include "vl_agent/engine/engine.hpp"

namespace vl_agent::net {

void Engine::on_ui(UiCmd cmd) {
  // A refused certificate is trusted by the connection loop while it waits to reconnect;
  // here, with a connection up, there is nothing to do with it.
  if (cmd.get_if<UiCmd::TrustCert>()) return;
}

}  // namespace vl_agent::net
