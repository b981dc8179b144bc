// What a technician's file request may not reach: the agent's own state (its data directory),
// its program (the running executable, its update staging folder and the configuration files
// read beside it), and path texts the system would cut short. Called by the file handlers of
// the dispatcher before any file is opened; it follows links, so it reads the file system.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vl_agent::files {

// The agent's own places, as given; they are resolved when checked.
struct OwnPlaces {
  // Everything inside is out of reach, the directory itself included.
  std::vector<std::filesystem::path> dirs;
  // Single files out of reach.
  std::vector<std::filesystem::path> files;

  // The data directory, and for the running executable: itself, its staging folder and the
  // configuration and branding files beside it and one folder up.
  static OwnPlaces of_agent(const std::filesystem::path& data_dir,
                            const std::optional<std::filesystem::path>& executable);
};

// The path with every link followed, as far as it exists, and made absolute and normal.
std::filesystem::path located(const std::filesystem::path& path);

// Why the technician may not reach `path` (the local form of their `text`), or nothing when
// they may. Every path the request touches is checked, an upload's partial file too.
std::optional<std::string> refusal(std::string_view text, const std::vector<std::filesystem::path>& paths,
                                   const OwnPlaces& own);

}  // namespace vl_agent::files
