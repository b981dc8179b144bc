// The records and closed enumerations that session messages carry (screen tiles,
// monitor rectangles, directory entries, input, pointer shapes, quick actions,
// shells, update modes, software operations). Plain values; any thread.
//
// They live in messages::records and are also named in messages, all but the
// enumeration records::QuickAction: messages::QuickAction is the message that carries it.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vl_protocol/bytes.hpp"
#include "vl_protocol/fields.hpp"
#include "vl_protocol/json.hpp"
#include "vl_protocol/result.hpp"
#include "vl_protocol/time.hpp"

namespace vl_protocol::messages::records {

// One rectangle of the captured image as a JPEG of w by h pixels.
struct Tile {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  Bytes jpeg;

  bool operator==(const Tile&) const = default;
};

// One monitor's place within the captured image.
struct MonitorRect {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool operator==(const MonitorRect&) const = default;
};

// One entry of a directory listing; `modified` is read leniently and written in UTC.
struct FileEntry {
  std::string name;
  bool is_dir = false;
  std::uint64_t size = 0;
  std::optional<time::Timestamp> modified;

  bool operator==(const FileEntry&) const = default;
};

enum class InputKind : std::uint8_t { MouseMove, MouseDown, MouseUp, Wheel, Key };

// Every name without a member of its own reads as Other.
enum class CursorKind : std::uint8_t {
  Arrow,
  IBeam,
  Wait,
  AppStarting,
  Cross,
  Hand,
  SizeNS,
  SizeWE,
  SizeNWSE,
  SizeNESW,
  SizeAll,
  No,
  Help,
  UpArrow,
  Pen,
  Hidden,
  Other,
};

enum class QuickAction : std::uint8_t {
  MinimizeWindow,
  MaximizeWindow,
  RestoreWindow,
  CloseWindow,
  SnapLeft,
  SnapRight,
  MoveToNextMonitor,
  ShowDesktop,
  SwitchWindow,
  TaskView,
  OpenTaskManager,
  OpenExplorer,
  OpenSettings,
  OpenControlPanel,
  OpenDeviceManager,
  OpenNetworkSettings,
  OpenAppsSettings,
  OpenWindowsUpdate,
  OpenPrinters,
  OpenRun,
  OpenRegistryEditor,
  OpenEventViewer,
  OpenServices,
  OpenDiskManagement,
  OpenSystemInfo,
  OpenResourceMonitor,
  OpenCommandPrompt,
  OpenPowerShell,
  OpenSoundSettings,
  OpenDisplaySettings,
  OpenStorageSettings,
  OpenStartupApps,
  OpenTroubleshoot,
  OpenBluetoothSettings,
  LockScreen,
  ScreenSnip,
  NotificationCenter,
  QuickSettings,
  RestartGraphicsDriver,
  NavBack,
  NavHome,
  NavRecents,
  NavNotifications,
};

enum class Shell : std::uint8_t { Cmd, PowerShell, Sh };

enum class WuMode : std::uint8_t { Scan, Download, Install };

enum class SoftwareOp : std::uint8_t { List, Upgradable, Upgrade, UpgradeAll, Uninstall };

// Stand-alone JSON values for audit details: a string holding the member name.
json::Value to_value(QuickAction action);
json::Value to_value(Shell shell);
json::Value to_value(WuMode mode);

// Text form for lines shown to the user: the member name unchanged.
std::string_view fmt(WuMode mode);
std::string_view fmt(QuickAction action);

template <class T>
concept SessionRecord = std::same_as<T, Tile> || std::same_as<T, MonitorRect> || std::same_as<T, FileEntry> ||
    std::same_as<T, InputKind> || std::same_as<T, CursorKind> || std::same_as<T, QuickAction> ||
    std::same_as<T, Shell> || std::same_as<T, WuMode> || std::same_as<T, SoftwareOp>;

// Appends the compact JSON form of one record or member, as inside a message.
template <SessionRecord T>
void serialize(std::string& out, const T& value) {
  fields::codec_for<T>::write(out, value);
}

// Reads one record or member from its part of a parsed message.
template <SessionRecord T>
Result<T> deserialize(const json::Value& value) {
  return fields::codec_for<T>::read(value);
}

}  // namespace vl_protocol::messages::records

namespace vl_protocol::messages {
using records::CursorKind;
using records::FileEntry;
using records::InputKind;
using records::MonitorRect;
using records::Shell;
using records::SoftwareOp;
using records::Tile;
using records::WuMode;
}  // namespace vl_protocol::messages

namespace vl_protocol::messages::detail {
// An optional text that only the object form may leave out: the array form needs
// its element, null allowed. Written as null when none.
template <class Owner>
constexpr auto opt_text_in_object(std::string_view key, std::optional<std::string> Owner::*member) {
  return fields::field<fields::codec_for<std::optional<std::string>>>(
      key, member, fields::Read::OptionalInObject, fields::Write::NullWhenNone);
}
}  // namespace vl_protocol::messages::detail

namespace vl_protocol::fields {

template <>
struct Record<messages::records::Tile> {
  using T = messages::records::Tile;
  static constexpr std::string_view name = "Tile";
  static constexpr auto fields = std::make_tuple(req("x", &T::x), req("y", &T::y), req("w", &T::w),
                                                 req("h", &T::h), req("jpeg", &T::jpeg));
};

template <>
struct Record<messages::records::MonitorRect> {
  using T = messages::records::MonitorRect;
  static constexpr std::string_view name = "MonitorRect";
  static constexpr auto fields =
      std::make_tuple(req("x", &T::x), req("y", &T::y), req("width", &T::width), req("height", &T::height));
};

template <>
struct Record<messages::records::FileEntry> {
  using T = messages::records::FileEntry;
  static constexpr std::string_view name = "FileEntry";
  // A listing may lack a time: absent reads as none, but the array form needs the element.
  static constexpr auto fields =
      std::make_tuple(req("name", &T::name), req("isDir", &T::is_dir), req("size", &T::size),
                      field<OptionalCodec<LenientTimeCodec>>("modified", &T::modified, Read::OptionalInObject,
                                                             Write::Always));
};

template <>
struct EnumNames<messages::records::InputKind> {
  static constexpr std::string_view names[] = {"MouseMove", "MouseDown", "MouseUp", "Wheel", "Key"};
};

template <>
struct EnumNames<messages::records::CursorKind> {
  static constexpr std::string_view names[] = {
      "Arrow",    "IBeam",   "Wait", "AppStarting", "Cross",   "Hand", "SizeNS", "SizeWE", "SizeNWSE",
      "SizeNESW", "SizeAll", "No",   "Help",        "UpArrow", "Pen",  "Hidden", "Other"};
  static constexpr messages::records::CursorKind fallback = messages::records::CursorKind::Other;
};

template <>
struct EnumNames<messages::records::QuickAction> {
  static constexpr std::string_view names[] = {"MinimizeWindow",
                                               "MaximizeWindow",
                                               "RestoreWindow",
                                               "CloseWindow",
                                               "SnapLeft",
                                               "SnapRight",
                                               "MoveToNextMonitor",
                                               "ShowDesktop",
                                               "SwitchWindow",
                                               "TaskView",
                                               "OpenTaskManager",
                                               "OpenExplorer",
                                               "OpenSettings",
                                               "OpenControlPanel",
                                               "OpenDeviceManager",
                                               "OpenNetworkSettings",
                                               "OpenAppsSettings",
                                               "OpenWindowsUpdate",
                                               "OpenPrinters",
                                               "OpenRun",
                                               "OpenRegistryEditor",
                                               "OpenEventViewer",
                                               "OpenServices",
                                               "OpenDiskManagement",
                                               "OpenSystemInfo",
                                               "OpenResourceMonitor",
                                               "OpenCommandPrompt",
                                               "OpenPowerShell",
                                               "OpenSoundSettings",
                                               "OpenDisplaySettings",
                                               "OpenStorageSettings",
                                               "OpenStartupApps",
                                               "OpenTroubleshoot",
                                               "OpenBluetoothSettings",
                                               "LockScreen",
                                               "ScreenSnip",
                                               "NotificationCenter",
                                               "QuickSettings",
                                               "RestartGraphicsDriver",
                                               "NavBack",
                                               "NavHome",
                                               "NavRecents",
                                               "NavNotifications"};
};

template <>
struct EnumNames<messages::records::Shell> {
  static constexpr std::string_view names[] = {"Cmd", "PowerShell", "Sh"};
};

template <>
struct EnumNames<messages::records::WuMode> {
  static constexpr std::string_view names[] = {"Scan", "Download", "Install"};
};

template <>
struct EnumNames<messages::records::SoftwareOp> {
  static constexpr std::string_view names[] = {"List", "Upgradable", "Upgrade", "UpgradeAll", "Uninstall"};
};

// Every member has a name: a table shorter than its enumeration would index past its end.
static_assert(std::size(EnumNames<messages::records::InputKind>::names) == 5);
static_assert(std::size(EnumNames<messages::records::CursorKind>::names) == 17);
static_assert(std::size(EnumNames<messages::records::QuickAction>::names) == 43);
static_assert(std::size(EnumNames<messages::records::Shell>::names) == 3);
static_assert(std::size(EnumNames<messages::records::WuMode>::names) == 3);
static_assert(std::size(EnumNames<messages::records::SoftwareOp>::names) == 5);

}  // namespace vl_protocol::fields
