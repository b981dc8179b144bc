/*
 * Builds the shared stores over one data directory; the two password stores differ only in file
 * name and shortest allowed length.
 */
#include "vl_agent/state/stores.hpp"

namespace vl_agent::net {

Stores Stores::create(const std::filesystem::path& data_dir, std::uint32_t iterations) {
  // Values follow the member order of Stores; dir, the last, starts null.
  return Stores{
      std::make_shared<cmdpass::CommandPassword>(data_dir / "command-password.json", kCommandPasswordMinChars,
                                                 iterations),
      std::make_shared<cmdpass::CommandPassword>(data_dir / "unattended-password.json",
                                                 kUnattendedPasswordMinChars, iterations),
      std::make_shared<policy::Policy>(data_dir / "policy.json"),
      std::make_shared<SharedUnattendedGuard>(),
      nullptr,
  };
}

}  // namespace vl_agent::net
