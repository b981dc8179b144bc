// One update check: fetch and verify the channel's signed manifest, store rotated
// signing keys, decide, download and verify the package, and describe the offer.
// Blocking; run on an update thread. One check runs at a time in a process: a check
// asked for while another runs is refused, so two never share the partial download
// or the rewrite of config.json.
#pragma once

#include <spdlog/logger.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vl_protocol/result.hpp"
#include "vl_updater/config_file.hpp"
#include "vl_updater/download.hpp"
#include "vl_updater/http.hpp"

namespace vl_updater {

// first_config_file (the agent's own reader and lookup order), its server address
// normalised to the hub URL when it normalises.
std::optional<ConfigFile> load_config_file(std::span<const std::filesystem::path> candidates);

// Writes `file` with `update_pubkeys` replaced to config.json in `data_dir` through
// config.json.tmp, as config_file_text lays it out.
vl_protocol::Result<void, std::string> store_rotated_keys(const std::filesystem::path& data_dir,
                                                          ConfigFile file, const std::string& update_pubkeys);

struct UpdateOffer {
  std::string version;
  std::filesystem::path package;  // downloaded and verified
  std::string sha256;             // what install checks the package against again
  bool operator==(const UpdateOffer&) const = default;
};

// What a check hands to the window: no offer, or one; an empty notice withdraws an
// earlier offer.
struct UpdateNotice {
  std::optional<UpdateOffer> offer;
  bool operator==(const UpdateNotice&) const = default;
};

struct CheckSettings {
  std::string update_pubkeys;  // blank: no update checks at all
  std::string channel;
  std::string http_base;  // base address of the update service
  std::string machine_id;
  std::string host_name;
  std::optional<std::filesystem::path> install_dir;  // where version.txt is read
  std::filesystem::path data_dir;                    // packages and the rotated config.json go here
  std::optional<ConfigFile> config_file;             // none: a rotation cannot be stored
  http::Limits fetch_limits;
  DownloadLimits download_limits;
  std::shared_ptr<spdlog::logger> logger;  // none: spdlog's default logger
};

// The text a refused concurrent check returns.
inline constexpr std::string_view kCheckRunningText = "an update check is already running";

// An empty notice or an offer; an error as its display text.
vl_protocol::Result<UpdateNotice, std::string> check(const CheckSettings& settings);

}  // namespace vl_updater
