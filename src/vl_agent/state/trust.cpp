/*
 * Keeps trust.json and turns it, together with the configured entries, into the extra trust of the
 * TLS layer. learn and trust follow the same path: load the file, change one of its two texts,
 * save it, then call apply. apply reads the file again instead of taking the changed record, so
 * the save has to come first.
 */
#include "vl_agent/state/trust.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "vl_agent/state/store_file.hpp"
#include "vl_protocol/dial/trust.hpp"
#include "vl_protocol/trustpins.hpp"

namespace vl_agent::trust {

namespace {

constexpr const char* kFileName = "trust.json";

}  // namespace

std::int64_t system_now() {
  return vl_protocol::trustpins::now();
}

// Configured entries A and B with a manual entry C give "A\nB\nC": a newline goes before each
// entry but the first, so none trails.
std::string manual_text(std::span<const std::string> configured, std::string_view manual) {
  std::vector<std::string> entries;
  for (const auto& text : configured) {
    for (auto& e : vl_protocol::dial::split_trust_text(text)) entries.push_back(std::move(e));
  }
  for (auto& e : vl_protocol::dial::split_trust_text(manual)) entries.push_back(std::move(e));
  std::string out;
  for (const auto& e : entries) {
    if (!out.empty()) out += '\n';
    out += e;
  }
  return out;
}

TrustFile load(const std::filesystem::path& data_dir) {
  auto file = store_file::load_record<TrustFile>(data_dir / kFileName);
  return file ? std::move(file).value() : TrustFile{};
}

void save(const std::filesystem::path& data_dir, const TrustFile& file) {
  (void)store_file::save_record(data_dir / kFileName, file, store_file::Secrecy::Public,
                                store_file::Layout::Pretty);
}

void apply(const std::filesystem::path& data_dir, std::span<const std::string> configured, const Clock& now) {
  const TrustFile file = load(data_dir);
  const std::string manual = manual_text(configured, file.manual);
  auto entries = vl_protocol::trustpins::trust_entries(manual, file.learned, now());
  auto installed = vl_protocol::dial::set_extra_trust(entries);
  // Not the log: this must reach the user in local-channel mode too, where no log exists.
  if (!installed) fmt::print(stderr, "config: trusted certificates ignored: {}\n", installed.error());
}

void learn(const std::filesystem::path& data_dir, std::span<const std::string> configured,
           const std::vector<std::string>& pins, const Clock& now) {
  TrustFile file = load(data_dir);
  const std::string manual = manual_text(configured, file.manual);
  // The merge sees configured and manual entries together, but only the learned list is replaced,
  // so configured entries are not copied into the file.
  file.learned = vl_protocol::trustpins::merge_json(file.learned, manual, pins, {}, now());
  save(data_dir, file);
  apply(data_dir, configured, now);
}

void trust(const std::filesystem::path& data_dir, std::span<const std::string> configured,
           const std::vector<std::string>& entries, const Clock& now) {
  TrustFile file = load(data_dir);
  // Extends the file's own manual text, not the combined one, for the same reason.
  file.manual = vl_protocol::trustpins::add_manual(file.manual, entries);
  save(data_dir, file);
  apply(data_dir, configured, now);
}

}  // namespace vl_agent::trust
