#include "vl_agent/state/log.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "support/fake_env.hpp"

namespace vl_agent {
namespace {

// Runs `body` with standard output captured and returns what reached it.
template <class F>
std::string stdout_of(F body) {
  testing::internal::CaptureStdout();
  body();
  return testing::internal::GetCapturedStdout();
}

TEST(LogOutput, LineHoldsTimeLevelTargetAndMessage) {
  vl_test::FakeEnv env{{{"NO_COLOR", "1"}}};
  ASSERT_TRUE(log::install(env.get()));
  const std::string out =
      stdout_of([] { log::get("vl_agent::config")->info("connecting to {}", "wss://h"); });
  EXPECT_TRUE(std::regex_match(
      out,
      std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z info vl_agent::config: connecting to wss://h\n)")))
      << out;
}

TEST(LogOutput, LevelFilterAndColourFollowTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> vars;
    bool debug_shown;
    bool coloured;
  };
  const Case cases[] = {
      {{}, false, true},
      {{{"SPDLOG_LEVEL", "debug"}}, true, true},
      {{{"SPDLOG_LEVEL", "not a level"}}, false, true},
      {{{"SPDLOG_LEVEL", "vl_agent::net=debug"}}, false, true},
      {{{"NO_COLOR", ""}}, false, true},
      {{{"NO_COLOR", "1"}}, false, false},
  };
  for (const auto& c : cases) {
    vl_test::FakeEnv env{c.vars};
    ASSERT_TRUE(log::install(env.get()));
    const std::string out = stdout_of([] {
      auto logger = log::get("vl_agent::test");
      logger->debug("debug line");
      logger->info("info line");
    });
    const std::string label = testing::PrintToString(c.vars);
    EXPECT_EQ(out.find("debug line") != std::string::npos, c.debug_shown) << label;
    EXPECT_NE(out.find("info line"), std::string::npos) << label;
    EXPECT_EQ(out.find('\x1b') != std::string::npos, c.coloured) << label;
  }
}

TEST(LogOutput, IpcModeWritesNothingToStandardOutput) {
  vl_test::FakeEnv env{{{"SPDLOG_LEVEL", "trace"}}};
  ASSERT_TRUE(log::install(env.get()));
  auto earlier = log::get("vl_agent::earlier");
  log::silence();
  const std::string out = stdout_of([&] {
    spdlog::error("default logger");
    earlier->error("logger made before");
    log::get("vl_agent::later")->critical("logger made after");
  });
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace vl_agent
