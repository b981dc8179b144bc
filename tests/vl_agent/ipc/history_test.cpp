/*
 * Checks history(), which collects session events from daily audit files for display, given the
 * directory and the path of today's file. The tests write small files with known timestamps and
 * compare which entries come back and in what order. They cover the limit on items, the limit on
 * files and a directory that cannot be listed.
 */
#include "vl_agent/ipc/history.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vl_agent::ipc {
namespace {

// Joins the text without escaping, so the arguments must not contain quotes or backslashes.
std::string line(const std::string& ts, const std::string& event, const std::string& tech) {
  return R"({"data":{"tech":")" + tech + R"("},"event":")" + event + R"(","ts":")" + ts + "\"}\n";
}

// Two digits for the day, as in audit-20260103.jsonl for 3, make the order of names the order of
// dates.
std::string day_file(int day) {
  char name[32];
  std::snprintf(name, sizeof name, "audit-202601%02d.jsonl", day);
  return name;
}

TEST(IpcHistory, NewestFirstAcrossDaysOnlySessionEventsAtMostTen) {
  vl_test::TempDir dir;
  // Day 3 is today; its last line is the newest of all.
  vl_test::write_file(dir / day_file(1),
                      line("d1-a", "session.started", "Old") + line("d1-b", "session.ended", "Old"));
  // Text that is no JSON and the chat event are passed over. The last line stays in the history
  // although its ts and tech are numbers; both are read as empty.
  vl_test::write_file(dir / day_file(2), line("d2-a", "consent.denied", "") + "not json\r\n" +
                                             line("d2-b", "chat.sent", "Ann") +
                                             R"({"event":"session.started","ts":7,"data":{"tech":3}})"
                                             "\n");
  std::string today;
  for (int i = 0; i < 6; ++i) today += line("d3-" + std::to_string(i), "session.started", "Bo");
  today += line("d3-x", "consent.requested", "Bo");
  vl_test::write_file(dir / day_file(3), today);
  // A session event in a file not named like a day's log, which must not turn up.
  vl_test::write_file(dir / "audit-notes.txt", line("z", "session.started", "Nope"));

  const auto items = history(dir.path(), dir / day_file(3));
  std::vector<std::string> ts;
  for (const auto& item : items) ts.push_back(item.ts);
  // Six entries of day 3, two of day 2 and two of day 1 make exactly ten.
  EXPECT_EQ(ts, (std::vector<std::string>{"d3-5", "d3-4", "d3-3", "d3-2", "d3-1", "d3-0", "", "d2-a", "d1-b",
                                          "d1-a"}));
  EXPECT_EQ(items[0], (HistoryItem{"d3-5", "session.started", "Bo"}));
  EXPECT_EQ(items[6], (HistoryItem{"", "session.started", ""}));  // ts and tech of the wrong kind
  EXPECT_EQ(items[7], (HistoryItem{"d2-a", "consent.denied", ""}));

  // An eleventh entry pushes out the oldest, d1-a, so the list now ends with d1-b.
  vl_test::write_file(dir / day_file(4), line("d4", "session.ended", "Cy"));
  const auto more = history(dir.path(), dir / day_file(4));
  ASSERT_EQ(more.size(), kHistoryItems);
  EXPECT_EQ(more.front().ts, "d4");
  EXPECT_EQ(more.back().ts, "d1-b");
}

TEST(IpcHistory, FilesBeyondTheFourteenNewestAreNeverRead) {
  vl_test::TempDir dir;
  // Fifteen files on days with gaps between them: a missing day does not count.
  for (int i = 0; i < 15; ++i) {
    // Days 1, 3, 5 up to 29. The fourteen newest begin at day 3, so day 1 must stay unread. The
    // later files hold just an event that is not listed, which keeps the limit of ten items from
    // hiding the limit on files.
    const int day = 1 + 2 * i;
    vl_test::write_file(dir / day_file(day), i <= 1 ? line("day" + std::to_string(day), "session.ended", "T")
                                                    : line("x", "consent.requested", "T"));
  }
  const auto items = history(dir.path(), dir / day_file(29));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].ts, "day3");
}

TEST(IpcHistory, UnlistableDirectoryReadsTodayOldestFirst) {
  vl_test::TempDir dir;
  vl_test::write_file(dir / "elsewhere" / day_file(5),
                      line("first", "session.started", "A") + line("second", "session.ended", "A"));
  // Without a listing, only the given file of today is read, and its lines keep the order of the
  // file.
  const auto items = history(dir / "missing", dir / "elsewhere" / day_file(5));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].ts, "first");
  EXPECT_EQ(items[1].ts, "second");
  // With today's file missing as well, the result is empty and not an error.
  EXPECT_TRUE(history(dir / "missing", dir / "missing" / day_file(5)).empty());
}

}  // namespace
}  // namespace vl_agent::ipc
