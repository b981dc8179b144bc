// What an update check hands to the window: nothing to offer, or an offer of a new version
// with the downloaded, verified package. Plain value; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vl_agent::ui {

struct UpdateOffer {
  std::string version;
  std::optional<std::filesystem::path> package;

  bool operator==(const UpdateOffer&) const = default;
};

struct UpdateNotice {
  std::optional<UpdateOffer> offer;  // none: nothing to offer (withdraws an earlier offer)

  bool operator==(const UpdateNotice&) const = default;
};

}  // namespace vl_agent::ui
