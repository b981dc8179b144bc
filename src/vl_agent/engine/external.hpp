// Types the engine's records hold that belong to the session services (capture control,
// the input thread, tunnels, uploads). Those not built yet are declared here so that the
// engine builds without them; each service replaces its line with its own include. The
// records hold them only through handles that work with a declared type.
#pragma once

#include "vl_agent/session/capture_ctl.hpp"
#include "vl_agent/session/input.hpp"

namespace vl_agent::tunnel {
class Tunnel;
struct TunnelEvent;
}  // namespace vl_agent::tunnel

namespace vl_agent::files {
class Upload;
}  // namespace vl_agent::files
