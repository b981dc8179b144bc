// The window's update check: blank update keys stop it before any file is read.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <fstream>

#include "support/temp_dir.hpp"
#include "vl_agent/ui/update_notice.hpp"

namespace vl_agent::ui {
namespace {

// Whether anything opened a file in `dir` since the watch was set.
bool opened_since(int watch) {
  char events[4096];
  return ::read(watch, events, sizeof events) > 0;
}

TEST(UpdateCheck, BlankKeysReadNoFileAndGiveAnEmptyNotice) {
  struct Row {
    const char* keys;
    bool reads;
  };
  // The non-blank row shows that the watch sees the check read the configuration.
  for (const Row row : {Row{"", false}, Row{" \t ", false}, Row{"k1:AAAA", true}}) {
    SCOPED_TRACE(std::string("keys '") + row.keys + "'");
    vl_test::TempDir dir;
    std::ofstream(dir / "config.json") << R"({"serverUrl":"ws://127.0.0.1:1/hub/session"})";
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, dir.path().c_str(), IN_OPEN), 0);

    config::AgentConfig config;
    config.server_url = "ws://127.0.0.1:1/hub/session";
    config.update_pubkeys = row.keys;
    const auto notice = check_for_update(config, "machine", dir.path());
    EXPECT_EQ(opened_since(watch), row.reads);
    // The non-blank check fails at the refused port and gives nothing.
    EXPECT_EQ(notice, row.reads ? std::nullopt : std::optional<UpdateNotice>(UpdateNotice{}));
    ::close(watch);
  }
}

}  // namespace
}  // namespace vl_agent::ui
