// The fixed tables behind the technician's quick actions and software requests: the key
// combination or program each quick action stands for, its label for the user, and the
// WinGet command line of a software operation. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vl_protocol/messages/session_records.hpp"

namespace vl_agent::net {

using vl_protocol::messages::records::QuickAction;

// Windows virtual-key codes pressed in order and released in reverse.
std::optional<std::vector<std::uint16_t>> quick_keys(QuickAction action);
// The program or settings page the action opens on Windows.
std::optional<std::string_view> quick_launch(QuickAction action);
// "open power shell" for OpenPowerShell: the member name split into lower-case words.
std::string quick_label(QuickAction action);

// Preamble of every software script: UTF-8 output, and a clear error when WinGet is missing.
inline constexpr std::string_view kSoftwarePreamble =
    "[Console]::OutputEncoding = [Text.Encoding]::UTF8; if (-not (Get-Command winget -ErrorAction "
    "SilentlyContinue)) { Write-Error 'WinGet (App Installer) is not installed on this PC'; exit 1 }; ";
inline constexpr std::string_view kSoftwareFlags = "--accept-source-agreements --disable-interactivity";

// The script of a software operation; none when an operation on one package lacks a valid id.
std::optional<std::string> software_script(vl_protocol::messages::SoftwareOp op,
                                           const std::optional<std::string>& package_id);

}  // namespace vl_agent::net
