#include "vl_agent/state/policy.hpp"

#include "vl_agent/state/store_file.hpp"

namespace vl_agent::policy {

using vl_protocol::messages::Features;

Features Policy::load() const {
  auto text = store_file::read(path_);
  if (!text) return Features{};
  auto parsed = Features::from_json(*text);
  return parsed ? *parsed : Features{};
}

vl_protocol::Result<void> Policy::save(const Features& features) const {
  // Atomic: a truncated policy.json would read as "everything allowed".
  return store_file::write_atomic(path_, features.to_pretty(), store_file::Secrecy::Public);
}

}  // namespace vl_agent::policy
