// Session frames from the technician.
#include "vl_agent/engine/engine.hpp"

namespace vl_agent::net {

void Engine::on_binary(std::span<const std::uint8_t>) {}

}  // namespace vl_agent::net
