// The seam through which the input thread puts the technician's pointer and keyboard events
// on the local desktop. Neutral types only: backends translate them. An injector belongs to
// the one thread that created it and is not shared.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "vl_protocol/result.hpp"

namespace vl_agent::platform {

enum class MouseButton : std::uint8_t { Left, Right, Middle };

// Keys that have no character of their own.
enum class NamedKey : std::uint8_t {
  Backspace,
  Tab,
  Return,
  Shift,
  Control,
  Alt,
  CapsLock,
  Escape,
  Space,
  PageUp,
  PageDown,
  End,
  Home,
  Left,
  Up,
  Right,
  Down,
  Delete,
  Meta,
  F1,
  F2,
  F3,
  F4,
  F5,
  F6,
  F7,
  F8,
  F9,
  F10,
  F11,
  F12,
};

// A named key, or the key that produces one character (a Unicode scalar value).
using Key = std::variant<NamedKey, char32_t>;

class InputInjector {
 public:
  virtual ~InputInjector() = default;

  // Absolute pointer position in desktop coordinates.
  virtual vl_protocol::Result<void> move_to(std::int32_t x, std::int32_t y) = 0;
  virtual vl_protocol::Result<void> button(MouseButton button, bool down) = 0;
  // Vertical wheel clicks: a positive count scrolls down, a negative one up.
  virtual vl_protocol::Result<void> scroll(std::int32_t clicks) = 0;
  virtual vl_protocol::Result<void> key(const Key& key, bool down) = 0;
  // Types UTF-8 text as key strokes; line feeds and tabs come as Return and Tab.
  virtual vl_protocol::Result<void> type_text(std::string_view text) = 0;
};

using InjectorFactory = std::function<vl_protocol::Result<std::unique_ptr<InputInjector>>()>;

// The process's own desktop's injector (open_desktop with the process environment).
vl_protocol::Result<std::unique_ptr<InputInjector>> open_input_injector();

}  // namespace vl_agent::platform
