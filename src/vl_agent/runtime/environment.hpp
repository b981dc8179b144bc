// What the operating system tells the agent about itself: its environment variables, the
// user's home from the user database and the running executable. Read by every layer, from
// the platform up to the front ends; tests build their own.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vl_agent::runtime {

struct Environment {
  // The raw value of an environment variable, or nothing when it is unset.
  std::function<std::optional<std::string>(const std::string& name)> var;
  // The home directory from the user database, for when HOME is unset or empty.
  std::function<std::optional<std::filesystem::path>()> account_home;
  // The path of the running executable, when it can be found.
  std::optional<std::filesystem::path> executable;

  // The value only when it is valid UTF-8 text: what "set to valid text" means.
  std::optional<std::string> text_var(const std::string& name) const;

  // This process's environment, user database entry and /proc/self/exe.
  static const Environment& process();
};

}  // namespace vl_agent::runtime
