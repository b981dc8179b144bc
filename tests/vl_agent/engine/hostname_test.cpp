/*
 * Checks the order in which hostname() looks for a name: COMPUTERNAME, then HOSTNAME, then the
 * given file, then the word "unknown".
 */
#include "vl_agent/engine/hostname.hpp"

#include <gtest/gtest.h>

#include "support/fake_env.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vl_agent::net {
namespace {

TEST(Hostname, TakesTheFirstSourceThatIsSet) {
  vl_test::TempDir dir;
  const auto file = dir.path() / "hostname";
  // The padding and line break must be gone from the result: the cases below expect plain
  // "desk-01".
  vl_test::write_file(file, "  desk-01 \n");
  struct Case {
    std::map<std::string, std::string> vars;
    bool file_exists;
    std::string want;
  };
  const Case cases[] = {
      {{{"COMPUTERNAME", "PC-1"}, {"HOSTNAME", "h"}}, true, "PC-1"},
      {{{"HOSTNAME", "h"}}, true, "h"},
      {{{"HOSTNAME", ""}}, true, ""},                 // an empty value is a value
      {{{"COMPUTERNAME", "\xff"}}, true, "desk-01"},  // not valid text: unset
      {{}, true, "desk-01"},
      {{}, false, "unknown"},
  };
  for (const auto& c : cases) {
    vl_test::FakeEnv env{c.vars};
    // A missing path leaves the fallback as the last choice.
    EXPECT_EQ(hostname(env.get(), c.file_exists ? file : dir.path() / "missing"), c.want);
  }
}

}  // namespace
}  // namespace vl_agent::net
