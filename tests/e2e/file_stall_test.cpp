// The real vl-agent's file work on shares that are slow, failing or dead: what hangs holds
// only itself, the answers agree with the disk, and stuck threads stay counted.
#include "agent_over_channel.hpp"

namespace vl_e2e {
namespace {

namespace msg = vl_protocol::messages;
using vl_protocol::Uuid;

// Downloads and an upload on a mount that never answers hold only the session's file
// thread: a ping and a password check are answered, the hub ends the session at once, and
// the next session lists files and checks passwords while that work still hangs.
TEST_F(AgentOverChannel, FileWorkOnAMountThatNeverAnswersHoldsNothingElse) {
  HungMount mount(home.path() / "mnt");
  if (!mount.why().empty()) GTEST_SKIP() << mount.why();
  auto tech = start_paired();
  ASSERT_TRUE(tech);

  const std::string hung = (mount.dir() / "report.pdf").string();
  send_session(*tech, msg::FileDownload{Uuid::random_v4(), hung});
  send_session(*tech, msg::FileDownload{Uuid::random_v4(), hung});
  send_session(*tech, msg::FileUpload{Uuid::random_v4(), (mount.dir() / "up.bin").string(), 0,
                                      vl_test::bytes_of("data"), false});
  send_session(*tech, msg::Ping{41});
  auto pong = hub->next_session(*tech, "Pong");
  ASSERT_TRUE(pong) << hub->last_error();
  EXPECT_EQ(pong->find("n")->unsigned_value, 41u);
  send_session(*tech, msg::UnlockCommands{kUnattended});
  auto unlocked = hub->next_session(*tech, "UnlockResult");
  ASSERT_TRUE(unlocked) << hub->last_error();
  EXPECT_TRUE(bool_of(*unlocked, "ok"));
  ASSERT_TRUE(hub->next_session(*tech, "CommandPolicy")) << hub->last_error();

  hub->send(std::string(R"({"type":"SessionEnded","sessionId":")") + kSessionText +
            R"(","reason":"TechEnded"})");
  ASSERT_TRUE(agent->next_of_type("Ended", nullptr, kWait));

  auto next = start_unattended(kSecondSession);
  ASSERT_TRUE(next);
  // A folder beside the mount: listing the one holding it would look at the mount too.
  vl_test::write_file(home.path() / "plain" / "notes.txt", "notes");
  send_session(*next, msg::FileList{Uuid::random_v4(), (home.path() / "plain").string()});
  auto listed = hub->next_session(*next, "FileListResult");
  ASSERT_TRUE(listed) << hub->last_error();
  EXPECT_TRUE(listed->find("error")->is_null()) << vl_protocol::json::to_string(*listed);
  send_session(*next, msg::UnlockCommands{kUnattended});
  auto again = hub->next_session(*next, "UnlockResult");
  ASSERT_TRUE(again) << hub->last_error();
  EXPECT_TRUE(bool_of(*again, "ok"));

  mount.release();
  expect_clean_exit();
}

// An upload streamed behind one that hangs on a dead mount fills the file queue, which holds
// the hub's frames, but only until the hanging work is given up: the hub's end of the session
// then takes effect, and nothing of the upload is left. The end drops whatever answers the
// hub has not taken yet, so how many come is not promised; what each says is.
TEST_F(AgentOverChannel, AnUploadStreamedBehindAHangingOneIsAnsweredAndTheSessionEnds) {
  HungMount mount(home.path() / "mnt");
  if (!mount.why().empty()) GTEST_SKIP() << mount.why();
  auto tech = start_paired();
  ASSERT_TRUE(tech);

  const auto stuck = Uuid::random_v4();
  send_session(*tech, msg::FileUpload{stuck, (mount.dir() / "stuck.bin").string(), 0,
                                      vl_test::bytes_of("data"), false});
  const auto id = Uuid::random_v4();
  const auto target = home.path() / "streamed.bin";
  constexpr std::size_t kPart = std::size_t{3} << 20;
  constexpr int kParts = 4;
  constexpr std::uint64_t kLast = (kParts - 1) * kPart;
  for (int i = 0; i < kParts; ++i)
    send_session(*tech,
                 msg::FileUpload{id, target.string(), i * kPart,
                                 vl_test::Bytes(kPart, static_cast<std::uint8_t>('a' + i)), i == kParts - 1});
  hub->send(std::string(R"({"type":"SessionEnded","sessionId":")") + kSessionText +
            R"(","reason":"TechEnded"})");

  // The hanging upload and the chunks queued behind it are given up after the agent's bound
  // of twenty seconds, and answered with the time-out. The last chunk is read only after
  // that, so its upload is gone: it is refused.
  ASSERT_TRUE(agent->next_of_type("Ended", nullptr, kPastTheBound)) << agent->error_output();
  std::vector<std::uint64_t> answered;
  while (auto m = hub->next_session_msg(*tech, std::chrono::seconds(2))) {
    const auto* result = m->get_if<msg::FileUploadResult>();
    if (!result) continue;
    const std::string error = result->error.value_or("");
    EXPECT_FALSE(result->ok) << result->offset;
    if (result->request_id == stuck) {
      EXPECT_EQ(result->offset, 0u);
      EXPECT_TRUE(error.ends_with(kTimedOut)) << error;
      continue;
    }
    ASSERT_EQ(result->request_id, id);
    EXPECT_TRUE(result->offset % kPart == 0 && result->offset <= kLast) << result->offset;
    if (result->offset < kLast) {
      EXPECT_TRUE(error.ends_with(kTimedOut)) << result->offset << ": " << error;
    } else {
      EXPECT_FALSE(error.empty());
    }
    answered.push_back(result->offset);
  }
  EXPECT_EQ(hub->last_error(), "");
  // Each chunk is answered at most once, in the order it came.
  EXPECT_TRUE(std::is_sorted(answered.begin(), answered.end()) &&
              std::adjacent_find(answered.begin(), answered.end()) == answered.end());

  mount.release();
  expect_clean_exit();
  EXPECT_FALSE(std::filesystem::exists(target.string() + ".partial"));
  EXPECT_FALSE(std::filesystem::exists(target));
}

// The last chunk's close on a live share takes longer than the bound (it writes back what is
// still dirty): the upload is answered failed, and once the close has returned nothing of it
// is left; or, had it been answered ok, the file would be whole.
TEST_F(AgentOverChannel, TheDiskAgreesWithTheAnswerWhenALastChunksCloseOutlastsTheBound) {
  const auto share = home.path() / "share";
  std::filesystem::create_directories(share);
  HungMount mount(home.path() / "mnt", {"--backing", share.string(), "--delay", "flush=25000"});
  if (!mount.why().empty()) GTEST_SKIP() << mount.why();
  auto tech = start_paired();
  ASSERT_TRUE(tech);

  std::string content;
  for (int i = 0; i < 300'000; ++i) content.push_back(static_cast<char>(i * 7 % 251));
  const std::string path = (mount.dir() / "report.bin").string();
  send_session(*tech, msg::FileUpload{Uuid::random_v4(), path, 0, vl_test::bytes_of(content), true});
  auto result = hub->next_session(*tech, "FileUploadResult", kPastTheBound);
  ASSERT_TRUE(result) << hub->last_error() << agent->error_output();
  // The close returns five seconds after the bound: renamed or removed, the partial goes.
  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(share / "report.bin.partial"); },
                         std::chrono::seconds(30)));
  if (bool_of(*result, "ok")) {
    EXPECT_EQ(vl_test::read_file(share / "report.bin"), content);
  } else {
    EXPECT_EQ(text_of(*result, "error"), path + kTimedOut);
    EXPECT_FALSE(std::filesystem::exists(share / "report.bin")) << "a failed upload landed";
  }

  mount.release();
  expect_clean_exit();
}

// A share reports at the close that it could not write the file back (an I/O error, a
// quota): the upload is answered failed and leaves nothing.
TEST_F(AgentOverChannel, AnUploadWhoseCloseReportsAnErrorFailsAndLeavesNothing) {
  const auto share = home.path() / "share";
  std::filesystem::create_directories(share);
  HungMount mount(home.path() / "mnt", {"--backing", share.string(), "--fail", "flush=EIO"});
  if (!mount.why().empty()) GTEST_SKIP() << mount.why();
  auto tech = start_paired();
  ASSERT_TRUE(tech);

  EXPECT_EQ(upload_error(*hub, *tech, (mount.dir() / "notes.txt").string(), "notes"), std::strerror(EIO));
  EXPECT_FALSE(std::filesystem::exists(share / "notes.txt"));
  EXPECT_FALSE(std::filesystem::exists(share / "notes.txt.partial"));

  mount.release();
  expect_clean_exit();
}

// The create of an upload's partial file takes longer than the bound; the technician, told
// it failed, tries again at once and again later. The retry while the first one's thread
// still runs is refused and makes nothing; the later one lands exactly its own bytes; the
// user hears of each upload that started, once.
TEST_F(AgentOverChannel, ARetryBehindASlowCreateLandsExactlyItsBytesAndIsAnnouncedOnce) {
  const auto share = home.path() / "share";
  std::filesystem::create_directories(share);
  HungMount mount(home.path() / "mnt", {"--backing", share.string(), "--delay", "open=25000x1"});
  if (!mount.why().empty()) GTEST_SKIP() << mount.why();
  auto tech = start_paired();
  ASSERT_TRUE(tech);

  const std::string path = (mount.dir() / "notes.txt").string();
  send_session(*tech, msg::FileUpload{Uuid::random_v4(), path, 0, vl_test::bytes_of("first try, "), false});
  auto first = hub->next_session(*tech, "FileUploadResult", kPastTheBound);
  ASSERT_TRUE(first) << hub->last_error() << agent->error_output();
  EXPECT_FALSE(bool_of(*first, "ok"));
  EXPECT_EQ(text_of(*first, "error"), path + kTimedOut);

  // The first one's create has five more seconds to go.
  const std::string during = upload_error(*hub, *tech, path, "second try");
  EXPECT_TRUE(refused_as_held(during, path)) << during;
  EXPECT_FALSE(std::filesystem::exists(share / "notes.txt"));

  // Refused until the first one's thread has cleaned up, then taken.
  std::string later;
  const bool taken = eventually(
      [&] {
        later = upload_error(*hub, *tech, path, "third try");
        if (later.empty()) return true;
        EXPECT_TRUE(refused_as_held(later, path)) << later;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return false;
      },
      std::chrono::seconds(20));
  ASSERT_TRUE(taken) << later;
  EXPECT_EQ(vl_test::read_file(share / "notes.txt"), "third try");
  EXPECT_FALSE(std::filesystem::exists(share / "notes.txt.partial"));

  // Everything the user was told until now comes before the answer to this.
  ASSERT_TRUE(agent->send_line(R"({"type":"Status"})"));
  std::vector<Value> told;
  ASSERT_TRUE(agent->next_of_type("Hello", &told, kWait));
  std::vector<std::string> uploading;
  for (const auto& event : told) {
    const std::string text = text_of(event, "text");
    if (text_of(event, "type") == "Activity" && text.rfind("Technician is uploading", 0) == 0)
      uploading.push_back(text);
  }
  EXPECT_EQ(uploading.size(), 1u) << "one line for the one upload that started";

  mount.release();
  expect_clean_exit();
}

// Uploads to an ordinary folder that go with work stuck on a dead mount, given up with it or
// dropped at the session's end, leave no partial file behind for longer than a few seconds,
// while the mount still hangs.
TEST_F(AgentOverChannel, APartialOnAHealthyFolderIsGoneWithinSecondsWhileADeadMountHangs) {
  HungMount given_up(home.path() / "mnt");
  if (!given_up.why().empty()) GTEST_SKIP() << given_up.why();
  HungMount at_the_end(home.path() / "mnt2");
  if (!at_the_end.why().empty()) GTEST_SKIP() << at_the_end.why();
  auto tech = start_paired();
  ASSERT_TRUE(tech);
  const auto plain = home.path() / "plain";
  std::filesystem::create_directories(plain);
  constexpr auto kFewSeconds = std::chrono::seconds(5);

  // Its next chunk waits behind a listing of the dead mount and is given up with it.
  const auto one = Uuid::random_v4();
  const std::string first_half = "first half, ";
  send_session(*tech,
               msg::FileUpload{one, (plain / "one.bin").string(), 0, vl_test::bytes_of(first_half), false});
  auto started = hub->next_session(*tech, "FileUploadResult");
  ASSERT_TRUE(started) << hub->last_error();
  ASSERT_TRUE(bool_of(*started, "ok")) << vl_protocol::json::to_string(*started);
  ASSERT_TRUE(std::filesystem::exists(plain / "one.bin.partial"));
  send_session(*tech, msg::FileList{Uuid::random_v4(), given_up.dir().string()});
  send_session(*tech, msg::FileUpload{one, (plain / "one.bin").string(), first_half.size(),
                                      vl_test::bytes_of("second half"), true});
  auto listed = hub->next_session(*tech, "FileListResult", kPastTheBound);
  ASSERT_TRUE(listed) << hub->last_error();
  EXPECT_EQ(text_of(*listed, "error"), given_up.dir().string() + kTimedOut);
  auto rest = hub->next_session(*tech, "FileUploadResult", kWait);
  ASSERT_TRUE(rest) << hub->last_error();
  EXPECT_FALSE(bool_of(*rest, "ok"));
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(plain / "one.bin.partial"); }, kFewSeconds))
      << "the partial file waits for the dead mount";
  EXPECT_FALSE(std::filesystem::exists(plain / "one.bin"));

  // Another is open as the session ends while the file work hangs on a second dead mount.
  send_session(*tech, msg::FileUpload{Uuid::random_v4(), (plain / "two.bin").string(), 0,
                                      vl_test::bytes_of("half"), false});
  auto opened = hub->next_session(*tech, "FileUploadResult");
  ASSERT_TRUE(opened) << hub->last_error();
  ASSERT_TRUE(bool_of(*opened, "ok")) << vl_protocol::json::to_string(*opened);
  send_session(*tech, msg::FileDownload{Uuid::random_v4(), (at_the_end.dir() / "report.pdf").string()});
  send_session(*tech, msg::Ping{5});
  ASSERT_TRUE(hub->next_session(*tech, "Pong")) << hub->last_error();
  hub->send(std::string(R"({"type":"SessionEnded","sessionId":")") + kSessionText +
            R"(","reason":"TechEnded"})");
  ASSERT_TRUE(agent->next_of_type("Ended", nullptr, kWait));
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(plain / "two.bin.partial"); }, kFewSeconds))
      << "the partial file waits for the dead mount";

  given_up.release();
  at_the_end.release();
  expect_clean_exit();
}

// Downloads from a share that stopped answering after their files were opened, each
// cancelled at once: the threads stuck in their reads still count, so the session runs four
// and refuses the rest, and the agent does not grow a thread per download.
TEST_F(AgentOverChannel, TwentyCancelledDownloadsOnAStalledShareLeaveTheThreadCountBounded) {
  constexpr int kDownloads = 20;
  constexpr int kRunning = 4;
  // A file each: opening a file whose read hangs would wait for that read's page.
  const auto share = home.path() / "share";
  const auto name = [](int i) { return "part-" + std::to_string(i) + ".bin"; };
  for (int i = 0; i < kDownloads; ++i) vl_test::write_file(share / name(i), std::string(65'536, 'b'));
  // Enough server threads for every read the agent may leave waiting.
  HungMount mount(home.path() / "mnt",
                  {"--backing", share.string(), "--stall", "read", "-o", "max_threads=64"});
  if (!mount.why().empty()) GTEST_SKIP() << mount.why();
  auto tech = start_paired();
  ASSERT_TRUE(tech);
  // A listing first, so that the threads counted before include the session's file thread.
  vl_test::write_file(home.path() / "plain" / "notes.txt", "notes");
  send_session(*tech, msg::FileList{Uuid::random_v4(), (home.path() / "plain").string()});
  ASSERT_TRUE(hub->next_session(*tech, "FileListResult")) << hub->last_error();
  const std::size_t before = thread_count(agent->pid());

  // Each is cancelled once it is refused, or once its thread waits in its read.
  int refused = 0;
  std::size_t reading = 0;
  for (int i = 0; i < kDownloads; ++i) {
    const auto id = Uuid::random_v4();
    send_session(*tech, msg::FileDownload{id, (mount.dir() / name(i)).string()});
    const bool settled = eventually(
        [&] {
          if (const auto now = waiting_downloads(agent->pid()); now > reading) {
            reading = now;
            return true;
          }
          auto m = hub->next_session_msg(*tech, std::chrono::milliseconds(50));
          const auto* chunk = m ? m->get_if<msg::FileChunk>() : nullptr;
          if (!chunk || chunk->request_id != id) return false;
          EXPECT_EQ(chunk->error.value_or("a download read a share that does not answer"),
                    "Too many downloads at once (max 4).");
          ++refused;
          return true;
        },
        kWait);
    ASSERT_TRUE(settled) << "download " << i << " neither refused nor reading";
    send_session(*tech, msg::FileCancel{id});
  }
  EXPECT_EQ(refused, kDownloads - kRunning);
  EXPECT_EQ(reading, std::size_t{kRunning});
  const std::size_t after = thread_count(agent->pid());
  // The four running downloads, and room for the few threads that clean up after them;
  // not one per download.
  std::string names;
  for (const auto& n : other_thread_names(agent->pid())) names += n + " ";
  EXPECT_LE(after, before + kRunning + 3) << "before: " << before << "; threads: " << names;

  mount.release();
  expect_clean_exit();
}

// Nine downloads on a dead mount, one after another, each given up: a later session still
// lists an ordinary folder.
TEST_F(AgentOverChannel, ALaterSessionListsAHealthyFolderAfterNineGiveUpsOnADeadMount) {
  HungMount mount(home.path() / "mnt");
  if (!mount.why().empty()) GTEST_SKIP() << mount.why();
  auto tech = start_paired();
  ASSERT_TRUE(tech);

  for (int i = 0; i < 9; ++i) {
    const std::string path = (mount.dir() / ("report-" + std::to_string(i) + ".pdf")).string();
    const auto got = download_of(*hub, *tech, path, kPastTheBound);
    EXPECT_EQ(got.error, path + kTimedOut) << i;
  }
  hub->send(std::string(R"({"type":"SessionEnded","sessionId":")") + kSessionText +
            R"(","reason":"TechEnded"})");
  ASSERT_TRUE(agent->next_of_type("Ended", nullptr, kWait));

  auto next = start_unattended(kSecondSession);
  ASSERT_TRUE(next);
  expect_lists_plain_folder(*next);

  mount.release();
  expect_clean_exit();
}

}  // namespace
}  // namespace vl_e2e
