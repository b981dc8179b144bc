/*
 * Checks the audit log from the text of a single line to the files the lines end up in. Records
 * are built as JSON values, format_line() turns them into one line with sorted keys, and AuditLog
 * appends that line to a file named after the UTC day its clock gives. Most tests inject a fixed
 * or movable clock, so that file names and contents can be compared exactly. The later tests put
 * obstacles in the way, such as a replaced directory, a link or FIFO in the file's place, parallel
 * writers and a file size limit, and check what is left on disk.
 */
#include "vl_agent/state/audit.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace vl_agent::audit {
namespace {

namespace json = vl_protocol::json;
using vl_protocol::time::Timestamp;

// 2025-01-02T03:04:05Z
constexpr std::int64_t kSecond = 1735787045;

// A file that cannot be opened reads as an empty string, so a comparison with expected text fails
// rather than throws.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

json::Value obj(std::vector<json::Member> members) {
  return json::Value::object(std::move(members));
}
json::Value str(const char* s) {
  return json::Value::from_string(s);
}

TEST(AuditLine, KeysSortedAtEveryLevelAndFewestFractionDigits) {
  struct Case {
    std::uint32_t nanos;
    const char* ts;
  };
  // The fraction has no digits, or three, six or nine, whichever is the shortest that loses
  // nothing. 123'400'000 ns is 123.4 ms, not a whole number of milliseconds, so it takes six
  // digits and keeps its trailing zeros.
  const Case cases[] = {
      {0, "2025-01-02T03:04:05Z"},
      {5'000'000, "2025-01-02T03:04:05.005Z"},
      {123'400'000, "2025-01-02T03:04:05.123400Z"},
      {1, "2025-01-02T03:04:05.000000001Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_line("help.requested", obj({}), {kSecond, c.nanos}),
              std::string(R"({"data":{},"event":"help.requested","ts":")") + c.ts + "\"}");
  }
  // The members are given out of order at both levels, so the expected line holds only if the
  // nested object is sorted as well.
  const auto data =
      obj({{"unattended", json::Value::from_bool(false)},
           {"tech", str("Tom")},
           {"session", str("0a1b2c3d-4e5f-4678-9abc-def012345678")},
           {"reason", str("UserEnded")},
           {"features",
            obj({{"screen", json::Value::from_bool(true)}, {"chat", json::Value::from_bool(false)}})}});
  EXPECT_EQ(format_line("session.ended", data, {kSecond, 0}),
            R"({"data":{"features":{"chat":false,"screen":true},"reason":"UserEnded",)"
            R"("session":"0a1b2c3d-4e5f-4678-9abc-def012345678","tech":"Tom","unattended":false},)"
            R"("event":"session.ended","ts":"2025-01-02T03:04:05Z"})");
}

TEST(AuditLine, SessionRecordsNameTheSessionAndTheTechnicianOnlyWhenGiven) {
  // Parsed from capitals, the id has to come out in small letters.
  const auto id = *vl_protocol::Uuid::parse("0A1B2C3D-4E5F-4678-9ABC-DEF012345678");
  EXPECT_EQ(format_line("chat.sent", session_record(id), {kSecond, 0}),
            R"({"data":{"session":"0a1b2c3d-4e5f-4678-9abc-def012345678"},"event":"chat.sent",)"
            R"("ts":"2025-01-02T03:04:05Z"})");
  // An empty technician name still counts as given and is written as "", while leaving the
  // argument out drops the key.
  EXPECT_EQ(format_line("consent.accepted", session_record(id, ""), {kSecond, 0}),
            R"({"data":{"session":"0a1b2c3d-4e5f-4678-9abc-def012345678","tech":""},)"
            R"("event":"consent.accepted","ts":"2025-01-02T03:04:05Z"})");
}

TEST(AuditLog, AppendsLinesToTheFileOfTheUtcDay) {
  vl_test::TempDir dir;
  Timestamp now{1735689599, 999'000'000};  // 2024-12-31T23:59:59.999Z
  // The clock captures `now` by reference, so assigning to it later moves the time of the same log
  // object.
  AuditLog log(dir.path(), [&] { return now; });
  EXPECT_EQ(log.path_for_today(), dir / "audit-20241231.jsonl");
  log.log("help.requested", obj({}));
  log.log("help.cancelled", obj({}));
  // One second after 1735689599 is midnight UTC, so the next line has to open a new file without
  // the log being rebuilt.
  now = {1735689600, 0};
  EXPECT_EQ(log.path_for_today(), dir / "audit-20250101.jsonl");
  log.log("enroll.declined", obj({}));
  EXPECT_EQ(slurp(dir / "audit-20241231.jsonl"),
            "{\"data\":{},\"event\":\"help.requested\",\"ts\":\"2024-12-31T23:59:59.999Z\"}\n"
            "{\"data\":{},\"event\":\"help.cancelled\",\"ts\":\"2024-12-31T23:59:59.999Z\"}\n");
  EXPECT_EQ(slurp(dir / "audit-20250101.jsonl"),
            "{\"data\":{},\"event\":\"enroll.declined\",\"ts\":\"2025-01-01T00:00:00Z\"}\n");
}

TEST(AuditLog, OutsideTextsAreClippedOnACharacterBoundaryAtEveryLevel) {
  vl_test::TempDir dir;
  AuditLog log(dir.path(), [] { return Timestamp{kSecond, 0}; });
  // 399 letters and a two-byte character reach the cap exactly; what follows is dropped.
  const std::string name = std::string(399, 'a') + "\xC3\xA9" + std::string(4 * 1024 * 1024, 'b');
  // That is 400 characters in 401 bytes, so a cut at 400 bytes would leave half a character and
  // invalid UTF-8.
  const std::string kept = std::string(399, 'a') + "\xC3\xA9";
  // The same long text stands at the top level, in an array and in a nested object, so the
  // clipping has to descend into both. The short text and the flag have to come through unchanged.
  log.log("files.list", obj({{"tech", json::Value::from_string(name)},
                             {"list", json::Value::array({json::Value::from_string(name), str("short")})},
                             {"inner", obj({{"reason", json::Value::from_string(name)}})},
                             {"command", json::Value::from_string(std::string(5000, 'c'))},
                             {"flag", json::Value::from_bool(true)}}));
  const auto line = json::parse(slurp(log.path_for_today()));
  ASSERT_TRUE(line);
  const auto* data = line->find("data");
  EXPECT_EQ(data->find("tech")->text, kept);
  EXPECT_EQ(data->find("list")->items[0].text, kept);
  EXPECT_EQ(data->find("list")->items[1].text, "short");
  EXPECT_EQ(data->find("inner")->find("reason")->text, kept);
  // The command text has a longer cap than the others: of 5000 letters, 4000 stay.
  EXPECT_EQ(data->find("command")->text, std::string(4000, 'c'));
  EXPECT_TRUE(data->find("flag")->boolean);
}

TEST(AuditLog, MissingDirectoryWritesNothingAndDoesNotFail) {
  vl_test::TempDir dir;
  AuditLog log(dir / "gone");
  log.log("help.requested", obj({}));
  // The log does not create its directory; the line is dropped and the caller notices nothing.
  EXPECT_FALSE(std::filesystem::exists(dir / "gone"));
}

// The data directory removed while the agent runs (a clean-up, a cleaner of the temporary
// folder) and made again by its path (the stores do): the lines go on into the new one, when it
// passes the checks the directory passed at start.
TEST(AuditLog, ADirectoryRemovedAndMadeAgainGetsTheLinesWhenItPassesTheStartsChecks) {
  namespace fs = std::filesystem;
  // `make_again` runs between two log calls, after the directory has been removed.
  struct Case {
    const char* what;
    std::function<void(const fs::path& data, const fs::path& elsewhere)> make_again;
    bool written;  // into the directory at the path, which is then private; never anywhere else
  };
  std::vector<Case> cases = {
      {"made again as it was", [](const fs::path& data, const fs::path&) { fs::create_directory(data); },
       true},
      {"made again for others to write to",
       [](const fs::path& data, const fs::path&) {
         fs::create_directory(data);
         fs::permissions(data, fs::perms::all);
       },
       true},
      {"a link to another folder in its place",
       [](const fs::path& data, const fs::path& elsewhere) { fs::create_directory_symlink(elsewhere, data); },
       false},
      {"not made again", [](const fs::path&, const fs::path&) {}, false},
  };
  // Giving a directory to another user needs root, so this row exists only when the tests run as
  // root.
  if (::geteuid() == 0)
    cases.push_back({"made again by another user",
                     [](const fs::path& data, const fs::path&) {
                       fs::create_directory(data);
                       ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0);
                     },
                     false});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vl_test::TempDir root;
    const fs::path data = root / "halvenmoor";
    const fs::path elsewhere = root / "elsewhere";
    fs::create_directories(elsewhere);
    // The mode 0700 makes the directory private from the start, before it is held.
    ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
    auto held = paths::HeldDir::hold(data);
    ASSERT_TRUE(held) << held.error();
    AuditLog log(
        data,
        [] {
          return Timestamp{kSecond, 0};
        },
        held.value());
    // This line goes into the first directory and is deleted with it, so whatever is found later
    // comes from the second call alone.
    log.log("help.requested", obj({}));
    fs::remove_all(data);
    c.make_again(data, elsewhere);
    log.log("help.cancelled", obj({}));
    const fs::path today = log.path_for_today();
    // The lookup follows links, so in the link row a line written through the link would be found
    // here too.
    EXPECT_EQ(fs::exists(today), c.written);
    if (c.written) {
      EXPECT_EQ(slurp(today), format_line("help.cancelled", obj({}), {kSecond, 0}) + "\n");
      // For the row that opened the directory to everyone, this shows that the write permissions
      // of group and others were taken away, not merely tolerated.
      EXPECT_EQ(fs::status(data).permissions() & (fs::perms::group_write | fs::perms::others_write),
                fs::perms::none);
    }
    EXPECT_TRUE(fs::is_empty(elsewhere));
  }
}

TEST(AuditLog, ConcurrentWritersNeverInterleaveWithinALine) {
  vl_test::TempDir dir;
  AuditLog log(dir.path(), [] { return Timestamp{kSecond, 0}; });
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  // At over 3000 bytes a line, a record written in several pieces is likely to be cut by another
  // thread.
  const std::string big(3000, 'x');  // beyond stdio buffer sizes, to expose split writes
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is copied because the loop changes it; the log and the text are shared by reference and
    // outlive the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i)
        log.log("command.run", obj({{"command", str(big.c_str())},
                                    {"n", json::Value::from_unsigned(static_cast<std::uint64_t>(t))}}));
    });
  }
  for (auto& th : threads) th.join();
  std::ifstream in(log.path_for_today());
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    // A line mixed with another would not parse by itself, and the count below, 4 * 200 = 800,
    // shows that none was lost or joined to its neighbour.
    ASSERT_TRUE(json::parse(line)) << line.substr(0, 80);
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(AuditLog, FilesAreTheUsersAloneWhateverTheUmask) {
  vl_test::TempDir dir;
  AuditLog log(dir.path(), [] { return Timestamp{kSecond, 0}; });
  // With a umask of 0 nothing is masked off, so the mode 0600 has to come from the log itself. The
  // umask belongs to the whole process, hence the reset right after the call.
  const mode_t old_mask = ::umask(0);
  log.log("command.run", obj({{"command", str("cat /etc/shadow")}}));
  ::umask(old_mask);
  struct stat st {};
  ASSERT_EQ(::stat(log.path_for_today().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AuditLog, NothingButARegularFileInTheDaysPlaceGetsTheLine) {
  vl_test::TempDir dir;
  AuditLog log(dir.path(), [] { return Timestamp{kSecond, 0}; });
  const auto today = log.path_for_today();
  {
    // A link to another file: the target stays as it was.
    const auto target = dir / "elsewhere";
    std::ofstream(target) << "kept\n";
    std::filesystem::create_symlink(target, today);
    log.log("help.requested", obj({}));
    EXPECT_EQ(slurp(target), "kept\n");
    std::filesystem::remove(today);
  }
  {
    // A FIFO: the call returns instead of waiting for a reader.
    ASSERT_EQ(::mkfifo(today.c_str(), 0600), 0);
    // Opening a FIFO for writing blocks until a reader comes, unless the open is non-blocking; a
    // plain open would hang the test here.
    log.log("help.requested", obj({}));
    std::filesystem::remove(today);
  }
  {
    // A FIFO with a reader: still nothing is written into it.
    ASSERT_EQ(::mkfifo(today.c_str(), 0600), 0);
    // O_NONBLOCK lets this open return although there is no writer yet.
    const int reader = ::open(today.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    log.log("help.requested", obj({}));
    char buf[16];
    // Zero means end of file: the pipe holds no bytes and no writer has it open. A line that had
    // been written would still be waiting here.
    EXPECT_EQ(::read(reader, buf, sizeof buf), 0);
    ::close(reader);
    std::filesystem::remove(today);
  }
  // The same log object writes again once the place is free, so the refusals left nothing behind
  // in it.
  log.log("help.requested", obj({}));
  EXPECT_EQ(slurp(today), format_line("help.requested", obj({}), {kSecond, 0}) + "\n");
}

TEST(AuditLog, ALineThatDoesNotFitIsLeftOutWhole) {
  vl_test::TempDir dir;
  AuditLog log(dir.path(), [] { return Timestamp{kSecond, 0}; });
  log.log("help.requested", obj({}));
  const std::string first = slurp(log.path_for_today());
  // A child whose file size limit cuts the next line short, as a full disk would.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Leaves room for 10 more bytes, so the write can start but not finish. With SIGXFSZ ignored,
    // the excess gives an error or a short count instead of killing the child.
    const rlimit limit{static_cast<rlim_t>(first.size() + 10), RLIM_INFINITY};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
    log.log("command.run", obj({{"command", str(std::string(200, 'x').c_str())}}));
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The file ends at the first line again, without a 10-byte stump, so the line logged next starts
  // on a line of its own.
  EXPECT_EQ(slurp(log.path_for_today()), first);
  log.log("help.cancelled", obj({}));
  EXPECT_EQ(slurp(log.path_for_today()), first + format_line("help.cancelled", obj({}), {kSecond, 0}) + "\n");
}

}  // namespace
}  // namespace vl_agent::audit
