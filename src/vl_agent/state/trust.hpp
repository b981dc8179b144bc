// The user's trusted server certificates and the pins learned from the hub (trust.json),
// and their installation into the process-wide TLS trust of the hub connection.
// Written from the engine task only; apply also runs once on the main thread at start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vl_protocol/fields.hpp"

namespace vl_agent::trust {

struct TrustFile {
  std::string manual;   // one trust entry a line
  std::string learned;  // the learned-pin list as JSON text
  bool operator==(const TrustFile&) const = default;
};

// Unix seconds, for the age of learned pins; tests inject their own.
using Clock = std::function<std::int64_t()>;
std::int64_t system_now();

// The configured entries (each split as a trust text), then the manual text's entries, one a line.
std::string manual_text(std::span<const std::string> configured, std::string_view manual);

// Both texts empty when trust.json is missing, unreadable or invalid.
TrustFile load(const std::filesystem::path& data_dir);
// Pretty form with two-space indentation; failures are ignored.
void save(const std::filesystem::path& data_dir, const TrustFile& file);

// Installs the configured, manual and learned entries; when the TLS layer refuses them,
// writes "config: trusted certificates ignored: {}" to standard error and keeps the old trust.
void apply(const std::filesystem::path& data_dir, std::span<const std::string> configured,
           const Clock& now = system_now);
// Merges the hub's pins into the learned list, saves and applies.
void learn(const std::filesystem::path& data_dir, std::span<const std::string> configured,
           const std::vector<std::string>& pins, const Clock& now = system_now);
// Adds the entries the user accepted to the manual text, saves and applies.
void trust(const std::filesystem::path& data_dir, std::span<const std::string> configured,
           const std::vector<std::string>& entries, const Clock& now = system_now);

}  // namespace vl_agent::trust

namespace vl_protocol::fields {
template <>
struct Record<vl_agent::trust::TrustFile> {
  using T = vl_agent::trust::TrustFile;
  static constexpr std::string_view name = "TrustFile";
  static constexpr auto fields = std::make_tuple(def("manual", &T::manual), def("learned", &T::learned));
};
}  // namespace vl_protocol::fields
