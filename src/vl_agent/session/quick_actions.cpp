/*
 * Maps each quick action to what carries it out, and each software operation to a one-line
 * PowerShell script. quick_keys() and quick_launch() split the actions between them: an action has
 * an entry in at most one of the two, and the other returns none, so a caller can try them in
 * turn. The codes and program names are those of Windows. Nothing here keeps state or runs
 * anything; the functions only build values.
 */
#include "vl_agent/session/quick_actions.hpp"

#include "vl_protocol/messages/registration.hpp"

namespace vl_agent::net {

using vl_protocol::messages::SoftwareOp;

namespace {
constexpr std::uint16_t kWin = 0x5B, kAlt = 0x12, kCtrl = 0x11, kShift = 0x10, kTab = 0x09, kLeft = 0x25,
                        kUp = 0x26, kRight = 0x27, kDown = 0x28, kF4 = 0x73;
// Windows uses the upper-case ASCII code as a letter's key code, so 'D' gives 0x44. Pass capitals
// only: 'a' is 0x61, which is a numpad key.
constexpr std::uint16_t key(char letter) {
  return static_cast<std::uint16_t>(letter);
}
}  // namespace

// Modifiers come first in each list, because the order is the order of pressing and they must be
// down before the last key.
std::optional<std::vector<std::uint16_t>> quick_keys(QuickAction action) {
  switch (action) {
    // Both share Win+Down, which restores a maximized window and minimizes a restored one, so the
    // effect depends on the state the window is in.
    case QuickAction::MinimizeWindow:
    case QuickAction::RestoreWindow:
      return std::vector<std::uint16_t>{kWin, kDown};
    case QuickAction::MaximizeWindow:
      return std::vector<std::uint16_t>{kWin, kUp};
    case QuickAction::CloseWindow:
      return std::vector<std::uint16_t>{kAlt, kF4};
    case QuickAction::SnapLeft:
      return std::vector<std::uint16_t>{kWin, kLeft};
    case QuickAction::SnapRight:
      return std::vector<std::uint16_t>{kWin, kRight};
    case QuickAction::MoveToNextMonitor:
      return std::vector<std::uint16_t>{kWin, kShift, kRight};
    case QuickAction::ShowDesktop:
      return std::vector<std::uint16_t>{kWin, key('D')};
    case QuickAction::SwitchWindow:
      return std::vector<std::uint16_t>{kAlt, kTab};
    case QuickAction::TaskView:
      return std::vector<std::uint16_t>{kWin, kTab};
    case QuickAction::OpenRun:
      return std::vector<std::uint16_t>{kWin, key('R')};
    case QuickAction::LockScreen:
      return std::vector<std::uint16_t>{kWin, key('L')};
    case QuickAction::ScreenSnip:
      return std::vector<std::uint16_t>{kWin, kShift, key('S')};
    case QuickAction::NotificationCenter:
      return std::vector<std::uint16_t>{kWin, key('N')};
    case QuickAction::QuickSettings:
      return std::vector<std::uint16_t>{kWin, key('A')};
    case QuickAction::RestartGraphicsDriver:
      return std::vector<std::uint16_t>{kWin, kCtrl, kShift, key('B')};
    default:
      return std::nullopt;
  }
}

// The entries are of three kinds: program names, .msc console documents and ms-settings:
// addresses. The last two are not executables, so Windows has to open them through their
// registered handler.
std::optional<std::string_view> quick_launch(QuickAction action) {
  switch (action) {
    case QuickAction::OpenTaskManager:
      return "taskmgr";
    case QuickAction::OpenExplorer:
      return "explorer";
    case QuickAction::OpenSettings:
      return "ms-settings:";
    case QuickAction::OpenControlPanel:
      return "control";
    case QuickAction::OpenDeviceManager:
      return "devmgmt.msc";
    case QuickAction::OpenNetworkSettings:
      return "ms-settings:network";
    case QuickAction::OpenAppsSettings:
      return "ms-settings:appsfeatures";
    case QuickAction::OpenWindowsUpdate:
      return "ms-settings:windowsupdate";
    case QuickAction::OpenPrinters:
      return "ms-settings:printers";
    case QuickAction::OpenRegistryEditor:
      return "regedit";
    case QuickAction::OpenEventViewer:
      return "eventvwr.msc";
    case QuickAction::OpenServices:
      return "services.msc";
    case QuickAction::OpenDiskManagement:
      return "diskmgmt.msc";
    case QuickAction::OpenSystemInfo:
      return "msinfo32";
    case QuickAction::OpenResourceMonitor:
      return "resmon";
    case QuickAction::OpenCommandPrompt:
      return "cmd";
    case QuickAction::OpenPowerShell:
      return "powershell";
    case QuickAction::OpenSoundSettings:
      return "ms-settings:sound";
    case QuickAction::OpenDisplaySettings:
      return "ms-settings:display";
    case QuickAction::OpenStorageSettings:
      return "ms-settings:storagesense";
    case QuickAction::OpenStartupApps:
      return "ms-settings:startupapps";
    case QuickAction::OpenTroubleshoot:
      return "ms-settings:troubleshoot";
    case QuickAction::OpenBluetoothSettings:
      return "ms-settings:bluetooth";
    default:
      return std::nullopt;
  }
}

// Works on the action's name from fmt(), so a renamed member changes the label as well.
std::string quick_label(QuickAction action) {
  const std::string_view name = vl_protocol::messages::records::fmt(action);
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c >= 'A' && c <= 'Z') {
      // Every capital but the first starts a new word, so neighbouring capitals are separated too:
      // "OpenPC" would become "open p c".
      if (i > 0) out.push_back(' ');
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Only Upgrade and Uninstall look at package_id; the other operations work on the whole list and
// ignore it, even when it is invalid.
std::optional<std::string> software_script(SoftwareOp op, const std::optional<std::string>& package_id) {
  const std::string flags(kSoftwareFlags);
  // The presence test comes first, so the id is dereferenced only when there is one.
  const auto valid_id = [&] { return package_id && vl_protocol::messages::valid_package_id(*package_id); };
  std::string line;
  switch (op) {
    case SoftwareOp::List:
      line = "winget list " + flags;
      break;
    case SoftwareOp::Upgradable:
      // Also lists packages whose installed version WinGet cannot determine.
      line = "winget upgrade --include-unknown " + flags;
      break;
    case SoftwareOp::Upgrade:
      if (!valid_id()) return std::nullopt;
      // The id is placed as it is between PowerShell single quotes, so the check above has to come
      // first. With --exact, the id must match in full, so a similar package is not picked.
      line =
          "winget upgrade --id '" + *package_id + "' --exact --silent --accept-package-agreements " + flags;
      break;
    case SoftwareOp::UpgradeAll:
      line = "winget upgrade --all --silent --accept-package-agreements " + flags;
      break;
    case SoftwareOp::Uninstall:
      if (!valid_id()) return std::nullopt;
      line = "winget uninstall --id '" + *package_id + "' --exact --silent " + flags;
      break;
  }
  // The preamble ends in "; ", so the command follows as the next statement on the same line, and
  // its exit 1 keeps that command from running when WinGet is missing.
  return std::string(kSoftwarePreamble) + line;
}

}  // namespace vl_agent::net
