/*
 * Builds the engine from its parts and gives its handlers their ways out: events to the front end,
 * control messages to the hub, heap release to the worker.
 */
#include "vl_agent/engine/engine.hpp"

#include "vl_agent/engine/control_frame.hpp"

namespace vl_agent::net {

namespace {

// The closure shares ownership of the clock, so it stays valid without the services.
audit::Clock wall_clock_of(const std::shared_ptr<const EngineServices>& services) {
  return [clock = services->clock] { return clock->wall(); };
}

}  // namespace

// Members initialise in declaration order: audit reads parts.data_dir and parts.services, so both
// must be moved from only after it.
Engine::Engine(EngineParts parts)
    : ui_events(std::move(parts.ui)),
      input(std::move(parts.input)),
      out(std::move(parts.out)),
      stores(std::move(parts.stores)),
      audit(stores.dir ? stores.dir->path() : parts.data_dir, wall_clock_of(parts.services), stores.dir),
      agent_config(std::move(parts.agent_config)),
      data_dir(std::move(parts.data_dir)),
      services(std::move(parts.services)),
      executor(std::move(parts.executor)) {}

void Engine::ui(UiEvent event) const {
  ui_events.send(std::move(event));
}

void Engine::send_control(const vl_protocol::messages::ControlMsg& msg) const {
  out.send(ctrl(msg));
}

void Engine::release_heap() const {
  if (services->release_heap && services->worker) services->worker->try_post(services->release_heap);
}

}  // namespace vl_agent::net
