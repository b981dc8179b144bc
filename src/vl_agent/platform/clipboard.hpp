// The seam to the desktop's clipboard text: one object per read or write request, used by
// the one thread that opened it. A text that was set stays on the clipboard after the object
// is gone, until another program replaces it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "vl_protocol/result.hpp"

namespace vl_agent::platform {

struct ClipboardError {
  enum class Kind : std::uint8_t {
    NoText,  // nothing on the clipboard, or only content that is not text (an image)
    Failed,  // the clipboard could not be reached or did not answer
  };
  Kind kind = Kind::Failed;
  std::string text;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;

  // The clipboard's text as valid UTF-8 (invalid bytes replaced by U+FFFD).
  virtual vl_protocol::Result<std::string, ClipboardError> get_text() = 0;
  // Puts `text` (UTF-8) on the standard clipboard.
  virtual vl_protocol::Result<void, ClipboardError> set_text(std::string text) = 0;
};

using ClipboardOpener = std::function<vl_protocol::Result<std::unique_ptr<Clipboard>, ClipboardError>()>;

// The process's own desktop's clipboard (open_desktop with the process environment).
vl_protocol::Result<std::unique_ptr<Clipboard>, ClipboardError> open_clipboard();

}  // namespace vl_agent::platform
