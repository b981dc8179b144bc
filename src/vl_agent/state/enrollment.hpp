// Portal enrollment (enrollment.json, which holds the tenant key) and the management mode
// the agent registers with, quick-support mode included.
// Written from the engine task only; read by the engine and the front ends' start-up.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vl_agent/state/config.hpp"
#include "vl_protocol/fields.hpp"
#include "vl_protocol/result.hpp"

namespace vl_agent::enrollment {

// Longest company name the agent stores, in characters.
inline constexpr std::size_t kMaxCompanyChars = 128;

struct Enrollment {
  std::optional<std::string> tenant_key;
  std::string company;

  bool operator==(const Enrollment&) const = default;
};

struct Mode {
  std::optional<std::string> tenant;
  std::string company;
  bool quick = false;

  bool operator==(const Mode&) const = default;
};

std::filesystem::path file_path(const std::filesystem::path& data_dir);

// The record in `data_dir`, or nothing when missing, unreadable or invalid.
std::optional<Enrollment> load(const std::filesystem::path& data_dir);

// Creates the data directory, then writes the pretty form, readable by the owner only
// (the tenant key is a credential). The error is the operating system's text.
vl_protocol::Result<void> save(const std::filesystem::path& data_dir, const Enrollment& enrollment);

// Saves the tenant key with the company cut to its first 128 characters.
vl_protocol::Result<void> set_managed(const std::filesystem::path& data_dir, std::string tenant_key,
                                      std::string_view company);

// A readable enrollment file decides (no usable tenant key means quick support);
// otherwise a non-blank configured tenantKey; otherwise quick exactly when `mode` is "quick".
Mode mode(const config::AgentConfig& config, const std::filesystem::path& data_dir);

// "123456789" becomes "123 456 789"; any other text is returned unchanged.
std::string grouped(std::string_view id);

}  // namespace vl_agent::enrollment

namespace vl_protocol::fields {
template <>
struct Record<vl_agent::enrollment::Enrollment> {
  using E = vl_agent::enrollment::Enrollment;
  static constexpr std::string_view name = "Enrollment";
  static constexpr auto fields =
      std::make_tuple(opt("tenantKey", &E::tenant_key), def("company", &E::company));
};
}  // namespace vl_protocol::fields
