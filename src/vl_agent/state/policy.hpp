// The local policy: which session features the user allows, kept in policy.json.
// Shared by the engine task and the local channel; no lock, since a save replaces the
// whole file and a reader sees either the old or the new one.
#pragma once

#include <filesystem>

#include "vl_protocol/messages/features.hpp"
#include "vl_protocol/result.hpp"

namespace vl_agent::policy {

class Policy {
 public:
  explicit Policy(std::filesystem::path path) : path_(std::move(path)) {}

  // All eight features on when the file is missing, unreadable or invalid.
  vl_protocol::messages::Features load() const;
  // Writes the pretty form; the error is the operating system's text, and then the old
  // file stays as it was. Does not create the data directory.
  vl_protocol::Result<void> save(const vl_protocol::messages::Features& features) const;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace vl_agent::policy
