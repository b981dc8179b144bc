// An agent environment made of a map, so tests need no real home directory.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "vl_agent/state/paths.hpp"

namespace vl_test {

struct FakeEnv {
  std::map<std::string, std::string> vars;
  std::optional<std::filesystem::path> executable = {};
  std::optional<std::filesystem::path> account_home = {};

  vl_agent::runtime::Environment get() const {
    return {
        [vars = vars](const std::string& name) -> std::optional<std::string> {
          auto it = vars.find(name);
          if (it == vars.end()) return std::nullopt;
          return it->second;
        },
        [home = account_home] { return home; },
        executable,
    };
  }
};

}  // namespace vl_test
