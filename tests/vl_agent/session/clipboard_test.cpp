/*
 * Checks clipboard text going both ways between the technician and the user's desktop: where it is
 * cut, what is answered, and what is audited. The cutting functions are tested alone first. The
 * ClipboardJobs tests then run reads and writes against a fake clipboard whose shared state
 * supplies the text and records what is set, while a Recorder collects messages and activity lines
 * and a temporary directory holds the audit log. Tests of the queued writer mostly keep its posted
 * jobs in a vector and run them by hand, which separates what happens on posting from what happens
 * on running. The last tests repeat the main paths on a real X server with xclip as the other
 * program.
 */
#include "vl_agent/session/clipboard.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "support/fake/clipboard_fake.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/x_probe.hpp"
#include "support/xvfb.hpp"
#include "vl_agent/platform/x11/clipboard_xcb.hpp"
#include "vl_protocol/json.hpp"
#include "vl_protocol/messages/session.hpp"

namespace vl_agent::clipboard {
namespace {

namespace json = vl_protocol::json;
using platform::ClipboardError;
using platform::fake::ClipboardState;
using vl_protocol::messages::ClipboardText;
using vl_protocol::messages::SessionMsg;

constexpr std::string_view kEuro = "\xe2\x82\xac";       // three bytes
constexpr std::string_view kEmoji = "\xf0\x9f\x98\x80";  // four bytes
// The limit counts bytes, not characters, so the cases place a multi-byte character just before,
// on or across this offset.
constexpr std::size_t kCut = kMaxTextBytes;

// `fill` ASCII bytes, then `ch`, then more ASCII up to `total` bytes.
std::string text_with_at(std::size_t fill, std::string_view ch, std::size_t total) {
  std::string s(fill, 'x');
  s += ch;
  // The max keeps a small `total` from cutting off `ch` again; the result is then simply the fill
  // followed by the character.
  s.resize(std::max(total, s.size()), 'y');
  return s;
}

// Sending rounds down: a euro sign starting at kCut - 2 would end at kCut + 1, so it is dropped
// whole and kCut - 2 bytes remain. One starting at kCut - 3 ends exactly on the limit and stays.
TEST(Cut, SendingNeverSplitsACharacterAndStaysWithinTheLimit) {
  const struct {
    const char* name;
    std::string text;
    std::size_t kept;
  } cases[] = {
      {"short", "abc", 3},
      {"exactly the limit", std::string(kCut, 'x'), kCut},
      {"ascii past the limit", std::string(3'000'000, 'x'), kCut},
      {"three-byte char over the cut", text_with_at(kCut - 2, kEuro, kCut + 10), kCut - 2},
      {"three-byte char ending at the cut", text_with_at(kCut - 3, kEuro, kCut + 10), kCut},
      {"four-byte char starting at the cut", text_with_at(kCut, kEmoji, kCut + 10), kCut},
      {"four-byte char over the cut", text_with_at(kCut - 1, kEmoji, kCut + 10), kCut - 1},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_for_sending(c.text).size(), c.kept) << c.name;
}

// Setting rounds up instead, so the result may pass the limit by up to three bytes: an emoji
// starting at kCut - 1 is kept whole, giving kCut + 3. A character starting at kCut itself is
// already outside.
TEST(Cut, SettingKeepsEveryCharacterThatBeginsBeforeTheLimit) {
  const struct {
    const char* name;
    std::string text;
    std::size_t kept;
  } cases[] = {
      {"short", "abc", 3},
      {"exactly the limit", std::string(kCut, 'x'), kCut},
      {"ascii past the limit", std::string(2'000'000, 'x'), kCut},
      {"three-byte char over the cut", text_with_at(kCut - 2, kEuro, kCut + 10), kCut + 1},
      {"four-byte char on the last byte", text_with_at(kCut - 1, kEmoji, kCut + 10), kCut + 3},
      {"four-byte char starting at the cut", text_with_at(kCut, kEmoji, kCut + 10), kCut},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_for_setting(c.text).size(), c.kept) << c.name;
}

// Collects what a clipboard thread sends to the technician and to the front end.
class Recorder {
 public:
  // The returned callback points back at this Recorder, which must therefore outlive every job
  // that was given it.
  session::SendFn send() {
    return [this](const SessionMsg& m) {
      std::lock_guard lock(mutex_);
      messages_.push_back(m);
      changed_.notify_all();
    };
  }
  ActivityFn activity() {
    return [this](std::string line) {
      std::lock_guard lock(mutex_);
      activity_.push_back(std::move(line));
    };
  }
  // The one answer, once it came; fails the test when none comes.
  ClipboardText answer() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(20), [&] { return !messages_.empty(); })) {
      // ADD_FAILURE with a default return, because the ASSERT macros cannot be used in a function
      // that returns a value.
      ADD_FAILURE() << "no answer";
      return {};
    }
    EXPECT_EQ(messages_.size(), 1u);
    const auto* text = std::get_if<ClipboardText>(&messages_.front().msg);
    if (text == nullptr) {
      ADD_FAILURE() << "answer is not ClipboardText";
      return {};
    }
    return *text;
  }
  std::vector<std::string> activity_lines() {
    std::lock_guard lock(mutex_);
    return activity_;
  }
  std::size_t sent() {
    std::lock_guard lock(mutex_);
    return messages_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SessionMsg> messages_;
  std::vector<std::string> activity_;
};

const vl_protocol::Uuid kSession = *vl_protocol::Uuid::parse("0a1b2c3d-4e5f-4678-9abc-def012345678");

class ClipboardJobs : public ::testing::Test {
 protected:
  // Every call builds a new log object over the same directory with a fixed clock, so all of them
  // refer to the same day's file and a test can read back what a job wrote through another
  // instance.
  audit::AuditLog audit() const {
    return audit::AuditLog(dir_.path(), [] { return vl_protocol::time::Timestamp{1735787045, 0}; });
  }
  // The audit lines written so far, as event name and data.
  std::vector<std::pair<std::string, std::string>> audited() const {
    std::vector<std::pair<std::string, std::string>> out;
    const std::string text = vl_test::read_file(audit().path_for_today());
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t end = text.find('\n', start);
      auto line = json::parse(text.substr(start, end - start));
      EXPECT_TRUE(line);
      // The data object is turned back into text, so tests can compare whole records with plain
      // string equality.
      if (line) out.emplace_back(line->find("event")->text, json::to_string(*line->find("data")));
      start = end + 1;
    }
    return out;
  }
  ReadJob job(Recorder& rec) {
    return ReadJob{rec.send(), rec.activity(), audit(), kSession, opener(), {}, {}};
  }
  // Each opener shares state_, so changes a test makes there are seen by openers already handed
  // out, and sets from all of them land in one list.
  platform::ClipboardOpener opener() { return platform::fake::clipboard_opener(state_); }

  vl_test::TempDir dir_;
  std::shared_ptr<ClipboardState> state_ = std::make_shared<ClipboardState>();
};

// Must match the serialized form exactly, including key order and the lack of spaces, and carry
// the same id as kSession.
std::string chars_record(std::size_t chars) {
  return R"({"chars":)" + std::to_string(chars) + R"(,"session":"0a1b2c3d-4e5f-4678-9abc-def012345678"})";
}

TEST_F(ClipboardJobs, ReadSendsTheCutTextRecordsItAndTellsTheUser) {
  // `chars` counts characters, not bytes: "hello \xc3\xa9" is 8 bytes but 7 characters. The count
  // is taken after the cut, so 3,000,000 letters are recorded as kCut.
  const struct {
    const char* name;
    std::string clipboard;
    std::string sent;
    std::size_t chars;
  } cases[] = {
      {"short", "hello \xc3\xa9", "hello \xc3\xa9", 7},
      {"empty text", "", "", 0},
      {"3,000,000 ascii", std::string(3'000'000, 'x'), std::string(kCut, 'x'), kCut},
      {"char over the cut", text_with_at(kCut - 1, kEuro, 2'000'000), std::string(kCut - 1, 'x'), kCut - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases write to the same day's file, so it is removed to leave only this case's record.
    std::filesystem::remove(audit().path_for_today());
    state_->text = c.clipboard;
    Recorder rec;
    read_clipboard(job(rec));
    const auto answer = rec.answer();
    // Compared inside EXPECT_TRUE so that a mismatch prints the size instead of megabytes of text.
    EXPECT_TRUE(answer.text == c.sent) << answer.text.size();
    EXPECT_EQ(answer.error, std::nullopt);
    EXPECT_EQ(rec.activity_lines(), std::vector<std::string>{"Technician copied your clipboard"});
    EXPECT_EQ(audited(), (std::vector<std::pair<std::string, std::string>>{
                             {"clipboard.copied_to_technician", chars_record(c.chars)}}));
  }
}

TEST_F(ClipboardJobs, ReadFailuresAnswerTheirTextAndRecordNothing) {
  // A NoText error is answered with one fixed sentence whatever its detail says, as is a clipboard
  // with no text at all. A Failed error passes its own detail on, whether it came from opening or
  // from reading.
  const struct {
    const char* name;
    std::optional<ClipboardError> open_error;
    std::optional<ClipboardError> read_error;
    std::string error;
  } cases[] = {
      {"nothing on the clipboard", std::nullopt, std::nullopt, "the remote clipboard has no text"},
      {"an image", std::nullopt, ClipboardError{ClipboardError::Kind::NoText, "only image/png"},
       "the remote clipboard has no text"},
      {"owner silent", std::nullopt, ClipboardError{ClipboardError::Kind::Failed, "the owner did not answer"},
       "the owner did not answer"},
      {"no display", ClipboardError{ClipboardError::Kind::Failed, "cannot open the X display :9"},
       std::nullopt, "cannot open the X display :9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state_->text.reset();
    state_->open_error = c.open_error;
    state_->read_error = c.read_error;
    Recorder rec;
    read_clipboard(job(rec));
    const auto answer = rec.answer();
    EXPECT_EQ(answer.text, "");
    EXPECT_EQ(answer.error, c.error);
    EXPECT_TRUE(rec.activity_lines().empty());
    // Not even an empty log file may appear. No case removes the file, so a record left by an
    // earlier one would show up here as well.
    EXPECT_FALSE(std::filesystem::exists(audit().path_for_today()));
  }
}

TEST_F(ClipboardJobs, WriteSetsTheCutTextAndDropsFailures) {
  write_clipboard(std::string(2'000'000, 'x'), opener());
  write_clipboard(text_with_at(kCut - 2, kEuro, kCut + 100), opener());
  write_clipboard("short", opener());
  // From here on the clipboard cannot be opened: the fourth write must return normally and leave
  // no entry, hence three sets below.
  state_->open_error = ClipboardError{ClipboardError::Kind::Failed, "cannot open the X display :9"};
  write_clipboard("lost", opener());
  ASSERT_EQ(state_->sets.size(), 3u);
  EXPECT_TRUE(state_->sets[0] == std::string(kCut, 'x'));
  // The euro sign fills bytes kCut - 2 to kCut, so the kept text is kCut + 1 bytes long and has no
  // trailing letters.
  EXPECT_TRUE(state_->sets[1] == text_with_at(kCut - 2, kEuro, kCut + 1));
  EXPECT_EQ(state_->sets[2], "short");
}

// Runs each job at once, on the caller's thread.
Writer::Post run_now() {
  return [](std::function<void()> job) {
    job();
    return true;
  };
}

TEST_F(ClipboardJobs, SetWithoutControlChangesAndRecordsNothing) {
  // Jobs run immediately here, so an empty list of sets means that nothing was written, not that a
  // job is still waiting.
  Writer writer(run_now(), opener());
  // Returns true even though the text is ignored; false is the answer when the writer cannot get
  // its job accepted.
  ASSERT_TRUE(on_set(false, "evil", audit(), kSession, writer));
  EXPECT_FALSE(std::filesystem::exists(audit().path_for_today()));
  std::lock_guard lock(state_->mutex);
  EXPECT_TRUE(state_->sets.empty());
}

TEST_F(ClipboardJobs, SetRecordsTheCharactersReceivedAndWritesTheCutText) {
  std::vector<std::function<void()>> jobs;
  Writer writer(
      [&](std::function<void()> job) {
        jobs.push_back(std::move(job));
        return true;
      },
      opener());
  ASSERT_TRUE(on_set(true, std::string(2'000'000, 'x'), audit(), kSession, writer));
  // Recorded when the write job runs, not before.
  EXPECT_FALSE(std::filesystem::exists(audit().path_for_today()));
  ASSERT_EQ(jobs.size(), 1u);
  jobs[0]();
  // The record holds the 2,000,000 characters received, although only kCut of them reach the
  // clipboard. A read, by contrast, records the count after its cut.
  EXPECT_EQ(audited(), (std::vector<std::pair<std::string, std::string>>{
                           {"clipboard.set_by_technician", chars_record(2'000'000)}}));
  std::lock_guard lock(state_->mutex);
  ASSERT_EQ(state_->sets.size(), 1u);
  EXPECT_TRUE(state_->sets[0] == std::string(kCut, 'x'));
}

TEST_F(ClipboardJobs, WritesInABurstShareOneJobAndOnlyTheNewestWaits) {
  std::vector<std::function<void()>> jobs;
  bool take = true;
  Writer writer(
      [&](std::function<void()> job) {
        if (take) jobs.push_back(std::move(job));
        return take;
      },
      opener());
  for (const char* text : {"one", "two", "three"}) EXPECT_TRUE(writer.write(text));
  // The first write posts the job and the next two only replace the waiting text, so running that
  // job writes "three" alone.
  ASSERT_EQ(jobs.size(), 1u);
  jobs[0]();
  // Withdrawn by the time its turn comes: not written.
  EXPECT_TRUE(writer.write("late", [] { return true; }));
  ASSERT_EQ(jobs.size(), 2u);
  jobs[1]();
  // A job that is refused loses its text, and the next write tries again.
  take = false;
  EXPECT_FALSE(writer.write("refused"));
  take = true;
  // The refusal must not leave the writer believing that a job is pending; otherwise this text
  // would wait for one that never runs.
  EXPECT_TRUE(writer.write("four"));
  ASSERT_EQ(jobs.size(), 3u);
  jobs[2]();
  std::lock_guard lock(state_->mutex);
  EXPECT_EQ(state_->sets, (std::vector<std::string>{"three", "four"}));
}

TEST_F(ClipboardJobs, SetRecordsOnlyTheTextsThatAreWritten) {
  std::vector<std::function<void()>> jobs;
  bool take = true;
  Writer writer(
      [&](std::function<void()> job) {
        if (take) jobs.push_back(std::move(job));
        return take;
      },
      opener());
  const auto never = [] { return false; };
  // Replaced while waiting: only the newest is written and recorded.
  for (const char* text : {"one", "two", "three!"})
    ASSERT_TRUE(on_set(true, text, audit(), kSession, writer, never));
  ASSERT_EQ(jobs.size(), 1u);
  jobs[0]();
  // Withdrawn by the time its turn comes.
  ASSERT_TRUE(on_set(true, "withdrawn", audit(), kSession, writer, [] { return true; }));
  ASSERT_EQ(jobs.size(), 2u);
  jobs[1]();
  // No job took it.
  take = false;
  EXPECT_FALSE(on_set(true, "refused", audit(), kSession, writer, never));
  // Only "three!" has six characters, so the count alone shows which text was recorded: "one" and
  // "two" would give 3, "refused" 7 and "withdrawn" 9.
  EXPECT_EQ(
      audited(),
      (std::vector<std::pair<std::string, std::string>>{{"clipboard.set_by_technician", chars_record(6)}}));
  std::lock_guard lock(state_->mutex);
  EXPECT_EQ(state_->sets, std::vector<std::string>{"three!"});
}

// The same routines on a real X clipboard, against xclip.
class ClipboardOnX : public ClipboardJobs {
 protected:
  platform::ClipboardOpener x_opener() {
    // The display name is copied into the opener, so it does not depend on the fixture's server
    // object for the string.
    return [d = display()] { return platform::x11::open_xcb_clipboard(d); };
  }
  void SetUp() override {
    std::string error;
    server_ = vl_test::Xvfb::start({640, 480, 24}, &error);
    // A fatal failure in SetUp makes the framework skip the test body, so the tests can use
    // server_ without checking it.
    ASSERT_TRUE(server_) << error;
  }
  const std::string& display() const { return server_->display(); }

  std::unique_ptr<vl_test::Xvfb> server_;
};

TEST_F(ClipboardOnX, ReadCutsALargeTextBeforeTheCharacterAtTheCut) {
  const std::string text = text_with_at(kCut - 1, kEuro, kCut + 300'000);
  // Held in a variable for the whole test because X keeps no copy of a selection: the program that
  // owns it has to answer when the text is read.
  const auto xclip = vl_test::x11::xclip_serve(display(), text);
  Recorder rec;
  read_clipboard(ReadJob{rec.send(), rec.activity(), audit(), kSession, x_opener(), {}, {}});
  const auto answer = rec.answer();
  EXPECT_EQ(answer.error, std::nullopt);
  EXPECT_TRUE(answer.text == std::string(kCut - 1, 'x')) << answer.text.size();
  EXPECT_EQ(audited(), (std::vector<std::pair<std::string, std::string>>{
                           {"clipboard.copied_to_technician", chars_record(kCut - 1)}}));
}

TEST_F(ClipboardOnX, ReadOfAnImageHasNoText) {
  // The owner offers the data only as image/gif, so there is no text form to ask for, and the
  // answer must be the same sentence as with the fake clipboard.
  const auto xclip = vl_test::x11::xclip_serve(display(), "GIF89a", "image/gif");
  Recorder rec;
  read_clipboard(ReadJob{rec.send(), rec.activity(), audit(), kSession, x_opener(), {}, {}});
  EXPECT_EQ(rec.answer().error, "the remote clipboard has no text");
}

TEST_F(ClipboardOnX, WriteOfALargeTextPastesWholeCharacters) {
  const std::string text = text_with_at(kCut - 2, kEuro, kCut + 300'000);
  // The paste below starts after this call has returned and its opener is gone, so the selection
  // must still be served by then.
  write_clipboard(text, x_opener());
  const auto pasted = vl_test::x11::xclip_read(display());
  ASSERT_TRUE(pasted);
  // The character at kCut - 2 is three bytes long, so the pasted text ends right after it, at kCut
  // + 1, and none of the later letters follow.
  EXPECT_TRUE(*pasted == text.substr(0, kCut + 1)) << pasted->size();
}

}  // namespace
}  // namespace vl_agent::clipboard
