// The session services' types that the engine's records (records.hpp) hold: capture
// control and the input queue in full, the tunnel's and the upload's only declared, since
// the records hold those through shared pointers and queue handles. The declarations spare
// records.hpp the tunnel's Asio headers; engine.hpp and the handlers include the services'
// own headers. (files::Upload is also defined by session/files.hpp, which records.hpp
// includes for its other types.)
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
