// Files, tunnels and the clipboard through a running engine: files in a temporary
// directory, a loopback RDP target, a fake clipboard, and the back-pressure they share.
#include <map>
#include <vector>

#include "dispatch_session.hpp"
#include "support/fuse_mount.hpp"
#include "vl_agent/runtime/stuck_threads.hpp"
#include "vl_agent/runtime/work_watch.hpp"

namespace vl_agent::net {
namespace {

using namespace dispatch_testing;

TEST(DispatchFiles, UploadThenDownloadGivesTheSameBytes) {
  Session s;
  std::string content;
  for (int i = 0; i < 300'000; ++i) content.push_back(static_cast<char>(i * 7 % 251));
  const std::string first = content.substr(0, 100'000), rest = content.substr(100'000);
  EXPECT_EQ(s.answers(msg::FileUpload{kId, "desktop:copy.bin", 0, bytes(first), false}),
            just(msg::FileUploadResult{kId, 100'000, true, std::nullopt}));
  EXPECT_EQ(s.answers(msg::FileUpload{kId, "desktop:copy.bin", 100'000, bytes(rest), true}),
            just(msg::FileUploadResult{kId, 300'000, true, std::nullopt}));
  const auto path = s.files_dir.path() / "copy.bin";
  EXPECT_EQ(vl_test::read_file(path), content);
  EXPECT_EQ(s.answers(msg::FileUpload{kId, "desktop:copy.bin", 300'000, bytes("x"), true}),
            just(msg::FileUploadResult{kId, 300'000, false, "unknown upload"}))
      << "a finished upload is forgotten";
  EXPECT_EQ(s.new_records(),
            std::vector<std::string>{"files.upload {\"path\":\"desktop:copy.bin\"," + kWho + "}"});
  EXPECT_EQ(s.activity(), std::vector<std::string>{"Technician is uploading desktop:copy.bin"});

  s.send(msg::FileDownload{kId2, path.string()});
  std::string got;
  for (;;) {
    auto chunk = s.next_of<msg::FileChunk>();
    ASSERT_TRUE(chunk);
    ASSERT_FALSE(chunk->error) << *chunk->error;
    EXPECT_EQ(chunk->offset, got.size());
    got.append(chunk->data.begin(), chunk->data.end());
    if (chunk->eof) break;
  }
  EXPECT_EQ(got, content);
  EXPECT_EQ(s.new_records(),
            std::vector<std::string>{"files.download {\"path\":\"" + path.string() + "\"," + kWho + "}"});
  EXPECT_EQ(s.activity(), std::vector<std::string>{"Technician is downloading " + path.string()});

  const auto listing = s.answers(msg::FileList{kId, "desktop:"});
  ASSERT_EQ(listing.size(), 1u);
  const auto& result = *listing[0].get_if<msg::FileListResult>();
  EXPECT_FALSE(result.error);
  ASSERT_EQ(result.entries.size(), 1u);
  EXPECT_EQ(result.entries[0].name, "copy.bin");
  EXPECT_EQ(s.new_records(),
            std::vector<std::string>{"files.list {\"path\":\"" + result.path + "\"," + kWho + "}"});
}

TEST(DispatchFiles, UploadRefusalsAndFailures) {
  Session s;
  const auto dir = s.files_dir.path();
  std::vector<Uuid> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(Uuid::random_v4());
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(s.answers(msg::FileUpload{ids[i], "desktop:f" + std::to_string(i), 0, bytes("ab"), false}),
              just(msg::FileUploadResult{ids[i], 2, true, std::nullopt}));
  EXPECT_EQ(s.answers(msg::FileUpload{ids[4], "desktop:f4", 0, bytes("ab"), false}),
            just(msg::FileUploadResult{ids[4], 0, false, "Too many uploads at once (max 4)."}));
  EXPECT_FALSE(std::filesystem::exists(dir / "f4.partial"));

  // A wrong offset fails the upload: its partial file goes and the answer keeps the offset.
  const auto failed = s.answers(msg::FileUpload{ids[0], "desktop:f0", 7, bytes("cd"), false});
  ASSERT_EQ(failed.size(), 1u);
  const auto& fail = *failed[0].get_if<msg::FileUploadResult>();
  EXPECT_EQ(fail.offset, 7u);
  EXPECT_FALSE(fail.ok);
  EXPECT_EQ(fail.error, "unexpected offset 7 (expected 2)");
  EXPECT_TRUE(runtime::CleanupRunner::instance().wait_idle(10s));
  EXPECT_FALSE(std::filesystem::exists(dir / "f0.partial"));

  // A second upload to a file another upload of the session writes is refused.
  const auto twice = s.answers(msg::FileUpload{ids[4], (dir / "f1").string(), 0, bytes("zz"), false});
  ASSERT_EQ(twice.size(), 1u);
  EXPECT_FALSE(twice[0].get_if<msg::FileUploadResult>()->ok);
  EXPECT_EQ(twice[0].get_if<msg::FileUploadResult>()->error,
            (dir / "f1").string() + ": another upload to this file is already running");

  EXPECT_TRUE(s.answers(msg::FileCancel{ids[1]}).empty());
  EXPECT_TRUE(runtime::CleanupRunner::instance().wait_idle(10s));
  EXPECT_FALSE(std::filesystem::exists(dir / "f1.partial"));
  EXPECT_TRUE(s.answers(msg::FileCancel{Uuid::random_v4()}).empty());

  // The session's end leaves no partial file behind.
  s.h->engine->end_local(msg::EndReason::TechEnded);
  EXPECT_TRUE(runtime::CleanupRunner::instance().wait_idle(10s));
  for (int i = 0; i < 5; ++i)
    EXPECT_FALSE(std::filesystem::exists(dir / ("f" + std::to_string(i) + ".partial")));
}

// A FIFO planted at an upload's partial name, with no reader, fails that upload at once and
// stays; the file work of the session goes on.
TEST(DispatchFiles, AFifoAtThePartialNameFailsTheUploadWithoutHoldingTheFileQueue) {
  const vl_test::TempDir dir;
  const auto fifo = dir / "up.bin.partial";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::optional<vl_test::FifoPartner> released;  // outlives the session: its pool may write here
  Options o;
  o.file_pool = true;
  Session s(o);
  const auto target = (dir / "up.bin").string();
  s.send(msg::FileUpload{kId, target, 0, bytes("ab"), true});
  const auto answer = s.next_of<msg::FileUploadResult>(5s);
  if (!answer) released.emplace(fifo, O_RDONLY);  // lets the held pool thread go, so the test ends
  ASSERT_TRUE(answer) << "the upload's open waits for a reader";
  EXPECT_EQ(*answer, (msg::FileUploadResult{kId, 0, false, fifo.string() + ": No such device or address"}));
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_EQ(s.new_records(), std::vector<std::string>{}) << "nothing was uploaded";

  const auto listing = s.answers(msg::FileList{kId2, dir.path().string()}, 1);
  ASSERT_EQ(listing.size(), 1u);
  const auto* result = listing[0].get_if<msg::FileListResult>();
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->error);
  ASSERT_EQ(result->entries.size(), 1u);
  EXPECT_EQ(result->entries[0].name, "up.bin.partial");
}

TEST(DispatchFiles, DownloadsAreLimitedAndWhatIsNoRegularFileIsRefusedAtOnce) {
  Session s;
  const auto dir = s.files_dir.path();
  // Larger than the unacknowledged window, so each download waits for the technician.
  vl_test::write_file(dir / "big.bin", std::string(3 * 1024 * 1024, 'b'));
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);

  const auto fifo = s.answers(msg::FileDownload{kId, (dir / "pipe").string()}, 1);
  ASSERT_EQ(fifo.size(), 1u);
  EXPECT_EQ(fifo[0], msg::SessionMsg(msg::FileChunk{
                         kId, 0, 0, {}, true, (dir / "pipe").string() + ": not a regular file"}));
  // Its thread ends just after its answer; once it has, it no longer counts.
  const auto fifo_done = s.active().downloads.at(kId).finished;
  for (int i = 0; i < 10'000 && !fifo_done->load(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(fifo_done->load());

  const auto big = (dir / "big.bin").string();
  const auto refusal = [&] {
    for (;;) {
      auto chunk = s.next_of<msg::FileChunk>();
      if (!chunk || chunk->eof) return chunk;
    }
  };
  const auto too_many = [](const Uuid& id) {
    return msg::FileChunk{id, 0, 0, {}, true, "Too many downloads at once (max 4)."};
  };
  std::vector<Uuid> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(Uuid::random_v4());
    s.send(msg::FileDownload{ids.back(), big});
  }
  s.send(msg::FileDownload{ids[0], big});
  EXPECT_EQ(refusal(), too_many(ids[0])) << "a running request id is not admitted twice";
  ids.push_back(Uuid::random_v4());
  s.send(msg::FileDownload{ids.back(), big});
  EXPECT_EQ(s.active().downloads.size(), 4u);
  s.send(msg::FileDownload{kId, big});
  EXPECT_EQ(refusal(), too_many(kId));

  // Acknowledging the whole file as it comes lets the first download finish; then another is
  // admitted. The hub reads meanwhile, so the outgoing queue does not hold the downloads.
  std::shared_ptr<std::atomic<bool>> finished = s.active().downloads.at(ids[0]).finished;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!finished->load() && std::chrono::steady_clock::now() < deadline) {
    while (s.h->next_frame(0ms)) {
    }
    s.send(msg::FileAck{ids[0], 3 * 1024 * 1024});
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(finished->load());
  s.send(msg::FileDownload{kId2, big});
  EXPECT_EQ(s.active().downloads.count(kId2), 1u);
  EXPECT_EQ(s.active().downloads.count(ids[0]), 0u);

  // The session's end cancels every running download.
  std::vector<std::shared_ptr<std::atomic<bool>>> cancels;
  for (auto& [id, d] : s.active().downloads) cancels.push_back(d.cancel);
  s.h->engine->end_local(msg::EndReason::TechEnded);
  for (const auto& c : cancels) EXPECT_TRUE(c->load());
}

const Uuid kId3 = *Uuid::parse("11111111-2222-4333-8444-777777777777");
const Uuid kId4 = *Uuid::parse("11111111-2222-4333-8444-888888888888");

TEST(DispatchFiles, ASlowListingLeavesTheEngineAnsweringAndArrivesWhenItEnds) {
  auto hold = std::make_shared<Hold>();
  Session s(held_listings(hold, 1));
  const auto file = s.files_dir.path() / "a.txt";
  vl_test::write_file(file, "hello");

  s.send(msg::FileList{kId, "desktop:"});
  ASSERT_TRUE(hold->entered_within(10s));
  // Keep-alive goes on while the listing hangs; the file requests wait their turn.
  EXPECT_EQ(s.answers(msg::Ping{7}), just(msg::Pong{7}));
  s.send(msg::FileDownload{kId2, file.string()});
  s.send(msg::FileList{kId3, "desktop:"});
  EXPECT_EQ(s.answers(msg::Ping{8}), just(msg::Pong{8}));

  hold->release();
  // The download's chunk comes from its own thread, at its own pace; the answers of the
  // file queue come in the order of the requests.
  std::vector<Uuid> listings;
  for (int i = 0; i < 3; ++i) {
    const auto m = s.next();
    ASSERT_TRUE(m);
    if (const auto* chunk = m->get_if<msg::FileChunk>()) {
      EXPECT_EQ(*chunk, (msg::FileChunk{kId2, 0, 5, bytes("hello"), true, std::nullopt}));
      continue;
    }
    const auto* result = m->get_if<msg::FileListResult>();
    ASSERT_TRUE(result);
    listings.push_back(result->request_id);
    EXPECT_FALSE(result->error);
    ASSERT_EQ(result->entries.size(), 1u);
    EXPECT_EQ(result->entries[0].name, "a.txt");
  }
  EXPECT_EQ(listings, (std::vector<Uuid>{kId, kId3}));
  const std::string listed = "files.list {\"path\":\"" + s.files_dir.path().string() + "\"," + kWho + "}";
  EXPECT_EQ(s.new_records(),
            (std::vector<std::string>{
                listed, "files.download {\"path\":\"" + file.string() + "\"," + kWho + "}", listed}));
}

// What changes while a listing hangs decides its answer: the right is checked again when
// the answer is sent, and an ended session gets none.
TEST(DispatchFiles, AListingIsCheckedAgainWhenItsAnswerIsSent) {
  const std::string locked = "Files are locked. Unlock with the user's command or unattended password first.";
  for (const bool end_session : {false, true}) {
    SCOPED_TRACE(end_session ? "session ended" : "gate locked");
    auto hold = std::make_shared<Hold>();
    // The passwords are checked on the session's checking thread while its file thread lists.
    Options o = held_listings(hold, 1);
    o.password = Stored::Command;
    Session s(o);
    s.send(msg::FileList{kId, "desktop:"});
    ASSERT_TRUE(hold->entered_within(10s));
    const auto lane = lane_of(s);
    if (end_session) {
      s.on_io([&] { s.h->engine->end_local(msg::EndReason::TechEnded); });
    } else {
      // Wrong command passwords lock the gate that the unattended session opened.
      for (int i = 0; i < 5; ++i) s.send(msg::UnlockCommands{"wrong"});
      const auto policy = [&] {
        std::optional<msg::CommandPolicy> last;
        for (int i = 0; i < 5; ++i) last = s.next_of<msg::CommandPolicy>();
        return last;
      }();
      ASSERT_TRUE(policy);
      EXPECT_FALSE(policy->unlocked);
    }
    s.new_records();
    hold->release();
    if (end_session) {
      // Once the file thread, the pool and then the engine task have nothing left, no answer
      // can be on its way.
      settle(s, {lane});
      EXPECT_FALSE(s.next(100ms));
    } else {
      EXPECT_EQ(s.next(), msg::SessionMsg(msg::FileListResult{kId, "desktop:", {}, locked}));
    }
    EXPECT_EQ(s.new_records(), std::vector<std::string>{});
  }
}

TEST(DispatchFiles, StreamedUploadChunksAreWrittenAndAnsweredInOrderOffTheEngineTask) {
  auto hold = std::make_shared<Hold>();
  Options o;
  o.file_pool = true;
  Session s(o);
  // The file thread is busy, so every request waits in the session's file queue.
  hold_lane(s, hold);
  std::string content;
  for (int i = 0; i < 500'000; ++i) content.push_back(static_cast<char>(i * 13 % 251));
  constexpr std::size_t kPart = 100'000;
  for (std::size_t at = 0; at < content.size(); at += kPart) {
    s.send(msg::FileUpload{kId, "desktop:up.bin", at, bytes(std::string_view(content).substr(at, kPart)),
                           at + kPart >= content.size()});
    if (at == kPart) s.send(msg::FileList{kId2, "desktop:"});
  }
  EXPECT_EQ(s.answers(msg::Ping{9}), just(msg::Pong{9}));

  hold->release();
  std::vector<std::string> seen;
  for (int i = 0; i < 6; ++i) {
    const auto m = s.next();
    ASSERT_TRUE(m);
    if (const auto* r = m->get_if<msg::FileUploadResult>()) {
      EXPECT_TRUE(r->ok) << r->error.value_or("");
      seen.push_back("upload " + std::to_string(r->offset));
    } else if (m->get_if<msg::FileListResult>()) {
      seen.push_back("list");
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"upload 100000", "upload 200000", "list", "upload 300000",
                                            "upload 400000", "upload 500000"}));
  EXPECT_EQ(vl_test::read_file(s.files_dir.path() / "up.bin"), content);
  EXPECT_FALSE(std::filesystem::exists(s.files_dir.path() / "up.bin.partial"));
}

TEST(DispatchFiles, AFullFileQueueHoldsTheHubInsteadOfRefusing) {
  auto hold = std::make_shared<Hold>();
  Options o;
  o.file_pool = true;
  Session s(o);
  int resumed = 0;
  s.on_io([&] { s.h->engine->intake_resumed = [&resumed] { ++resumed; }; });
  hold_lane(s, hold);
  constexpr std::uint64_t kPart = 3u << 20;
  const vl_protocol::Bytes part(kPart, 0x5A);
  s.send(msg::FileUpload{kId, "desktop:big.bin", 0, part, false});
  s.send(msg::FileUpload{kId, "desktop:big.bin", kPart, part, false});
  EXPECT_FALSE(s.intake_full());
  // Past the bound the engine asks for no further frame, but takes what it is given.
  s.send(msg::FileUpload{kId, "desktop:big.bin", 2 * kPart, part, false});
  EXPECT_TRUE(s.intake_full());
  s.send(msg::FileList{kId2, "desktop:"});
  s.send(msg::FileUpload{kId, "desktop:big.bin", 3 * kPart, part, true});
  EXPECT_EQ(resumed, 0);

  hold->release();
  for (std::uint64_t n = 1; n <= 3; ++n)
    EXPECT_EQ(s.next(), msg::SessionMsg(msg::FileUploadResult{kId, n * kPart, true, std::nullopt}));
  const auto listed = s.next();
  ASSERT_TRUE(listed && listed->get_if<msg::FileListResult>());
  EXPECT_FALSE(listed->get_if<msg::FileListResult>()->error);
  EXPECT_EQ(s.next(), msg::SessionMsg(msg::FileUploadResult{kId, 4 * kPart, true, std::nullopt}));
  EXPECT_EQ(std::filesystem::file_size(s.files_dir.path() / "big.bin"), 4 * kPart);
  EXPECT_FALSE(s.intake_full());
  EXPECT_EQ(resumed, 1) << "the engine says once when it takes frames again";
}

// The upload answers (offset, ok or the error) and listings ("list") sent from now until
// `count` of them have come.
std::vector<std::string> file_answers(Session& s, std::size_t count) {
  std::vector<std::string> seen;
  while (seen.size() < count) {
    const auto m = s.next();
    if (!m) break;
    if (const auto* r = m->get_if<msg::FileUploadResult>())
      seen.push_back(std::to_string(r->offset) + " " + (r->ok ? "ok" : r->error.value_or("?")));
    else if (m->get_if<msg::FileListResult>())
      seen.push_back("list");
  }
  return seen;
}

TEST(DispatchFileOrder, ACancelAppliesAfterTheChunksThatCameBeforeIt) {
  for (const bool behind_listing : {true, false}) {
    SCOPED_TRACE(behind_listing ? "behind a listing" : "while its first chunk is written");
    auto hold = std::make_shared<Hold>();
    Options o;
    o.file_pool = true;
    if (behind_listing) o.files = [hold](files::Access& access) { Hold::hold_listings(hold, access); };
    Session s(o);
    if (behind_listing) {
      s.send(msg::FileList{kId2, "desktop:"});
      ASSERT_TRUE(hold->entered_within(10s));
    } else {
      hold_lane(s, hold);
    }
    s.send(msg::FileUpload{kId, "desktop:up.bin", 0, bytes("abc"), false});
    s.send(msg::FileUpload{kId, "desktop:up.bin", 3, bytes("def"), false});
    s.send(msg::FileCancel{kId});
    s.send(msg::FileUpload{kId, "desktop:up.bin", 6, bytes("ghi"), true});

    hold->release();
    std::vector<std::string> expected{"3 ok", "6 ok", "6 unknown upload"};
    if (behind_listing) expected.insert(expected.begin(), "list");
    EXPECT_EQ(file_answers(s, expected.size()), expected);
    settle(s);
    EXPECT_FALSE(std::filesystem::exists(s.files_dir.path() / "up.bin.partial"));
    EXPECT_FALSE(std::filesystem::exists(s.files_dir.path() / "up.bin"));
    s.on_io([&] { EXPECT_TRUE(s.active().uploads.empty()); });
  }
}

// Downloads are admitted in the order they came, and one that names a file still being
// written, by another name (here through a linked folder), reads what was written.
TEST(DispatchFileOrder, DownloadsWaitTheirTurnBehindTheWritingOfTheirFile) {
  auto hold = std::make_shared<Hold>();
  Session s(held_listings(hold, 1));
  const auto dir = s.files_dir.path();
  vl_test::write_file(dir / "d.txt", "old");
  vl_test::write_file(dir / "other.txt", "other");
  vl_test::TempDir elsewhere;
  std::filesystem::create_directory_symlink(dir, elsewhere / "linked");
  s.send(msg::FileList{kId4, "desktop:"});
  ASSERT_TRUE(hold->entered_within(10s));
  s.send(msg::FileDownload{kId3, (dir / "other.txt").string()});
  s.send(msg::FileUpload{kId, "desktop:d.txt", 0, bytes("new content"), true});
  s.send(msg::FileDownload{kId2, (elsewhere / "linked" / "d.txt").string()});
  EXPECT_EQ(s.answers(msg::Ping{5}), just(msg::Pong{5})) << "nothing is answered before its turn";

  s.new_records();
  hold->release();
  // Each download sends from its own thread once admitted; admissions are recorded in turn.
  std::map<Uuid, msg::FileChunk> chunks;
  for (int i = 0; i < 4; ++i) {
    const auto m = s.next();
    ASSERT_TRUE(m);
    if (const auto* chunk = m->get_if<msg::FileChunk>()) chunks.emplace(chunk->request_id, *chunk);
    if (const auto* uploaded = m->get_if<msg::FileUploadResult>()) {
      EXPECT_EQ(*uploaded, (msg::FileUploadResult{kId, 11, true, std::nullopt}));
    }
  }
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks.at(kId3), (msg::FileChunk{kId3, 0, 5, bytes("other"), true, std::nullopt}));
  EXPECT_EQ(chunks.at(kId2), (msg::FileChunk{kId2, 0, 11, bytes("new content"), true, std::nullopt}));
  std::vector<std::string> order;
  for (const auto& record : s.new_records()) order.push_back(record.substr(0, record.find(' ')));
  EXPECT_EQ(order,
            (std::vector<std::string>{"files.list", "files.download", "files.upload", "files.download"}));
}

// A listing that holds a file thread until the test lets it go, as a dead network mount does;
// other listings go through.
void hang_listings_of(const std::string& text, const std::shared_ptr<Hold>& hold, files::Access& access) {
  access.list = [text, hold, list = access.list](std::string_view asked, const std::filesystem::path& desktop,
                                                 const files::IsOwn& is_own) {
    if (asked == text) hold->wait();
    return list(asked, desktop, is_own);
  };
}

const std::string kTimedOut = ": " + std::system_category().message(ETIMEDOUT);

// File work that never returns holds only itself: the session answers meanwhile, the hub is
// not held, the work and what waits behind it are given up after the bound, later work runs
// on a thread of its own, and the next session's listings and password checks go through.
// Further work on the file system that hangs is answered at once, in this session and the
// next, without a thread, until the hanging work returns.
TEST(DispatchFileStall, WorkThatNeverReturnsIsGivenUpAndHoldsNothingElse) {
  const vl_test::TempDir root;
  Options o;
  o.file_pool = true;  // one pool thread, which the hanging work must not take
  o.password = Stored::Command;
  o.file_stall = 2s;
  Session s(o);
  vl_test::FuseMount dead(VL_HUNG_FS_BINARY, {}, root / "dead");
  if (!dead.why().empty()) GTEST_SKIP() << dead.why();
  const std::string hung = dead.dir().string();
  const auto file = s.files_dir.path() / "a.txt";
  vl_test::write_file(file, "hello");
  const std::size_t stuck = runtime::StuckThreads::running();

  s.send(msg::FileList{kId, hung});
  s.send(msg::FileDownload{kId2, file.string()});
  s.send(msg::FileUpload{kId3, "desktop:up.txt", 0, bytes("abc"), false});
  EXPECT_FALSE(s.intake_full()) << "waiting file work does not hold the hub";
  // A ping and a password check are answered while the file work hangs; after the bound the
  // hanging listing and everything behind it are answered with the error.
  s.send(msg::Ping{1});
  s.send(msg::UnlockCommands{kCommandPassword});
  std::vector<msg::SessionMsg> seen;
  for (int i = 0; i < 6; ++i) {
    auto m = s.next();
    ASSERT_TRUE(m) << i;
    seen.push_back(std::move(*m));
  }
  EXPECT_EQ(seen, (std::vector<msg::SessionMsg>{
                      msg::Pong{1}, msg::UnlockResult{true, 0, false}, msg::CommandPolicy{true, true},
                      msg::FileListResult{kId, hung, {}, hung + kTimedOut},
                      msg::FileChunk{kId2, 0, 0, {}, true, file.string() + kTimedOut},
                      msg::FileUploadResult{kId3, 0, false, "desktop:up.txt" + kTimedOut}}));
  // Looked at on the engine task, once the handler that gave up has returned.
  s.on_io([&] { EXPECT_EQ(runtime::StuckThreads::running(), stuck + 1); });
  // Later work runs on a fresh thread while the first still hangs.
  s.send(msg::FileDownload{kId4, file.string()});
  EXPECT_EQ(s.next(), msg::SessionMsg(msg::FileChunk{kId4, 0, 5, bytes("hello"), true, std::nullopt}));
  EXPECT_EQ(s.answers(msg::FileList{kId, hung + "/other"}, 1),
            just(msg::FileListResult{kId, hung + "/other", {}, hung + "/other" + kTimedOut}));
  EXPECT_EQ(s.answers(msg::FileDownload{kId2, hung + "/f"}, 1),
            just(msg::FileChunk{kId2, 0, 0, {}, true, hung + "/f" + kTimedOut}));
  EXPECT_EQ(runtime::StuckThreads::running(), stuck + 1) << "nothing more waits on the mount";

  // The session ends at once; the next one lists and checks passwords while both still hang.
  ASSERT_TRUE(s.restart(o.features, false));
  EXPECT_EQ(
      s.answers(msg::UnlockCommands{kCommandPassword}, 2),
      (std::vector<msg::SessionMsg>{msg::UnlockResult{true, 0, false}, msg::CommandPolicy{true, true}}));
  const auto listed = s.answers(msg::FileList{kId2, "desktop:"}, 1);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_FALSE(listed[0].get_if<msg::FileListResult>()->error);
  EXPECT_EQ(s.answers(msg::FileList{kId, hung}, 1),
            just(msg::FileListResult{kId, hung, {}, hung + kTimedOut}));
  EXPECT_EQ(runtime::StuckThreads::running(), stuck + 1) << "no thread was started for them";

  // Once the mount answers (here: fails, as its server has gone), the abandoned thread ends,
  // and what is there is tried again.
  dead.release();
  for (int i = 0; i < 10'000 && runtime::StuckThreads::running() > stuck; ++i)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(runtime::StuckThreads::running(), stuck);
  const auto again = s.answers(msg::FileList{kId, hung}, 1);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_FALSE(again[0].get_if<msg::FileListResult>()->error);
}

// A full file queue behind work that hangs holds the hub only until the work is given up:
// what waited is answered, and the hub's frames are taken again.
TEST(DispatchFileStall, AFullQueueBehindHangingWorkLetsTheHubInAfterTheBound) {
  auto hold = std::make_shared<Hold>();
  const std::string hung = "/hung/mount";
  Options o;
  o.file_pool = true;
  o.file_stall = 4s;
  o.files = [&](files::Access& access) { hang_listings_of(hung, hold, access); };
  Session s(o);
  int resumed = 0;
  s.on_io([&] { s.h->engine->intake_resumed = [&resumed] { ++resumed; }; });
  // Sealed before the listing hangs: the bound runs only while the engine takes the chunks,
  // not while a slow (instrumented) build seals them.
  constexpr std::uint64_t kPart = 3u << 20;
  std::vector<vl_protocol::Bytes> chunks;
  const auto seal = [&s](const msg::SessionMsg& m) {
    std::string json;
    m.serialize(json);
    return s.tech.seal(bytes(json));
  };
  const auto listing = seal(msg::FileList{kId, hung});
  for (std::uint64_t n = 0; n < 3; ++n)
    chunks.push_back(
        seal(msg::FileUpload{kId2, "desktop:big.bin", n * kPart, vl_protocol::Bytes(kPart, 0x5A), false}));
  s.on_io([&] { s.h->engine->on_binary(listing); });
  ASSERT_TRUE(hold->entered_within(10s));
  for (const auto& chunk : chunks) s.on_io([&] { s.h->engine->on_binary(chunk); });
  EXPECT_TRUE(s.intake_full());

  EXPECT_EQ(s.next(), msg::SessionMsg(msg::FileListResult{kId, hung, {}, hung + kTimedOut}));
  for (std::uint64_t n = 0; n < 3; ++n)
    EXPECT_EQ(s.next(),
              msg::SessionMsg(msg::FileUploadResult{kId2, n * kPart, false, "desktop:big.bin" + kTimedOut}));
  EXPECT_FALSE(s.intake_full());
  EXPECT_EQ(resumed, 1);
  hold->release();
}

// A share that keeps answering is never given up, however long the work takes: each call
// that returns counts as progress, and what waits behind it runs on the same thread.
TEST(DispatchFileStall, WorkThatKeepsMovingIsNeverGivenUp) {
  Options o;
  o.file_pool = true;
  o.file_stall = 300ms;
  o.files = [](files::Access& access) {
    access.list = [list = access.list](std::string_view text, const std::filesystem::path& desktop,
                                       const files::IsOwn& is_own) {
      for (int i = 0; i < 15; ++i) {
        std::this_thread::sleep_for(50ms);
        runtime::watched::tick();
      }
      return list(text, desktop, is_own);
    };
  };
  Session s(o);
  vl_test::write_file(s.files_dir.path() / "a.txt", "a");
  const std::size_t stuck = runtime::StuckThreads::running();
  s.send(msg::FileList{kId, "desktop:"});
  s.send(msg::FileList{kId2, "desktop:"});
  for (const auto& id : {kId, kId2}) {
    const auto listed = s.next_of<msg::FileListResult>(20s);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->request_id, id);
    EXPECT_FALSE(listed->error) << *listed->error;
    EXPECT_EQ(listed->entries.size(), 1u);
  }
  EXPECT_EQ(runtime::StuckThreads::running(), stuck);
}

// Work given up once it has begun a step that cannot be undone is not answered failed: what
// waits behind it is, after the bound, and the queue moves on to a fresh thread; its own
// answer is its real result, when it returns.
TEST(DispatchFileStall, WorkGivenUpWhileCommittingIsAnsweredWithItsResult) {
  auto hold = std::make_shared<Hold>();
  Options o;
  o.file_pool = true;
  o.file_stall = 300ms;
  o.files = [hold](files::Access& access) {
    access.list = [hold, list = access.list](std::string_view text, const std::filesystem::path& desktop,
                                             const files::IsOwn& is_own) {
      if (text == "desktop:late") {
        EXPECT_TRUE(runtime::watched::commit());
        hold->wait();
      }
      return list(text, desktop, is_own);
    };
  };
  vl_test::TempDir dir;
  const auto late = dir.path() / "late";
  std::filesystem::create_directory(late);
  vl_test::write_file(late / "x.txt", "x");
  vl_test::write_file(dir.path() / "a.txt", "hello");
  o.services = [&dir](EngineServices& services) { services.desktop = dir.path(); };
  Session s(o);
  s.send(msg::FileList{kId, "desktop:late"});
  ASSERT_TRUE(hold->entered_within(10s));
  const auto file = (dir.path() / "a.txt").string();
  s.send(msg::FileDownload{kId2, file});
  EXPECT_EQ(s.next(), msg::SessionMsg(msg::FileChunk{kId2, 0, 0, {}, true, file + kTimedOut}));
  s.send(msg::FileDownload{kId3, file});
  EXPECT_EQ(s.next(), msg::SessionMsg(msg::FileChunk{kId3, 0, 5, bytes("hello"), true, std::nullopt}));
  s.new_records();

  hold->release();
  const auto listed = s.next_of<msg::FileListResult>();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->request_id, kId);
  EXPECT_FALSE(listed->error);
  ASSERT_EQ(listed->entries.size(), 1u);
  EXPECT_EQ(listed->entries[0].name, "x.txt");
  const auto records = s.new_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].substr(0, records[0].find(' ')), "files.list");
}

// Uploads to a healthy folder that are given up with hanging work, or dropped as the session
// ends, leave no partial file while the work still hangs: their clean-up waits for nothing.
TEST(DispatchFileStall, UploadsLetGoOfBesideHangingWorkAreCleanedUpWhileItHangs) {
  for (const bool session_ends : {false, true}) {
    SCOPED_TRACE(session_ends ? "dropped as the session ends" : "given up behind the hanging work");
    auto hold = std::make_shared<Hold>();
    const std::string hung = "/hung/mount";
    Options o;
    o.file_pool = true;
    o.file_stall = 300ms;
    o.files = [&](files::Access& access) { hang_listings_of(hung, hold, access); };
    Session s(o);
    const auto partial = s.files_dir.path() / "up.bin.partial";
    EXPECT_EQ(s.answers(msg::FileUpload{kId, "desktop:up.bin", 0, bytes("abc"), false}, 1),
              just(msg::FileUploadResult{kId, 3, true, std::nullopt}));
    ASSERT_TRUE(std::filesystem::exists(partial));
    s.send(msg::FileList{kId2, hung});
    ASSERT_TRUE(hold->entered_within(10s));
    if (session_ends) {
      s.on_io([&] { s.h->engine->end_local(msg::EndReason::TechEnded); });
    } else {
      s.send(msg::FileUpload{kId, "desktop:up.bin", 3, bytes("def"), false});
      EXPECT_EQ(s.next_of<msg::FileUploadResult>(),
                (msg::FileUploadResult{kId, 3, false, "desktop:up.bin" + kTimedOut}));
    }
    for (int i = 0; i < 5000 && std::filesystem::exists(partial); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(std::filesystem::exists(partial));
    EXPECT_EQ(hold->entered.load(), 1) << "the work still hangs";
    hold->release();
  }
}

// One session cannot use up the stuck threads later sessions need: past its share of those
// that count (here: stuck on nothing that could be marked), its file work is refused with a
// text that says why, and the next session's goes through.
TEST(DispatchFileStall, OneSessionTakesOnlyItsShareOfStuckThreads) {
  auto hold = std::make_shared<Hold>();
  Options o;
  o.file_pool = true;
  o.file_stall = 200ms;
  o.files = [hold](files::Access& access) {
    access.list = [hold, list = access.list](std::string_view text, const std::filesystem::path& desktop,
                                             const files::IsOwn& is_own) {
      if (text.starts_with("/hung")) hold->wait();
      return list(text, desktop, is_own);
    };
  };
  Session s(o);
  for (std::size_t i = 0; i < kSessionStuckShare; ++i) {
    const std::string path = "/hung" + std::to_string(i);
    s.send(msg::FileList{kId, path});
    EXPECT_EQ(s.next(), msg::SessionMsg(msg::FileListResult{kId, path, {}, path + kTimedOut}));
  }
  const std::string last = "/hung" + std::to_string(kSessionStuckShare);
  const auto refused = s.answers(msg::FileList{kId, last}, 1);
  ASSERT_EQ(refused.size(), 1u);
  const auto error = refused[0].get_if<msg::FileListResult>()->error;
  ASSERT_TRUE(error);
  EXPECT_NE(error->find("stuck on file systems that do not answer"), std::string::npos) << *error;
  EXPECT_EQ(hold->entered.load(), static_cast<int>(kSessionStuckShare));

  ASSERT_TRUE(s.restart(o.features, true));
  const auto listed = s.answers(msg::FileList{kId2, "desktop:"}, 1);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].get_if<msg::FileListResult>()->error, std::nullopt);
  hold->release();
}

// The user's desktop folder, which can lie on a mount that hangs, is looked up once per
// session as watched file work; when that lookup is given up, "desktop:" requests are
// answered at once and other paths still work.
TEST(DispatchFiles, TheDesktopIsLookedUpOncePerSessionAsFileWork) {
  for (const bool hangs : {false, true}) {
    SCOPED_TRACE(hangs ? "the lookup hangs" : "the lookup answers");
    auto hold = std::make_shared<Hold>();
    auto lookups = std::make_shared<std::atomic<int>>(0);
    vl_test::TempDir desk;
    vl_test::write_file(desk.path() / "d.txt", "d");
    Options o;
    o.file_pool = true;
    o.file_stall = 300ms;
    o.services = [&](EngineServices& services) {
      services.desktop.clear();
      services.find_desktop = [lookups, hold, hangs, path = desk.path()] {
        ++*lookups;
        if (hangs) hold->wait();
        return path;
      };
    };
    Session s(o);
    for (const auto& id : {kId, kId2}) {
      const auto listed = s.answers(msg::FileList{id, "desktop:"}, 1);
      ASSERT_EQ(listed.size(), 1u);
      const auto& result = *listed[0].get_if<msg::FileListResult>();
      if (hangs) {
        EXPECT_EQ(result, (msg::FileListResult{id, "desktop:", {}, "desktop:" + kTimedOut}));
      } else {
        EXPECT_FALSE(result.error);
        ASSERT_EQ(result.entries.size(), 1u);
        EXPECT_EQ(result.entries[0].name, "d.txt");
      }
    }
    EXPECT_EQ(lookups->load(), 1);
    const auto other = s.answers(msg::FileList{kId3, desk.path().string()}, 1);
    ASSERT_EQ(other.size(), 1u);
    EXPECT_FALSE(other[0].get_if<msg::FileListResult>()->error);
    hold->release();
  }
}

// A download that was cancelled keeps its place among the session's four while its thread
// still runs, and counts as stuck, after the session too, until its thread ends.
TEST(DispatchFiles, ACancelledDownloadKeepsItsPlaceUntilItsThreadEnds) {
  auto hold = std::make_shared<Hold>();
  auto hold_new_threads = std::make_shared<std::atomic<bool>>(false);
  Options o;
  o.file_pool = true;
  o.files = [hold, hold_new_threads](files::Access& access) {
    access.start_thread = [hold, hold_new_threads](std::function<void()> body) {
      if (!hold_new_threads->load()) return std::thread(std::move(body));
      return std::thread([hold, body = std::move(body)] {
        hold->wait();
        body();
      });
    };
  };
  Session s(o);
  const auto file = (s.files_dir.path() / "a.txt").string();
  vl_test::write_file(file, "hello");
  lane_of(s);
  hold_new_threads->store(true);
  const std::size_t stuck = runtime::StuckThreads::running();
  std::vector<Uuid> ids;
  for (int i = 0; i < 4; ++i) {
    ids.push_back(*Uuid::parse("22222222-2222-4333-8444-00000000000" + std::to_string(i)));
    s.send(msg::FileDownload{ids.back(), file});
  }
  for (const auto& id : ids) s.send(msg::FileCancel{id});
  EXPECT_EQ(s.answers(msg::FileDownload{kId, file}, 1),
            just(msg::FileChunk{kId, 0, 0, {}, true, "Too many downloads at once (max 4)."}));
  s.on_io([&] { EXPECT_EQ(runtime::StuckThreads::running(), stuck + 4); });
  s.on_io([&] { s.h->engine->end_local(msg::EndReason::TechEnded); });
  EXPECT_EQ(runtime::StuckThreads::running(), stuck + 4) << "the session's end does not forget them";

  hold->release();
  for (int i = 0; i < 10'000 && runtime::StuckThreads::running() > stuck; ++i)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(runtime::StuckThreads::running(), stuck);
}

// File work that returns after the engine, its executor and its threads have gone reaches
// none of them.
TEST(DispatchFileStall, WorkThatReturnsAfterTheEngineHasGonePostsNothing) {
  auto hold = std::make_shared<Hold>();
  std::shared_ptr<runtime::Lane> lane;
  {
    auto s = std::make_unique<Session>(held_listings(hold, 1));
    s->send(msg::FileList{kId, "desktop:"});
    ASSERT_TRUE(hold->entered_within(10s));
    s->on_io([&] { lane = s->active().file_lane; });
    s.reset();
  }
  ASSERT_TRUE(lane);
  lane->close();  // as the engine's record would have, had the test not kept it
  hold->release();
  EXPECT_TRUE(lane->wait_ended(10s));
}

// A file that lands has its record, whenever the session ends; once the session has ended
// before the pool takes the chunk, nothing lands.
TEST(DispatchFileOrder, AnUploadThatLandsAsTheSessionEndsHasItsRecord) {
  for (const bool ended_before_work : {false, true}) {
    SCOPED_TRACE(ended_before_work ? "ended before the chunk was written" : "ended before its answer");
    auto hold = std::make_shared<Hold>();
    Options o;
    o.file_pool = true;
    Session s(o);
    const auto lane = hold_lane(s, hold);
    s.send(msg::FileUpload{kId, "desktop:late.bin", 0, bytes("landed"), true});
    if (ended_before_work) {
      s.on_io([&] { s.h->engine->end_local(msg::EndReason::TechEnded); });
      hold->release();
    } else {
      // The engine task ends the session once the file thread has written the chunk and
      // before it takes the answer, which waits behind it.
      auto written = std::make_shared<std::promise<void>>();
      auto ended = std::make_shared<std::promise<void>>();
      auto end_done = ended->get_future();
      boost::asio::post(s.io.executor(), [&s, on_pool = written->get_future().share(), ended] {
        on_pool.wait_for(20s);
        s.h->engine->end_local(msg::EndReason::TechEnded);
        ended->set_value();
      });
      ASSERT_TRUE(lane->post([written] { written->set_value(); }));
      hold->release();
      ASSERT_EQ(end_done.wait_for(20s), std::future_status::ready);
    }
    settle(s, {lane});
    const auto file = s.files_dir.path() / "late.bin";
    EXPECT_FALSE(std::filesystem::exists(s.files_dir.path() / "late.bin.partial"));
    std::vector<std::string> records;
    for (const auto& r : s.new_records()) records.push_back(r.substr(0, r.find(' ')));
    if (ended_before_work) {
      EXPECT_FALSE(std::filesystem::exists(file));
      EXPECT_EQ(records, std::vector<std::string>{"session.ended"});
    } else {
      EXPECT_EQ(vl_test::read_file(file), "landed");
      EXPECT_EQ(records, (std::vector<std::string>{"files.upload", "session.ended"}));
      EXPECT_EQ(s.activity(), std::vector<std::string>{"Technician is uploading desktop:late.bin"});
    }
  }
}

// The answer tells what became of the file when the gate closed while its chunk was written.
TEST(DispatchFileOrder, AChunkWrittenAsTheGateClosesIsAnsweredAsItWent) {
  const std::string refused = "Files are locked or turned off for this session.";
  for (const bool eof : {true, false}) {
    SCOPED_TRACE(eof ? "the last chunk" : "a first chunk");
    auto hold = std::make_shared<Hold>();
    Options o;
    o.file_pool = true;
    o.password = Stored::Command;
    Session s(o);
    hold_lane(s, hold);
    s.send(msg::FileUpload{kId, "desktop:gate.txt", 0, bytes("done"), eof});
    // The gate closes while the chunk waits for the pool.
    s.on_io([&] { s.active().gate.failures = cmdpass::kMaxUnlockFailures; });
    hold->release();
    const auto answer = s.next_of<msg::FileUploadResult>();
    const auto file = s.files_dir.path() / "gate.txt";
    settle(s);
    if (eof) {
      EXPECT_EQ(answer, (msg::FileUploadResult{kId, 4, true, std::nullopt}));
      EXPECT_EQ(vl_test::read_file(file), "done");
    } else {
      EXPECT_EQ(answer, (msg::FileUploadResult{kId, 0, false, refused}));
      EXPECT_FALSE(std::filesystem::exists(file));
    }
    EXPECT_FALSE(std::filesystem::exists(s.files_dir.path() / "gate.txt.partial"));
    EXPECT_EQ(s.answers(msg::FileUpload{kId2, "desktop:after.txt", 0, bytes("x"), true}, 1),
              just(msg::FileUploadResult{kId2, 0, false, refused}));
  }
}

TEST(DispatchSessionEnd, FramesTheHubHasNotTakenAreNotSentAfterTheEnd) {
  Session s;
  const auto file = s.files_dir.path() / "big.bin";
  vl_test::write_file(file, std::string(1 << 20, 'b'));
  // Nothing reads the outgoing queue meanwhile.
  for (std::uint64_t n = 1; n <= 3; ++n) s.send(msg::Ping{n});
  s.send(msg::FileDownload{kId, file.string()});
  s.send(msg::FileList{kId2, "desktop:"});
  ASSERT_GT(s.active().sealer.out().gauge().bytes(), 0u);

  s.h->engine->end_local(msg::EndReason::TechEnded);
  std::vector<WsMessage::Kind> left;
  while (auto frame = s.h->next_frame(200ms)) left.push_back(frame->kind);
  EXPECT_EQ(std::count(left.begin(), left.end(), WsMessage::Kind::Binary), 0) << left.size() << " frames";
}

TEST(DispatchFiles, ADownloadWhoseThreadCannotStartAnswersTheErrorAndRecordsNothing) {
  Options o;
  o.files = [](files::Access& access) {
    access.start_thread = [](std::function<void()>) -> std::thread {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
  };
  Session s(o);
  const auto file = s.files_dir.path() / "a.txt";
  vl_test::write_file(file, "hello");
  EXPECT_EQ(s.answers(msg::FileDownload{kId, file.string()}),
            just(msg::FileChunk{kId, 0, 0, {}, true, "failed to spawn thread"}));
  EXPECT_EQ(s.new_records(), std::vector<std::string>{});
  EXPECT_EQ(s.activity(), std::vector<std::string>{});
  EXPECT_TRUE(s.active().downloads.empty());
}

TEST(DispatchFiles, TheAgentsOwnStateAndProgramAreOutOfReach) {
  vl_test::TempDir install;
  Options o;
  o.executable = install / "bin" / "vl-agent";
  Session s(o);
  const auto files = s.files_dir.path();
  const auto data = s.h->data_dir();
  std::filesystem::create_directories(install / "bin");
  vl_test::write_file(*o.executable, "program");
  vl_test::write_file(data / "unattended-password.json", "record");
  std::filesystem::create_directory_symlink(data, files / "state");
  std::filesystem::create_symlink(data / "unattended-password.json", files / "trap.partial");
  s.new_records();
  const std::string own = ": the support agent's own files cannot be reached from a session";

  struct Case {
    const char* name;
    std::string text;
    std::string named;  // the local path the refusal names
  };
  const Case uploads[] = {
      {"a password record planted", (data / "unattended-password.json").string(),
       (data / "unattended-password.json").string()},
      {"through a link to the data directory", "desktop:state/policy.json",
       (files / "state/policy.json").string()},
      {"back into it from a folder that does not exist", (data / "none/../policy.json").string(),
       (data / "none/../policy.json").string()},
      {"a partial file that links into it", "desktop:trap", (files / "trap.partial").string()},
      {"the running program", o.executable->string(), o.executable->string()},
      {"its update staging folder", (install / "bin/.update-stage/vl-agent").string(),
       (install / "bin/.update-stage/vl-agent").string()},
      {"a configuration above it", (install / "config.json").string(), (install / "config.json").string()},
  };
  for (const auto& c : uploads) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(s.answers(msg::FileUpload{kId, c.text, 0, bytes("planted"), true}),
              just(msg::FileUploadResult{kId, 0, false, c.named + own}));
    EXPECT_EQ(s.new_records(), std::vector<std::string>{"files.refused {\"action\":\"upload\",\"path\":\"" +
                                                        c.text + "\"," + kWho + "}"});
  }
  EXPECT_EQ(vl_test::read_file(data / "unattended-password.json"), "record");
  EXPECT_EQ(vl_test::read_file(*o.executable), "program");
  for (const char* name : {"policy.json", "policy.json.partial", "unattended-password.json.partial"})
    EXPECT_FALSE(std::filesystem::exists(data / name)) << name;
  EXPECT_FALSE(std::filesystem::exists(install / "config.json"));
  EXPECT_FALSE(std::filesystem::exists(install / "bin/.update-stage"));

  EXPECT_EQ(
      s.answers(msg::FileDownload{kId, "desktop:state/unattended-password.json"}, 1),
      just(msg::FileChunk{kId, 0, 0, {}, true, (files / "state/unattended-password.json").string() + own}));
  EXPECT_EQ(s.answers(msg::FileDownload{kId2, o.executable->string()}, 1),
            just(msg::FileChunk{kId2, 0, 0, {}, true, o.executable->string() + own}));
  EXPECT_EQ(s.answers(msg::FileList{kId, data.string()}),
            just(msg::FileListResult{kId, data.string(), {}, data.string() + own}));
  EXPECT_EQ(s.new_records().size(), 3u);

  // Around them everything stays as it was: the folder above lists, a file beside the
  // program is written.
  const auto above = s.answers(msg::FileList{kId, data.parent_path().string()});
  ASSERT_EQ(above.size(), 1u);
  EXPECT_FALSE(above[0].get_if<msg::FileListResult>()->error);
  EXPECT_EQ(s.answers(msg::FileUpload{kId, (install / "bin/notes.txt").string(), 0, bytes("ok"), true}),
            just(msg::FileUploadResult{kId, 2, true, std::nullopt}));
}

TEST(DispatchFiles, ALinkAtThePartialNameOrANulInThePathIsRefused) {
  Session s;
  const auto files = s.files_dir.path();
  vl_test::write_file(files / "elsewhere.txt", "kept");
  std::filesystem::create_symlink(files / "elsewhere.txt", files / "x.partial");
  const auto linked = s.answers(msg::FileUpload{kId, "desktop:x", 0, bytes("planted"), true});
  ASSERT_EQ(linked.size(), 1u);
  const auto& refused = *linked[0].get_if<msg::FileUploadResult>();
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, (files / "x.partial").string() + ": " + std::strerror(ELOOP));
  EXPECT_EQ(vl_test::read_file(files / "elsewhere.txt"), "kept");
  EXPECT_FALSE(std::filesystem::exists(files / "x"));

  const std::string cut = "desktop:cut" + std::string(1, '\0') + "/x";
  EXPECT_EQ(s.answers(msg::FileUpload{kId2, cut, 0, bytes("planted"), true}),
            just(msg::FileUploadResult{kId2, 0, false, "a path cannot contain a NUL character"}));
  EXPECT_FALSE(std::filesystem::exists(files / "cut"));
  EXPECT_EQ(s.answers(msg::FileList{kId, cut}),
            just(msg::FileListResult{kId, cut, {}, "a path cannot contain a NUL character"}));
}

TEST(DispatchFiles, AnotherNameForTheAgentsFilesIsRefusedByWhatItIs) {
  vl_test::TempDir install;
  Options o;
  o.executable = install / "bin" / "vl-agent";
  Session s(o);
  const auto files = s.files_dir.path();
  const auto data = s.h->data_dir();
  vl_test::write_file(*o.executable, "program");
  vl_test::write_file(data / "unattended-password.json", "record");
  // Hard links: no path spelling leads into the data directory, the files are the same.
  std::filesystem::create_hard_link(data / "unattended-password.json", files / "copy.json");
  std::filesystem::create_hard_link(data / "unattended-password.json", files / "up.txt.partial");
  std::filesystem::create_hard_link(*o.executable, files / "program");
  s.new_records();
  const std::string own = ": the support agent's own files cannot be reached from a session";

  struct Case {
    const char* name;
    msg::SessionMsg request;
    msg::SessionMsg answer;
    const char* action;
  };
  const Case cases[] = {
      {"a download of another name of a password record", msg::FileDownload{kId, "desktop:copy.json"},
       msg::FileChunk{kId, 0, 0, {}, true, (files / "copy.json").string() + own}, "download"},
      {"a download of another name of the program", msg::FileDownload{kId2, "desktop:program"},
       msg::FileChunk{kId2, 0, 0, {}, true, (files / "program").string() + own}, "download"},
      {"an upload whose partial file is another name of the record",
       msg::FileUpload{kId, "desktop:up.txt", 0, bytes("planted"), true},
       msg::FileUploadResult{kId, 0, false, (files / "up.txt.partial").string() + own}, "upload"},
      {"an upload over another name of the record",
       msg::FileUpload{kId2, "desktop:copy.json", 0, bytes("x"), true},
       msg::FileUploadResult{kId2, 0, false, (files / "copy.json").string() + own}, "upload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(s.answers(c.request, 1), just(c.answer));
    const auto records = s.new_records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].rfind(std::string("files.refused {\"action\":\"") + c.action, 0), 0u) << records[0];
  }
  EXPECT_EQ(vl_test::read_file(data / "unattended-password.json"), "record");
  EXPECT_EQ(vl_test::read_file(*o.executable), "program");
  EXPECT_FALSE(std::filesystem::exists(files / "up.txt"));

  // Beside them an ordinary file goes both ways.
  vl_test::write_file(files / "plain.txt", "plain");
  const auto plain = s.answers(msg::FileDownload{kId3, "desktop:plain.txt"}, 1);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].get_if<msg::FileChunk>()->data, bytes("plain"));
  EXPECT_EQ(s.answers(msg::FileUpload{kId3, "desktop:new.txt", 0, bytes("ok"), true}),
            just(msg::FileUploadResult{kId3, 2, true, std::nullopt}));
}

std::string tunnel_record(const std::string& target) {
  return "rdp.tunnel_opened {\"session\":\"" + kSession.to_string() + "\",\"target\":\"" + target +
         "\",\"tech\":\"Ann\"}";
}

TEST(DispatchTunnels, AnnouncedOnceTargetsPassTheirChecksAndDataFlowsThroughThePump) {
  vl_test::TcpTarget target(vl_test::TcpTarget::Mode::Echo);
  Options o;
  o.rdp_port = target.port();
  Session s(o);
  s.send(msg::TunnelOpen{1, std::string("127.0.0.1")});
  EXPECT_EQ(s.next_of<msg::TunnelOpened>(), (msg::TunnelOpened{1}));
  s.send(msg::TunnelData{1, bytes("hello")});
  EXPECT_EQ(s.next_of<msg::TunnelData>(), (msg::TunnelData{1, bytes("hello")}));
  EXPECT_EQ(s.new_records(), std::vector<std::string>{tunnel_record("127.0.0.1")});
  EXPECT_EQ(s.activity(),
            std::vector<std::string>{
                "Technician is using Remote Desktop to 127.0.0.1 (through this secure session)"});

  // A refused target is neither recorded nor shown.
  s.send(msg::TunnelOpen{2, std::string("8.8.8.8")});
  EXPECT_EQ(
      s.next_of<msg::TunnelClose>(),
      (msg::TunnelClose{
          2, "8.8.8.8 is not on a private network: only PCs on the same local network can be reached"}));
  EXPECT_TRUE(s.new_records().empty());
  EXPECT_TRUE(s.activity().empty());

  // The same target again is not announced again; this PC is announced at once.
  s.send(msg::TunnelOpen{3, std::string("127.0.0.1")});
  s.send(msg::TunnelOpen{4, std::nullopt});
  EXPECT_EQ(s.new_records(), std::vector<std::string>{tunnel_record("this PC")});
  EXPECT_EQ(s.activity(),
            std::vector<std::string>{"Technician is using Remote Desktop (through this secure session)"});
  s.send(msg::TunnelOpen{5, std::nullopt});
  EXPECT_TRUE(s.new_records().empty());
  std::set<std::uint32_t> opened;
  for (int i = 0; i < 3; ++i)
    if (auto next = s.next_of<msg::TunnelOpened>()) opened.insert(next->tunnel_id);
  EXPECT_EQ(opened, (std::set<std::uint32_t>{3, 4, 5}));

  EXPECT_TRUE(s.answers(msg::TunnelClose{99, std::nullopt}).empty());
  EXPECT_TRUE(s.answers(msg::TunnelData{99, bytes("x")}).empty());
}

TEST(DispatchTunnels, AtMostFourLiveTunnelsAndNoRepeatedId) {
  // Connections wait in the listen backlog, so the tunnels stay open.
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor acceptor(ioc);
  ASSERT_TRUE(vl_test::listen_on(acceptor, "127.0.0.1"));
  Options o;
  o.rdp_port = acceptor.local_endpoint().port();
  Session s(o);
  for (std::uint32_t id = 1; id <= 4; ++id) s.send(msg::TunnelOpen{id, std::string("127.0.0.1")});
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(s.next_of<msg::TunnelOpened>());
  EXPECT_EQ(s.answers(msg::TunnelOpen{5, std::string("127.0.0.1")}),
            just(msg::TunnelClose{5, "Too many tunnels"}));
  EXPECT_TRUE(s.answers(msg::TunnelClose{2, std::nullopt}).empty());
  EXPECT_EQ(s.answers(msg::TunnelOpen{1, std::string("127.0.0.1")}),
            just(msg::TunnelClose{1, "Too many tunnels"}));
  s.send(msg::TunnelOpen{6, std::string("127.0.0.1")});
  EXPECT_EQ(s.next_of<msg::TunnelOpened>(), (msg::TunnelOpened{6}));
}

TEST(DispatchBackPressure, AHubThatStopsReadingHoldsTunnelsAndDownloadsAtTheBacklogLimit) {
  vl_test::TcpTarget target(vl_test::TcpTarget::Mode::Flood);
  Options o;
  o.rdp_port = target.port();
  o.out_backlog = 256 * 1024;
  Session s(o);
  const auto big = (s.files_dir.path() / "big.bin").string();
  vl_test::write_file(big, std::string(3 * 1024 * 1024, 'b'));
  s.send(msg::TunnelOpen{1, std::string("127.0.0.1")});
  ASSERT_EQ(s.next_of<msg::TunnelOpened>(), (msg::TunnelOpened{1}));
  s.send(msg::FileDownload{kId, big});

  // Nothing reads the outgoing queue now, as with a hub that stopped reading.
  const auto backlog = [&] {
    return s.active().sealer.out().gauge().bytes() + s.active().tunnel_events.gauge().bytes();
  };
  std::size_t most = 0;
  for (int i = 0; i < 50; ++i) {
    most = std::max(most, backlog());
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GT(most, o.out_backlog / 2);
  // The limit, plus a download chunk and tunnel reads under way as it was reached.
  EXPECT_LE(most, o.out_backlog + 2 * vl_agent::files::kChunkSize);

  // Read again, both go on: the download's whole window and more from the target.
  std::size_t chunks = 0;
  std::size_t tunnel_bytes = 0;
  while (chunks < vl_agent::files::kWindow / vl_agent::files::kChunkSize || tunnel_bytes < 4 * most) {
    auto m = s.next();
    ASSERT_TRUE(m) << chunks << " chunks, " << tunnel_bytes << " tunnel bytes";
    if (m->get_if<msg::FileChunk>()) ++chunks;
    if (const auto* d = m->get_if<msg::TunnelData>()) tunnel_bytes += d->data.size();
  }
}

TEST(DispatchClipboard, ReadAndWriteThroughTheDesktopClipboard) {
  Session s;
  {
    std::lock_guard lock(s.clipboard->mutex);
    s.clipboard->text = "from the user é";
  }
  EXPECT_EQ(s.answers(msg::ClipboardGet{}, 1), just(msg::ClipboardText{"from the user é", std::nullopt}));
  EXPECT_EQ(s.activity(), std::vector<std::string>{"Technician copied your clipboard"});
  EXPECT_TRUE(s.answers(msg::ClipboardSet{"from the technician"}).empty());
  ASSERT_TRUE(s.clipboard->wait_for_sets(1));
  EXPECT_EQ(s.clipboard->sets, std::vector<std::string>{"from the technician"});
  EXPECT_EQ(s.new_records(),
            (std::vector<std::string>{
                R"(clipboard.copied_to_technician {"chars":15,"session":")" + kSession.to_string() + "\"}",
                R"(clipboard.set_by_technician {"chars":19,"session":")" + kSession.to_string() + "\"}"}));
}

TEST(DispatchClipboard, AReadThatWaitedForTheWorkerIsCheckedAgainWhenItRuns) {
  Session s;
  {
    std::lock_guard lock(s.clipboard->mutex);
    s.clipboard->text = "secret";
  }
  // The one worker thread is busy until the test lets it go.
  const auto busy_worker = [&] {
    auto go = std::make_shared<std::promise<void>>();
    EXPECT_TRUE(s.h->services->worker->try_post([done = go->get_future().share()] { done.wait(); }));
    return go;
  };
  auto go = busy_worker();
  s.send(msg::ClipboardGet{});
  s.h->engine->on_ui(UiCmd::SetViewOnly{true});
  go->set_value();
  EXPECT_EQ(s.next_of<msg::ClipboardText>(), (msg::ClipboardText{"", "Clipboard needs control of the PC."}));

  s.h->engine->on_ui(UiCmd::SetViewOnly{false});
  go = busy_worker();
  s.send(msg::ClipboardGet{});
  s.h->engine->end_local(msg::EndReason::UserEnded);
  go->set_value();
  // Jobs run in order: once this one ran, the read has run too.
  auto drained = std::make_shared<std::promise<void>>();
  ASSERT_TRUE(s.h->services->worker->try_post([drained] { drained->set_value(); }));
  drained->get_future().wait();
  EXPECT_FALSE(s.next_of<msg::ClipboardText>(100ms));
  for (const auto& record : s.new_records()) EXPECT_FALSE(record.starts_with("clipboard.copied")) << record;
}

TEST(DispatchClipboard, OnlyTheWriteThatHappensIsRecorded) {
  struct Row {
    const char* name;
    std::size_t worker_threads;
    std::vector<std::string> texts;             // sent while the worker is busy
    std::function<void(Session&)> before_turn;  // then this, then the worker is free
    std::vector<std::string> written;
  };
  const std::vector<Row> table = {
      {"one write", 1, {"hello"}, {}, {"hello"}},
      {"a newer text replaces the waiting one", 1, {"one", "two", "the newest"}, {}, {"the newest"}},
      {"view-only before its turn",
       1,
       {"withdrawn"},
       [](Session& s) { s.h->engine->on_ui(UiCmd::SetViewOnly{true}); },
       {}},
      {"the session ended before its turn",
       1,
       {"too late"},
       [](Session& s) { s.h->engine->end_local(msg::EndReason::UserEnded); },
       {}},
      {"no worker takes the write", 0, {"lost"}, {}, {}},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    Options o;
    o.worker_threads = row.worker_threads;
    Session s(o);
    auto go = std::make_shared<std::promise<void>>();
    if (row.worker_threads > 0) {
      ASSERT_TRUE(s.h->services->worker->try_post([done = go->get_future().share()] { done.wait(); }));
    }
    for (const auto& text : row.texts) s.send(msg::ClipboardSet{text});
    if (row.before_turn) row.before_turn(s);
    go->set_value();
    if (row.worker_threads > 0) {
      // Jobs run in order: once this one ran, the write has run too.
      auto drained = std::make_shared<std::promise<void>>();
      ASSERT_TRUE(s.h->services->worker->try_post([drained] { drained->set_value(); }));
      drained->get_future().wait();
    }
    std::vector<std::string> expected;
    for (const auto& text : row.written)
      expected.push_back(R"(clipboard.set_by_technician {"chars":)" + std::to_string(text.size()) +
                         R"(,"session":")" + kSession.to_string() + "\"}");
    std::vector<std::string> records;
    for (auto& record : s.new_records())
      if (record.starts_with("clipboard.")) records.push_back(std::move(record));
    EXPECT_EQ(records, expected);
    std::lock_guard lock(s.clipboard->mutex);
    EXPECT_EQ(s.clipboard->sets, row.written);
  }
}

TEST(DispatchClipboard, NoThreadToReadOnAnswersTheErrorAndTheEngineGoesOn) {
  Options o;
  o.worker_threads = 0;  // a worker that takes no job
  Session s(o);
  EXPECT_EQ(s.answers(msg::ClipboardGet{}), just(msg::ClipboardText{"", "failed to spawn thread"}));
  EXPECT_TRUE(s.h->engine->active);
  EXPECT_EQ(s.answers(msg::Ping{5}), just(msg::Pong{5}));
}

}  // namespace
}  // namespace vl_agent::net
