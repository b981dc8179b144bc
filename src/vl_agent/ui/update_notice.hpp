// What an update check hands to the window: nothing to offer, or an offer of a new version
// with the downloaded, verified package. Plain value; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "vl_agent/state/config.hpp"
#include "vl_protocol/result.hpp"
#include "vl_updater/check.hpp"

namespace vl_agent::ui {

struct UpdateOffer {
  std::string version;
  std::optional<std::filesystem::path> package;
  std::string sha256;  // what the install checks the package against again

  bool operator==(const UpdateOffer&) const = default;
};

struct UpdateNotice {
  std::optional<UpdateOffer> offer;  // none: nothing to offer (withdraws an earlier offer)

  bool operator==(const UpdateNotice&) const = default;
};

// The update check's result as the window keeps it.
UpdateNotice from_check(const vl_updater::UpdateNotice& notice);

// One update check as the window runs it: blank update keys give an empty notice before any
// file is read; a failed check is logged and gives none.
std::optional<UpdateNotice> check_for_update(const config::AgentConfig& config, const std::string& machine_id,
                                             const std::filesystem::path& data_dir);

// Unpacks the offered package beside this executable and starts the apply script; on
// success the process ends here (status 0) so the script can replace the executable.
// Returns only the sentence of a failure.
vl_protocol::Result<void> install_and_exit(const UpdateOffer& offer);

}  // namespace vl_agent::ui
