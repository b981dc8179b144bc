// Types the engine's records hold that belong to the session services (capture control,
// tunnels, uploads, the input thread's messages). Declared here so that the engine builds
// before and without them; each service's header replaces its line with its own include.
// The records hold them only through handles that work with a declared type.
#pragma once

namespace vl_agent::capture {
struct CaptureCtl;
}  // namespace vl_agent::capture

namespace vl_agent::tunnel {
class Tunnel;
struct TunnelEvent;
}  // namespace vl_agent::tunnel

namespace vl_agent::files {
class Upload;
}  // namespace vl_agent::files

namespace vl_agent::input {
struct InputMsg;
}  // namespace vl_agent::input
