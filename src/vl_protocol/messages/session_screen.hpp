// Session messages of the remote view and control: screen stream, input,
// clipboard, session state and liveness. Plain values written and read only
// through SessionMsg; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vl_protocol/fields.hpp"
#include "vl_protocol/messages/features.hpp"
#include "vl_protocol/messages/session_records.hpp"

namespace vl_protocol::messages {

// Liveness probe; answered by a Pong with the same n.
struct Ping {
  std::uint64_t n = 0;
  bool operator==(const Ping&) const = default;
};

// Same shape as Ping but a type of its own, so that its Record can give it a different message
// name.
struct Pong {
  std::uint64_t n = 0;
  bool operator==(const Pong&) const = default;
};

// The image the following frames show.
struct ScreenInfo {
  // Stands for "all monitors in one image" in monitor_index and SelectMonitor::index.
  static constexpr std::uint32_t kAllMonitors = 0xFFFFFFFF;

  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // May hold kAllMonitors, so compare it with that value before using it as an index into
  // monitors.
  std::uint32_t monitor_index = 0;
  // Kept apart from monitors.size(): the list may be empty, and then left out, while the count is
  // not zero.
  std::uint32_t monitor_count = 0;
  std::vector<MonitorRect> monitors;  // left out when empty
  bool operator==(const ScreenInfo&) const = default;
};

// Each tile brings its own position and size, so nothing here requires the tiles of one frame to
// cover the whole image.
struct ScreenFrame {
  std::uint64_t frame_no = 0;
  std::vector<Tile> tiles;
  bool operator==(const ScreenFrame&) const = default;
};

// Names a ScreenFrame by its frame_no. Both numbers must keep the same width, or high frame
// numbers would no longer match.
struct FrameAck {
  std::uint64_t frame_no = 0;
  bool operator==(const FrameAck&) const = default;
};

// index is a monitor's index or ScreenInfo::kAllMonitors, 4294967295, which needs all 32 unsigned
// bits. The default 0 is an ordinary index and does not mean all monitors.
struct SelectMonitor {
  std::uint32_t index = 0;
  bool operator==(const SelectMonitor&) const = default;
};

// Mouse and key events share one flat shape. The Record requires all seven fields whatever the
// kind, so those a kind has no use for still travel, with their defaults.
struct InputEvent {
  InputKind kind = InputKind::MouseMove;
  // Signed, unlike the coordinates of Tile and MonitorRect, so negative values survive the trip
  // and a receiver has to expect them.
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t button = 0;
  std::int32_t delta = 0;
  std::uint16_t virtual_key = 0;
  // InputKind has separate members for mouse down and up but a single Key, so this flag alone
  // tells a release (true) from a press (false).
  bool key_up = false;
  bool operator==(const InputEvent&) const = default;
};

struct ControlMode {
  bool view_only = false;
  bool operator==(const ControlMode&) const = default;
};

struct SecureDesktopStatus {
  bool active = false;
  bool operator==(const SecureDesktopStatus&) const = default;
};

struct TypeText {
  std::string text;
  bool operator==(const TypeText&) const = default;
};

struct SessionFeatures {
  Features features;
  bool unattended = false;
  bool operator==(const SessionFeatures&) const = default;
};

// Has no fields, so any two are equal. Neither this nor ClipboardText holds a request id, so a
// text cannot be matched to one particular request.
struct ClipboardGet {
  bool operator==(const ClipboardGet&) const = default;
};

// text is required even when error is set. An empty text is therefore no sign of failure by
// itself; look at error.
struct ClipboardText {
  std::string text;
  std::optional<std::string> error;
  bool operator==(const ClipboardText&) const = default;
};

struct ClipboardSet {
  std::string text;
  bool operator==(const ClipboardSet&) const = default;
};

// The message; the enumeration of the same name is records::QuickAction.
struct QuickAction {
  // The records:: qualifier is needed: inside this struct plain QuickAction means the message
  // itself. The enumeration has no "none" member, so a default-built message asks for
  // MinimizeWindow; set action before sending.
  records::QuickAction action = records::QuickAction::MinimizeWindow;
  bool operator==(const QuickAction&) const = default;
};

// The types allow 0 to 255 for both values and the struct sets no narrower range. A default-built
// message holds 0 for each, so fill in both.
struct SetQuality {
  std::uint8_t jpeg_quality = 0;
  std::uint8_t fps = 0;
  bool operator==(const SetQuality&) const = default;
};

// Sends only the kind of pointer, no image. A name missing from the CursorKind table reads as
// Other instead of failing, but that fallback is for unknown names; the shape field itself is
// required.
struct CursorShape {
  CursorKind shape = CursorKind::Arrow;
  bool operator==(const CursorShape&) const = default;
};

}  // namespace vl_protocol::messages

namespace vl_protocol::fields {

// In this and the following Records the strings are the object keys and the tuple order is the
// element order of the array form. Renaming or reordering either changes what peers read and
// write.
template <>
struct Record<messages::Ping> {
  static constexpr std::string_view name = "Ping";
  static constexpr auto fields = std::make_tuple(req("n", &messages::Ping::n));
};

template <>
struct Record<messages::Pong> {
  static constexpr std::string_view name = "Pong";
  static constexpr auto fields = std::make_tuple(req("n", &messages::Pong::n));
};

template <>
struct Record<messages::ScreenInfo> {
  using T = messages::ScreenInfo;
  static constexpr std::string_view name = "ScreenInfo";
  // monitors is the one field that may be missing: it is not written when empty, and its absence
  // reads as an empty list. It stands last so that leaving it out does not shift the other
  // elements of the array form.
  static constexpr auto fields = std::make_tuple(
      req("width", &T::width), req("height", &T::height), req("monitorIndex", &T::monitor_index),
      req("monitorCount", &T::monitor_count), def("monitors", &T::monitors, Write::OmitEmpty));
};

template <>
struct Record<messages::ScreenFrame> {
  using T = messages::ScreenFrame;
  static constexpr std::string_view name = "ScreenFrame";
  static constexpr auto fields = std::make_tuple(req("frameNo", &T::frame_no), req("tiles", &T::tiles));
};

template <>
struct Record<messages::FrameAck> {
  static constexpr std::string_view name = "FrameAck";
  static constexpr auto fields = std::make_tuple(req("frameNo", &messages::FrameAck::frame_no));
};

template <>
struct Record<messages::SelectMonitor> {
  static constexpr std::string_view name = "SelectMonitor";
  static constexpr auto fields = std::make_tuple(req("index", &messages::SelectMonitor::index));
};

template <>
struct Record<messages::InputEvent> {
  using T = messages::InputEvent;
  static constexpr std::string_view name = "InputEvent";
  static constexpr auto fields =
      std::make_tuple(req("kind", &T::kind), req("x", &T::x), req("y", &T::y), req("button", &T::button),
                      req("delta", &T::delta), req("virtualKey", &T::virtual_key), req("keyUp", &T::key_up));
};

template <>
struct Record<messages::ControlMode> {
  static constexpr std::string_view name = "ControlMode";
  static constexpr auto fields = std::make_tuple(req("viewOnly", &messages::ControlMode::view_only));
};

template <>
struct Record<messages::SecureDesktopStatus> {
  static constexpr std::string_view name = "SecureDesktopStatus";
  static constexpr auto fields = std::make_tuple(req("active", &messages::SecureDesktopStatus::active));
};

template <>
struct Record<messages::TypeText> {
  static constexpr std::string_view name = "TypeText";
  static constexpr auto fields = std::make_tuple(req("text", &messages::TypeText::text));
};

template <>
struct Record<messages::SessionFeatures> {
  using T = messages::SessionFeatures;
  static constexpr std::string_view name = "SessionFeatures";
  static constexpr auto fields =
      std::make_tuple(req("features", &T::features), req("unattended", &T::unattended));
};

template <>
struct Record<messages::ClipboardGet> {
  static constexpr std::string_view name = "ClipboardGet";
  // The empty tuple is still needed: the Record is what gives this message its name.
  static constexpr auto fields = std::tuple<>{};
};

template <>
struct Record<messages::ClipboardText> {
  using T = messages::ClipboardText;
  static constexpr std::string_view name = "ClipboardText";
  // An object may leave error out, but the array form needs both elements, so a success there is
  // the text followed by null.
  static constexpr auto fields =
      std::make_tuple(req("text", &T::text), messages::detail::opt_text_in_object("error", &T::error));
};

template <>
struct Record<messages::ClipboardSet> {
  static constexpr std::string_view name = "ClipboardSet";
  static constexpr auto fields = std::make_tuple(req("text", &messages::ClipboardSet::text));
};

template <>
struct Record<messages::QuickAction> {
  static constexpr std::string_view name = "QuickAction";
  // The value goes through the name table of records::QuickAction, so it travels as text such as
  // "LockScreen". That table has no fallback member, unlike the one for CursorKind.
  static constexpr auto fields = std::make_tuple(req("action", &messages::QuickAction::action));
};

template <>
struct Record<messages::SetQuality> {
  using T = messages::SetQuality;
  static constexpr std::string_view name = "SetQuality";
  static constexpr auto fields = std::make_tuple(req("jpegQuality", &T::jpeg_quality), req("fps", &T::fps));
};

template <>
struct Record<messages::CursorShape> {
  static constexpr std::string_view name = "CursorShape";
  static constexpr auto fields = std::make_tuple(req("shape", &messages::CursorShape::shape));
};

}  // namespace vl_protocol::fields
