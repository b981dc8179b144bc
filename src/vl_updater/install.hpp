// Installing a verified package: unpack it beside the running executable, write the
// apply script and start it. The caller (the window, on its thread) ends the process
// when this succeeds; every failure before the script starts comes back as a sentence.
// Other writers may reach the install directory meanwhile (a session's file transfers):
// the staged executable is checked against what was unpacked just before the script
// starts, and the shell runs the script from a sealed copy of the text written, not from
// the file on disk.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vl_protocol/result.hpp"
#include "vl_updater/unpack.hpp"

namespace vl_updater {

inline constexpr std::string_view kStageDirName = ".update-stage";
inline constexpr std::string_view kApplyScriptName = ".update-apply.sh";
// The name reported when the running executable's path cannot be had.
inline constexpr std::string_view kDefaultExeName = "vl-agent";

// Points between the steps of an install, for tests that play another writer there.
enum class InstallStep : std::uint8_t {
  Unpacked,       // the package is unpacked into the staging directory
  ScriptWritten,  // the apply script is on disk, the staged executable made executable
};

struct InstallRequest {
  std::filesystem::path package;
  std::string version;
  // The digest the package was verified against when it was offered; checked again
  // on the very bytes that get unpacked.
  std::string sha256;
  std::optional<std::filesystem::path> install_dir;
  std::string exe_name;
  // How long the script lets the agent take to end before replacing its executable.
  unsigned settle_seconds = 3;
  UnpackLimits unpack;
  // Tests only: called at each step, on the installing thread.
  std::function<void(InstallStep)> between_steps;
};

struct InstallStarted {
  pid_t script_pid = 0;  // the shell running the apply script, in its own process group
};

// On success the apply script runs; the caller should end the process with status 0.
vl_protocol::Result<InstallStarted, std::string> install(const InstallRequest& request);

// The directory of the running executable (links resolved), or none.
std::optional<std::filesystem::path> install_dir();

// The running executable's file name (invalid UTF-8 replaced), or "vl-agent".
std::string current_exe_name();

// The text in single quotes, each ' written as '\'' : nothing inside is special to sh.
std::string shell_quote(std::string_view text);

// The apply script for an install directory and executable name.
std::string apply_script(const std::filesystem::path& install_dir, std::string_view exe_name,
                         unsigned settle_seconds);

}  // namespace vl_updater
