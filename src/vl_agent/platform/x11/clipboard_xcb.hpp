// The clipboard of an X11 display (or XWayland) through xcb: reads convert the CLIPBOARD
// selection on a connection of their own; a set hands the text to an owner thread that
// serves it (in INCR pieces when large) until another client takes the selection.
// A Clipboard object is used by one thread; owner threads are private to this module.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "vl_agent/platform/clipboard.hpp"

namespace vl_agent::platform::x11 {

// A text larger than this is served in INCR pieces of this size: large enough for few round
// trips, small enough for every client's request size.
inline constexpr std::size_t kSelectionChunkBytes = 256 * 1024;

// Reading stops past this many bytes, so a huge clipboard cannot exhaust memory; callers cut
// the text far below it.
inline constexpr std::size_t kClipboardReadLimit = 16 * 1024 * 1024;

// Connects to `display` (as in $DISPLAY); an empty name fails.
vl_protocol::Result<std::unique_ptr<Clipboard>, ClipboardError> open_xcb_clipboard(
    const std::string& display);

}  // namespace vl_agent::platform::x11
