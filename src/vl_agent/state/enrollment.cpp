/*
 * Keeps the enrollment as one record on disk and combines it with the configuration into the mode.
 * The file is read again on each call of mode, so a record saved by set_managed counts from the
 * next one. A record that does not load is treated as missing, which leaves the decision to the
 * configuration.
 */
#include "vl_agent/state/enrollment.hpp"

#include <system_error>

#include "vl_agent/state/store_file.hpp"
#include "vl_protocol/utf8.hpp"

namespace vl_agent::enrollment {

namespace utf8 = vl_protocol::utf8;
using vl_protocol::err;
using vl_protocol::Result;

namespace {

// Digits of a support id that is shown in groups of three.
constexpr std::size_t kGroupedIdLength = 9;

bool blank(std::string_view text) {
  return utf8::trim(text).empty();
}

}  // namespace

std::filesystem::path file_path(const std::filesystem::path& data_dir) {
  return data_dir / "enrollment.json";
}

std::optional<Enrollment> load(const std::filesystem::path& data_dir) {
  auto record = store_file::load_record<Enrollment>(file_path(data_dir));
  if (!record) return std::nullopt;
  return std::move(record).value();
}

Result<void> save(const std::filesystem::path& data_dir, const Enrollment& enrollment) {
  std::error_code ec;
  // Must come before the write, which needs the folder; one that already exists is no error.
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return err(ec.message());
  return store_file::save_record(file_path(data_dir), enrollment, store_file::Secrecy::Secret,
                                 store_file::Layout::Pretty);
}

Result<void> set_managed(const std::filesystem::path& data_dir, std::string tenant_key,
                         std::string_view company) {
  return save(data_dir, Enrollment{std::move(tenant_key), utf8::first_chars(company, kMaxCompanyChars)});
}

Mode mode(const config::AgentConfig& config, const std::filesystem::path& data_dir) {
  // A loaded file settles it alone: with a blank key in the file and "abc" configured, the result
  // is quick support without a tenant.
  if (auto file = load(data_dir)) {
    Mode m;
    // Trimming serves the test only; the key is passed on with its white space.
    if (file->tenant_key && !blank(*file->tenant_key)) m.tenant = file->tenant_key;
    m.company = file->company;
    m.quick = !m.tenant.has_value();
    return m;
  }
  if (config.tenant_key && !blank(*config.tenant_key)) return Mode{config.tenant_key, "", false};
  return Mode{std::nullopt, "", config.mode == "quick"};
}

std::string grouped(std::string_view id) {
  // Also guarantees that the three substr calls below stay in range.
  if (id.size() != kGroupedIdLength) return std::string(id);
  for (char c : id)
    if (c < '0' || c > '9') return std::string(id);
  return std::string(id.substr(0, 3)) + " " + std::string(id.substr(3, 3)) + " " +
         std::string(id.substr(6, 3));
}

}  // namespace vl_agent::enrollment
