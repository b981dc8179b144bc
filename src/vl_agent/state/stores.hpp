// The stores the engine and the front ends share for the life of the process: both
// password stores, the local policy and the unattended lock-out record.
// Built once on the main thread; the handles may then be used from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>

#include "vl_agent/state/cmdpass.hpp"
#include "vl_agent/state/paths.hpp"
#include "vl_agent/state/policy.hpp"
#include "vl_agent/state/unattended_guard.hpp"

namespace vl_agent::net {

// Shortest new command password, in characters.
inline constexpr std::size_t kCommandPasswordMinChars = 8;
// Shortest new unattended password: it alone admits a technician, so it is longer.
inline constexpr std::size_t kUnattendedPasswordMinChars = 12;

// The lock-out record with the mutex that every use of it holds.
struct SharedUnattendedGuard {
  std::mutex mutex;
  UnattendedGuard guard;
};

struct Stores {
  std::shared_ptr<cmdpass::CommandPassword> command_password;
  std::shared_ptr<cmdpass::CommandPassword> unattended_password;
  std::shared_ptr<policy::Policy> policy;
  std::shared_ptr<SharedUnattendedGuard> unattended_guard;
  // The data directory they are kept in, held since start; none when it could not be held.
  std::shared_ptr<const paths::HeldDir> dir;

  // command-password.json, unattended-password.json and policy.json in `data_dir`; no
  // machine-wide records; the guard in its initial state. `iterations` is for tests.
  static Stores create(const std::filesystem::path& data_dir,
                       std::uint32_t iterations = cmdpass::kIterations);
};

}  // namespace vl_agent::net
