#include "vl_agent/session/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "support/files.hpp"
#include "support/fuse_mount.hpp"
#include "support/temp_dir.hpp"
#include "vl_agent/runtime/work_watch.hpp"
#include "vl_agent/session/file_guard.hpp"
#include "vl_agent/session/recorder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vl_agent::files::AckQueue;
using vl_agent::files::kChunkSize;
using vl_agent::files::Upload;
using vl_agent::runtime::WorkWatch;
using vl_protocol::messages::FileChunk;
using vl_protocol::messages::FileEntry;

const vl_protocol::Uuid kId = *vl_protocol::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string text_of(const vl_protocol::Bytes& b) {
  return std::string(b.begin(), b.end());
}

// Every file below `root` by its path there, with its bytes; folders by their path alone.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    out[fs::relative(entry.path(), root).string()] =
        entry.is_directory() ? "" : vl_test::read_file(entry.path());
  return out;
}

TEST(FilesResolve, Table) {
  const fs::path desk = "/home/u/Desktop";
  const std::pair<const char*, fs::path> cases[] = {
      {"  /tmp/x \t", "/tmp/x"},
      {"", ""},
      {"desktop:", desk},
      {"desktop:/a", desk / "a"},
      {"desktop:\\\\a", desk / "a"},
      {"desktop:a/b", desk / "a/b"},
      {" desktop:///", desk},
      {"Desktop:a", "Desktop:a"},
      {"relative/name", "relative/name"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(vl_agent::files::resolve(text, desk), want) << text;
}

TEST(FilesList, BlankTextListsTheRoot) {
  auto listing = vl_agent::files::list(" \t ", "/nowhere");
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->path, "");
  EXPECT_EQ(listing->entries, (std::vector<FileEntry>{{"/", true, 0, std::nullopt}}));
}

TEST(FilesList, DirectoriesFirstThenByLowerCaseName) {
  vl_test::TempDir dir;
  vl_test::write_file(dir / "b", "bb");
  vl_test::write_file(dir / "a", "a");
  vl_test::write_file(dir / "ab", "");
  fs::create_directory(dir / "A");
  fs::create_directory(dir / "Zed");
  fs::create_symlink(dir / "A", dir / "link");
  auto listing = vl_agent::files::list(dir.path().string(), "/nowhere");
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_EQ(listing->path, dir.path().string());
  std::vector<std::string> names;
  for (const auto& e : listing->entries) names.push_back(e.name + (e.is_dir ? "/" : ""));
  EXPECT_EQ(names, (std::vector<std::string>{"A/", "Zed/", "a", "ab", "b", "link"}));
  const FileEntry& b = listing->entries[4];
  EXPECT_EQ(b.size, 2u);
  EXPECT_TRUE(b.modified.has_value());
  EXPECT_EQ(listing->entries[0].size, 0u);
}

TEST(FilesList, DesktopPrefixAndMissingDirectory) {
  vl_test::TempDir desk;
  vl_test::write_file(desk / "sub" / "inner.txt", "x");
  vl_test::write_file(desk / "top.txt", "x");
  auto top = vl_agent::files::list("desktop:", desk.path());
  ASSERT_TRUE(top);
  ASSERT_EQ(top->entries.size(), 2u);
  EXPECT_EQ(top->entries[0].name, "sub");
  auto sub = vl_agent::files::list("desktop:\\sub", desk.path());
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->path, (desk.path() / "sub").string());
  EXPECT_EQ(sub->entries.at(0).name, "inner.txt");

  auto missing = vl_agent::files::list((desk / "nope").string(), desk.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (desk / "nope").string() + ": No such file or directory");
}

TEST(FilesUpload, NeedsAFileName) {
  vl_test::TempDir desk;
  for (const char* text : {"desktop:", " desktop: ", "", "/", "/tmp/..", "c:"}) {
    auto up = Upload::start(text, desk.path());
    ASSERT_FALSE(up) << text;
    EXPECT_EQ(up.error(), "upload needs a file name") << text;
  }
  EXPECT_TRUE(fs::is_empty(desk.path()));
}

TEST(FilesUpload, ContiguousChunksAreRenamedIntoPlaceAtTheEnd) {
  vl_test::TempDir dir;
  auto up = Upload::start(" desktop:f.bin ", dir.path());
  ASSERT_TRUE(up) << up.error();
  EXPECT_EQ(up->path(), dir / "f.bin");
  ASSERT_TRUE(up->write(0, bytes("hello"), false));
  EXPECT_EQ(up->written(), 5u);
  EXPECT_FALSE(fs::exists(dir / "f.bin"));
  EXPECT_TRUE(fs::exists(dir / "f.bin.partial"));
  const std::string big(3 * 1024 * 1024 + 7, 'z');  // crosses the write buffer
  ASSERT_TRUE(up->write(5, bytes(big), false));
  auto end = up->write(5 + big.size(), bytes("!"), true);
  ASSERT_TRUE(end) << end.error();
  EXPECT_TRUE(*end);
  EXPECT_EQ(vl_test::read_file(dir / "f.bin"), "hello" + big + "!");
  EXPECT_FALSE(fs::exists(dir / "f.bin.partial"));
}

TEST(FilesUpload, WrongOffsetIsRefusedAndAbortLeavesNothing) {
  vl_test::TempDir dir;
  vl_test::write_file(dir / "keep.txt", "old");
  auto up = Upload::start((dir / "keep.txt").string(), "/nowhere");
  ASSERT_TRUE(up);
  ASSERT_TRUE(up->write(0, bytes("12345"), false));
  for (std::uint64_t offset : {10u, 0u, 4u}) {
    auto bad = up->write(offset, bytes("x"), true);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "unexpected offset " + std::to_string(offset) + " (expected 5)");
  }
  EXPECT_EQ(up->written(), 5u);
  up->abort();
  EXPECT_FALSE(fs::exists(dir / "keep.txt.partial"));
  EXPECT_EQ(vl_test::read_file(dir / "keep.txt"), "old");

  {  // dropped unfinished: same
    auto dropped = Upload::start((dir / "other").string(), "/nowhere");
    ASSERT_TRUE(dropped);
    ASSERT_TRUE(dropped->write(0, bytes("abc"), false));
  }
  EXPECT_FALSE(fs::exists(dir / "other.partial"));
  EXPECT_FALSE(fs::exists(dir / "other"));
}

TEST(FilesUpload, ASecondUploadToTheSameFileIsRefused) {
  vl_test::TempDir dir;
  fs::create_directory(dir / "d");
  auto first = Upload::start((dir / "d" / "f").string(), "/nowhere");
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->write(0, bytes("first"), false));
  const auto in_use = [&](const fs::path& key) { return key == first->key(); };
  const std::string same = (dir / "d" / "." / ".." / "d" / "f").string();
  auto second = Upload::start(same, "/nowhere", in_use);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), same + ": another upload to this file is already running");
  ASSERT_TRUE(Upload::start((dir / "d" / "g").string(), "/nowhere", in_use));
  ASSERT_TRUE(first->write(5, bytes("!"), true));
  EXPECT_EQ(vl_test::read_file(dir / "d" / "f"), "first!");
}

// A FIFO planted at the partial name (any user can make one in a shared folder) neither holds
// the upload's open nor takes its bytes, and is not removed: it is not the upload's.
TEST(FilesUpload, AFifoAtThePartialNameIsRefusedAtOnceAndLeftThere) {
  vl_test::TempDir dir;
  const fs::path fifo = dir / "up.partial";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    bool reader;
    std::string error;
  };
  for (const Case& c : {Case{false, fifo.string() + ": No such device or address"},
                        Case{true, fifo.string() + ": not a regular file"}}) {
    SCOPED_TRACE(c.reader ? "with a reader" : "without a reader");
    std::optional<vl_test::FifoPartner> reader, released;
    if (c.reader) reader.emplace(fifo, O_RDONLY);
    std::optional<vl_protocol::Result<Upload>> up;
    ASSERT_TRUE(vl_test::returns_within(
        5s, [&] { up.emplace(Upload::start((dir / "up").string(), "/nowhere")); },
        [&] { released.emplace(fifo, O_RDONLY); }))
        << "the upload waits for a reader";
    ASSERT_FALSE(*up);
    EXPECT_EQ(up->error(), c.error);
    up.reset();
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_FALSE(fs::exists(dir / "up"));
  }
}

// The engine answered the upload failed while its last chunk was on its way: the chunk's
// work finds that out before the rename, and leaves neither the partial file nor a new file
// under the final name.
TEST(FilesUpload, AnUploadGivenUpBeforeItsRenameRemovesItsPartialAndNeverLands) {
  vl_test::TempDir dir;
  vl_test::write_file(dir / "report.txt", "old");
  {
    WorkWatch watch;
    WorkWatch::Scope scope(watch);
    auto up = Upload::start((dir / "report.txt").string(), "/nowhere");
    ASSERT_TRUE(up) << up.error();
    const std::string big(std::size_t{3} << 20, 'b');  // written through, not only buffered
    ASSERT_TRUE(up->write(0, bytes(big), false));
    ASSERT_EQ(watch.give_up(), WorkWatch::GiveUp::Failed);
    auto end = up->write(big.size(), bytes("!"), true);
    EXPECT_FALSE(end);
    EXPECT_EQ(vl_test::read_file(dir / "report.txt"), "old");
    EXPECT_FALSE(fs::exists(dir / "report.txt.partial"));
  }
  // Its name is free again for the technician's next try.
  EXPECT_TRUE(Upload::start((dir / "report.txt").string(), "/nowhere"));
}

// Something else took the partial name while the upload ran (a user, or a program that
// does not know of it): the upload's clean-up removes only the file it made.
TEST(FilesUpload, AFileAtThePartialNameThatIsNotTheUploadsOwnIsLeftAlone) {
  vl_test::TempDir dir;
  struct Case {
    const char* name;
    std::function<void(const fs::path& partial)> meanwhile;
    std::function<void(std::optional<vl_protocol::Result<Upload>>&)> end;
  };
  const Case cases[] = {
      {"replaced, then aborted",
       [](const fs::path& partial) {
         fs::rename(partial, partial.string() + ".moved");
         vl_test::write_file(partial, "another's");
       },
       [](auto& up) { (*up)->abort(); }},
      {"replaced by a link, then dropped",
       [&dir](const fs::path& partial) {
         fs::remove(partial);
         vl_test::write_file(dir / "target", "another's");
         fs::create_symlink(dir / "target", partial);
       },
       [](auto& up) { up.reset(); }},
      {"replaced, then its end fails",
       [](const fs::path& partial) {
         fs::remove(partial);
         vl_test::write_file(partial, "another's");
       },
       [](auto& up) {
         WorkWatch watch;
         WorkWatch::Scope scope(watch);
         watch.give_up();
         EXPECT_FALSE((*up)->write(5, bytes("!"), true));
       }},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const fs::path final_path = dir / ("f" + std::to_string(i));
    const fs::path partial = final_path.string() + ".partial";
    std::optional<vl_protocol::Result<Upload>> up;
    up.emplace(Upload::start(final_path.string(), "/nowhere"));
    ASSERT_TRUE(*up) << (*up).error();
    ASSERT_TRUE((*up)->write(0, bytes("first"), false));
    c.meanwhile(partial);
    const auto before = fs::symlink_status(partial).type();
    c.end(up);
    EXPECT_EQ(fs::symlink_status(partial).type(), before) << "another's file was removed";
    EXPECT_EQ(vl_test::read_file(partial), "another's");
    EXPECT_FALSE(fs::exists(final_path));
  }
}

// Bytes still buffered when an upload is aborted are about to be deleted: writing them first
// could only wait on a share that hangs. Another name of the partial file shows what was.
TEST(FilesUpload, AbortDropsBufferedBytesInsteadOfWritingThem) {
  vl_test::TempDir dir;
  auto up = Upload::start((dir / "f").string(), "/nowhere");
  ASSERT_TRUE(up);
  ASSERT_TRUE(up->write(0, bytes("buffered"), false));
  fs::create_hard_link(dir / "f.partial", dir / "witness");
  up->abort();
  EXPECT_FALSE(fs::exists(dir / "f.partial"));
  EXPECT_EQ(vl_test::read_file(dir / "witness"), "");
}

// An upload holds its final path from its start until it is let go of, across every upload
// of the process (a given-up one's thread may still be writing): by any spelling of the
// path, a second upload meanwhile is refused without touching anything.
TEST(FilesUpload, AFinalPathIsHeldProcessWideUntilItsUploadIsLetGo) {
  vl_test::TempDir dir;
  fs::create_directory(dir / "d");
  const std::string path = (dir / "d" / "f").string();
  const std::string other_spelling = (dir / "d" / ".." / "d" / "f").string();
  const std::string running = ": another upload to this file is already running";
  auto first = std::make_optional(Upload::start(path, "/nowhere"));
  ASSERT_TRUE(*first);
  ASSERT_TRUE((*first)->write(0, bytes("first"), false));
  {
    // Moved, it still holds the path.
    auto moved = std::make_optional(std::move(first->value()));
    first.reset();
    auto second = Upload::start(other_spelling, "/nowhere");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), other_spelling + running);
    // A refused chunk leaves it holding the path.
    ASSERT_FALSE(moved->write(99, bytes("x"), false));
    EXPECT_TRUE(fs::exists(dir / "d" / "f.partial"));
    EXPECT_FALSE(Upload::start(path, "/nowhere"));
  }
  // Dropped: the next one goes through; aborted, the same, before its handle goes.
  auto aborted = Upload::start(path, "/nowhere");
  ASSERT_TRUE(aborted) << aborted.error();
  aborted->abort();
  EXPECT_FALSE(fs::exists(dir / "d" / "f.partial"));
  // A finished one frees the path at its rename.
  auto third = Upload::start(path, "/nowhere");
  ASSERT_TRUE(third) << third.error();
  ASSERT_TRUE(third->write(0, bytes("third"), true));
  auto fourth = Upload::start(other_spelling, "/nowhere");
  ASSERT_TRUE(fourth) << fourth.error();
  ASSERT_TRUE(fourth->write(0, bytes("fourth"), true));
  EXPECT_EQ(vl_test::read_file(dir / "d" / "f"), "fourth");
}

// A folder that ignores letter case (a USB stick, a share) takes two spellings of a name for
// one file, whether it numbers each spelling on its own or not: while an upload runs, one to
// another spelling is refused, in either order, and leaves the first's partial file as it is;
// the name is free again once the first has landed.
TEST(FilesUpload, TwoSpellingsOfOneFileOnAFolderThatIgnoresCaseAreOneClaim) {
  // A whole write buffer: the first upload's partial file holds bytes before the second starts.
  const std::string bulk(vl_agent::files::kUploadBuffer, 'a');
  const std::pair<fs::path, fs::path> orders[] = {{"Sub/Report.txt", "SUB/REPORT.TXT"},
                                                  {"SUB/REPORT.TXT", "Sub/Report.txt"}};
  for (const bool numbers_per_name : {false, true}) {
    for (const auto& [first_name, second_name] : orders) {
      SCOPED_TRACE((numbers_per_name ? "a number per spelling, " : "one number per file, ") +
                   first_name.string() + " first");
      vl_test::TempDir root;
      const fs::path backing = root / "backing";
      fs::create_directories(backing / "Sub");
      std::vector<std::string> args{backing.string()};
      if (numbers_per_name) args.insert(args.begin(), "--numbers-per-name");
      vl_test::FuseMount view(VL_FOLD_FS_BINARY, args, root / "view");
      if (!view.why().empty()) GTEST_SKIP() << view.why();
      // Names are kept as first made; the folder is the one already there.
      const std::string stored = "Sub/" + first_name.filename().string();
      const std::string first_path = (view.dir() / first_name).string();
      const std::string second_path = (view.dir() / second_name).string();

      auto first = Upload::start(first_path, "/nowhere");
      ASSERT_TRUE(first) << first.error();
      ASSERT_TRUE(first->write(0, bytes(bulk), false));
      auto second = Upload::start(second_path, "/nowhere");
      ASSERT_FALSE(second) << "both spellings were taken";
      EXPECT_EQ(second.error(), second_path + ": another upload to this file is already running");
      EXPECT_EQ(tree(backing),
                (std::map<std::string, std::string>{{"Sub", ""}, {stored + ".partial", bulk}}));
      ASSERT_TRUE(first->write(bulk.size(), bytes("!"), true));
      EXPECT_EQ(tree(backing), (std::map<std::string, std::string>{{"Sub", ""}, {stored, bulk + "!"}}));

      auto third = Upload::start(second_path, "/nowhere");
      ASSERT_TRUE(third) << third.error();
      ASSERT_TRUE(third->write(0, bytes("second"), true));
      EXPECT_EQ(tree(backing), (std::map<std::string, std::string>{{"Sub", ""}, {stored, "second"}}));
    }
  }
}

// Each system call that returns tells the watch: the engine gives up only on work that
// stopped moving, not on a long listing or a large upload.
TEST(FilesWatch, ListingsAndUploadsTickTheirWatchAsTheyGo) {
  vl_test::TempDir dir;
  fs::create_directory(dir / "many");
  for (int i = 0; i < 10'000; ++i) std::ofstream(dir / "many" / ("file-" + std::to_string(i)));
  WorkWatch watch;
  // Another thread looks at the watch while the listing runs.
  std::set<WorkWatch::Clock::time_point> seen;
  std::atomic<bool> looking{false};
  std::atomic<bool> listed{false};
  std::thread looker([&] {
    seen.insert(watch.last_tick());
    looking = true;
    while (!listed) seen.insert(watch.last_tick());
  });
  while (!looking) std::this_thread::yield();
  {
    WorkWatch::Scope scope(watch);
    auto listing = vl_agent::files::list((dir / "many").string(), "/nowhere");
    listed = true;
    looker.join();
    ASSERT_TRUE(listing) << listing.error();
    EXPECT_EQ(listing->entries.size(), 10'000u);
  }
  EXPECT_GE(seen.size(), 3u) << "the watch did not move while the entries were read";

  // An upload's calls tick one by one, on this thread.
  WorkWatch::Scope scope(watch);
  auto moved = [&watch, last = watch.last_tick()]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const auto now = watch.last_tick();
    return std::exchange(last, now) < now;
  };
  auto up = Upload::start((dir / "up.bin").string(), "/nowhere");
  ASSERT_TRUE(up);
  EXPECT_TRUE(moved()) << "start";
  const std::string big(std::size_t{2} << 20, 'u');
  ASSERT_TRUE(up->write(0, bytes(big), false));
  EXPECT_TRUE(moved()) << "a write that reached the file";
  up->abort();
  EXPECT_TRUE(moved()) << "abort";
}

TEST(FilesUpload, UnwritableDirectoryReportsThePartialPath) {
  vl_test::TempDir dir;
  auto up = Upload::start((dir / "missing" / "f").string(), "/nowhere");
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error(), (dir / "missing" / "f.partial").string() + ": No such file or directory");
}

// Runs a download on its own thread, optionally acknowledging each chunk as it is sent.
struct DownloadRun {
  vl_test::Recorder rec;
  std::optional<AckQueue::Sender> acks;
  std::atomic<bool> cancel{false};
  vl_agent::files::DownloadOptions options{"/nowhere", std::chrono::milliseconds(60'000), {}};
  bool ack_each = false;

  std::vector<FileChunk> run(const std::string& text) {
    auto [tx, rx] = AckQueue::make();
    acks.emplace(std::move(tx));
    auto inner = rec.sender();
    vl_agent::session::SendFn send = [&](const vl_protocol::messages::SessionMsg& m) {
      inner(m);
      if (auto* c = m.get_if<FileChunk>(); c && ack_each) acks->send(c->offset + c->data.size());
    };
    std::thread t([&, rx = std::move(rx)]() mutable {
      vl_agent::files::download(text, kId, send, rx, cancel, options);
    });
    t.join();
    return rec.all<FileChunk>();
  }
};

TEST(FilesDownload, EmptyAndMissingFiles) {
  vl_test::TempDir dir;
  vl_test::write_file(dir / "empty", "");
  DownloadRun empty;
  EXPECT_EQ(empty.run((dir / "empty").string()),
            (std::vector<FileChunk>{{kId, 0, 0, {}, true, std::nullopt}}));

  DownloadRun missing;
  const std::string text = "  " + (dir / "none").string();
  EXPECT_EQ(missing.run(text),
            (std::vector<FileChunk>{{kId, 0, 0, {}, true, text + ": No such file or directory"}}));
}

TEST(FilesDownload, SixHundredThousandBytesInThreeChunksWithoutAcknowledgements) {
  vl_test::TempDir dir;
  std::string content(600'000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  vl_test::write_file(dir / "f", content);
  DownloadRun run;
  const auto chunks = run.run((dir / "f").string());
  ASSERT_EQ(chunks.size(), 3u);
  std::string joined;
  const std::uint64_t offsets[] = {0, 262'144, 524'288};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(chunks[i].offset, offsets[i]);
    EXPECT_EQ(chunks[i].total, 600'000u);
    EXPECT_EQ(chunks[i].eof, i == 2);
    EXPECT_FALSE(chunks[i].error);
    joined += text_of(chunks[i].data);
  }
  EXPECT_EQ(joined, content);
}

TEST(FilesDownload, NonRegularFilesAreRefusedWithoutBlocking) {
  vl_test::TempDir dir;
  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(dir / "sub");
  for (const fs::path& p : {fifo, dir / "sub", fs::path("/dev/null")}) {
    DownloadRun run;
    std::vector<FileChunk> chunks;
    std::optional<vl_test::FifoPartner> released;
    ASSERT_TRUE(vl_test::returns_within(
        5s, [&] { chunks = run.run(p.string()); }, [&] { released.emplace(fifo, O_WRONLY); }))
        << p << ": the download waits for a writer";
    EXPECT_EQ(chunks, (std::vector<FileChunk>{{kId, 0, 0, {}, true, p.string() + ": not a regular file"}}));
  }
}

TEST(FilesDownload, FilesReportingNoSizeAreSentToTheirRealEnd) {
  // procfs reports 0 as the size of a file that holds megabytes.
  const fs::path path = "/proc/kallsyms";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) GTEST_SKIP() << "no " << path;
  ASSERT_EQ(st.st_size, 0);
  const std::string expected = vl_test::read_file(path);
  ASSERT_GT(expected.size(), 2 * kChunkSize);

  DownloadRun run;
  run.ack_each = true;
  const auto chunks = run.run(path.string());
  ASSERT_GT(chunks.size(), 2u);
  std::string all;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_FALSE(chunks[i].error);
    EXPECT_EQ(chunks[i].offset, all.size());
    EXPECT_EQ(chunks[i].eof, i + 1 == chunks.size());
    all += text_of(chunks[i].data);
  }
  EXPECT_EQ(all.size(), expected.size());
  EXPECT_TRUE(all == expected);
}

TEST(FilesDownload, WindowStallsAndTimesOutWithoutAcknowledgements) {
  vl_test::TempDir dir;
  vl_test::write_file(dir / "big", std::string(10 * 1024 * 1024, 'x'));
  DownloadRun run;
  run.options.ack_wait = 30ms;
  const auto chunks = run.run((dir / "big").string());
  // 2 MiB in flight, then the stall ends it.
  ASSERT_EQ(chunks.size(), vl_agent::files::kWindow / kChunkSize + 1);
  EXPECT_EQ(chunks.back(), (FileChunk{kId, 0, 0, {}, true, "transfer timed out (no acknowledgement)"}));

  DownloadRun acked;
  acked.ack_each = true;
  const auto all = acked.run((dir / "big").string());
  ASSERT_EQ(all.size(), 40u);
  EXPECT_TRUE(all.back().eof);
  EXPECT_EQ(all.back().offset, 39 * kChunkSize);
}

TEST(FilesDownload, AcknowledgementsBeyondWhatWasSentOpenOnlyTheWindow) {
  vl_test::TempDir dir;
  vl_test::write_file(dir / "big", std::string(10 * 1024 * 1024, 'x'));
  DownloadRun run;
  run.options.ack_wait = 30ms;
  auto inner = run.rec.sender();
  // The technician answers the first chunk with an offset far past the file's end.
  bool first = true;
  vl_agent::session::SendFn send = [&](const vl_protocol::messages::SessionMsg& m) {
    inner(m);
    if (first) run.acks->send(std::uint64_t{1} << 62);
    first = false;
  };
  auto [tx, rx] = AckQueue::make();
  run.acks.emplace(std::move(tx));
  std::thread t([&, rx = std::move(rx)]() mutable {
    vl_agent::files::download((dir / "big").string(), kId, send, rx, run.cancel, run.options);
  });
  t.join();
  const auto chunks = run.rec.all<FileChunk>();
  // The first chunk counts as acknowledged; then 2 MiB more until the stall ends it.
  ASSERT_EQ(chunks.size(), 1 + vl_agent::files::kWindow / kChunkSize + 1);
  EXPECT_EQ(chunks.back(), (FileChunk{kId, 0, 0, {}, true, "transfer timed out (no acknowledgement)"}));
}

TEST(FilesDownload, PausesWhileSentChunksWaitForTheHub) {
  vl_test::TempDir dir;
  vl_test::write_file(dir / "f", std::string(3 * kChunkSize, 'x'));
  vl_test::Recorder rec;
  auto [tx, rx] = AckQueue::make();
  std::atomic<bool> congested{true};
  std::atomic<bool> cancel{false};
  vl_agent::files::DownloadOptions options{"/nowhere", 60'000ms, [&] { return congested.load(); }};
  std::thread t([&, rx = std::move(rx)]() mutable {
    vl_agent::files::download((dir / "f").string(), kId, rec.sender(), rx, cancel, options);
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(rec.all<FileChunk>().empty());
  congested = false;
  t.join();
  const auto chunks = rec.all<FileChunk>();
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_TRUE(chunks.back().eof);

  // Cancelled while paused: it ends without a word.
  vl_test::Recorder cancelled;
  auto [tx2, rx2] = AckQueue::make();
  congested = true;
  std::thread t2([&, rx = std::move(rx2)]() mutable {
    vl_agent::files::download((dir / "f").string(), kId, cancelled.sender(), rx, cancel, options);
  });
  std::this_thread::sleep_for(30ms);
  cancel = true;
  t2.join();
  EXPECT_TRUE(cancelled.all<FileChunk>().empty());
}

TEST(FilesDownload, CancelAndClosedAcknowledgementsEndSilently) {
  vl_test::TempDir dir;
  vl_test::write_file(dir / "big", std::string(4 * 1024 * 1024, 'x'));
  DownloadRun cancelled;
  cancelled.cancel = true;
  EXPECT_TRUE(cancelled.run((dir / "big").string()).empty());

  // The engine drops its sender while the window is full: no error chunk.
  vl_test::Recorder rec;
  auto [tx, rx] = AckQueue::make();
  std::atomic<bool> cancel{false};
  std::thread t([&, rx = std::move(rx)]() mutable {
    vl_agent::files::download((dir / "big").string(), kId, rec.sender(), rx, cancel,
                              {"/nowhere", 60'000ms, {}});
  });
  ASSERT_TRUE(rec.wait_for([](const auto& m) { return m.size() == 8; }));
  { auto gone = std::move(tx); }
  t.join();
  const auto chunks = rec.all<FileChunk>();
  EXPECT_EQ(chunks.size(), 8u);
  for (const auto& c : chunks) EXPECT_FALSE(c.error);
}

using vl_agent::files::Identity;

Identity identity(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return Identity::of(st);
}

// What a file operation asked its judge, by identity; it refuses what `own` holds.
struct Judge {
  struct Asked {
    Identity dir;
    std::string name;
    std::optional<Identity> file;
    bool operator==(const Asked&) const = default;
  };
  std::vector<Asked> asked;
  std::vector<Identity> own;

  vl_agent::files::IsOwn fn() {
    return [this](int dir, std::string_view name, const struct stat* file) {
      struct stat st {};
      EXPECT_EQ(::fstat(dir, &st), 0);
      asked.push_back(
          {Identity::of(st), std::string(name), file ? std::optional(Identity::of(*file)) : std::nullopt});
      return file && std::find(own.begin(), own.end(), Identity::of(*file)) != own.end();
    };
  }
};

std::string read_all(int fd) {
  std::string out;
  char buf[256];
  ssize_t n = 0;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

TEST(FilesOpen, TheFileJudgedIsTheFileRead) {
  vl_test::TempDir root;
  vl_test::write_file(root / "dir/a.txt", "a");
  vl_test::write_file(root / "other/b.txt", "b");
  fs::create_symlink(root / "other/b.txt", root / "dir/link");
  fs::create_symlink("../other/b.txt", root / "dir/relative");
  fs::create_symlink("link", root / "dir/chain");
  fs::create_directory_symlink(root / "other", root / "dir/folder");
  const Identity dir = identity(root / "dir");
  const Identity other = identity(root / "other");
  const Identity b = identity(root / "other/b.txt");

  struct Case {
    std::string text;
    Judge::Asked asked;  // the directory holding what is read, its name there, and itself
    std::string content;
  };
  const Case cases[] = {
      {(root / "dir/a.txt").string(), {dir, "a.txt", identity(root / "dir/a.txt")}, "a"},
      {(root / "dir/link").string(), {other, "b.txt", b}, "b"},
      {(root / "dir/relative").string(), {other, "b.txt", b}, "b"},
      {(root / "dir/chain").string(), {other, "b.txt", b}, "b"},
      {(root / "dir/folder/b.txt").string(), {other, "b.txt", b}, "b"},
      {(root / "dir/folder/..").string(), {identity(root.path()), "", identity(root.path())}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Judge judge;
    auto opened = vl_agent::files::open_for_download(c.text, "/nowhere", judge.fn());
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(judge.asked, std::vector<Judge::Asked>{c.asked});
    if (S_ISREG(opened->st().st_mode)) {
      EXPECT_EQ(read_all(opened->fd()), c.content);
    }
    // Refused as what it is, named as it was asked.
    judge.own = {*c.asked.file};
    auto refused = vl_agent::files::open_for_download(c.text, "/nowhere", judge.fn());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), vl_agent::files::own_files_refusal(c.text));
  }
}

TEST(FilesOpen, ALinkTurnedWhileFilesAreOpenedNeverOpensTheGuardedFile) {
  vl_test::TempDir root;
  const fs::path data = root / "data/halvenmoor";
  vl_test::write_file(data / "unattended-password.json", "record");
  vl_test::write_file(root / "user/harmless.txt", "harmless");
  const fs::path link = root / "user/flip";
  fs::create_symlink(root / "user/harmless.txt", link);
  const auto own = vl_agent::files::OwnPlaces::of_agent(data, std::nullopt);
  const vl_agent::files::IsOwn is_own = [&own](int dir, std::string_view name, const struct stat* file) {
    return vl_agent::files::OwnIdentities::of(own).reached(dir, name, file);
  };

  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    const fs::path next = root / "user/flip.next";
    for (bool to_record = true; !stop.load(); to_record = !to_record) {
      std::error_code ec;
      fs::remove(next, ec);
      fs::create_symlink(to_record ? data / "unattended-password.json" : root / "user/harmless.txt", next,
                         ec);
      fs::rename(next, link, ec);
    }
  });
  int harmless = 0;
  int refused = 0;
  // A loaded machine may run the flipper seldom: go on until both targets were met.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int i = 0;
       i < 2000 || ((harmless == 0 || refused == 0) && std::chrono::steady_clock::now() < deadline); ++i) {
    auto opened = vl_agent::files::open_for_download(link.string(), "/nowhere", is_own);
    if (!opened) {
      EXPECT_EQ(opened.error(), vl_agent::files::own_files_refusal(link));
      ++refused;
      continue;
    }
    EXPECT_EQ(read_all(opened->fd()), "harmless");
    ++harmless;
  }
  stop = true;
  flipper.join();
  EXPECT_GT(harmless, 0);
  EXPECT_GT(refused, 0);
}

TEST(FilesUpload, APartialFileThatIsAnotherFilesNameIsJudgedBeforeItChanges) {
  vl_test::TempDir dir;
  vl_test::write_file(dir / "record", "record");
  fs::create_hard_link(dir / "record", dir / "up.partial");
  Judge judge;
  judge.own = {identity(dir / "record")};
  auto up = Upload::start((dir / "up").string(), "/nowhere", {}, judge.fn());
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error(), vl_agent::files::own_files_refusal(dir / "up.partial"));
  EXPECT_EQ(vl_test::read_file(dir / "record"), "record");
  EXPECT_TRUE(fs::exists(dir / "up.partial")) << "another's name is left alone";
  const Identity folder = identity(dir.path());
  EXPECT_EQ(judge.asked, (std::vector<Judge::Asked>{{folder, "up", std::nullopt},
                                                    {folder, "up.partial", identity(dir / "record")}}));
}

TEST(FilesUpload, TheFinalNameIsJudgedAgainBeforeTheRename) {
  vl_test::TempDir dir;
  vl_test::write_file(dir / "record", "record");
  Judge judge;
  judge.own = {identity(dir / "record")};
  auto up = Upload::start((dir / "up").string(), "/nowhere", {}, judge.fn());
  ASSERT_TRUE(up) << up.error();
  ASSERT_TRUE(up->write(0, bytes("planted"), false));
  // Meanwhile the final name becomes another name of the record.
  fs::create_hard_link(dir / "record", dir / "up");
  auto end = up->write(7, bytes("!"), true);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), vl_agent::files::own_files_refusal(dir / "up"));
  EXPECT_EQ(vl_test::read_file(dir / "record"), "record");
  EXPECT_EQ(identity(dir / "up"), identity(dir / "record"));
  EXPECT_FALSE(fs::exists(dir / "up.partial"));

  // Without such a name it goes into place as before.
  judge.asked.clear();
  auto other = Upload::start((dir / "fine").string(), "/nowhere", {}, judge.fn());
  ASSERT_TRUE(other) << other.error();
  ASSERT_TRUE(other->write(0, bytes("fine"), true));
  EXPECT_EQ(vl_test::read_file(dir / "fine"), "fine");
  EXPECT_EQ(judge.asked.size(), 3u) << "the final name, the partial file, the final name again";
}

// A share beside the program that cannot make the name the guard tries there (full, over its
// quota, failing) is answered with what the share said, as any failed file operation is: the
// upload makes nothing there, and nothing is taken for a request that reached the agent's own.
TEST(FilesUpload, AShareBesideTheProgramThatCannotMakeANameAnswersWithItsOwnError) {
  const std::pair<const char*, const char*> cases[] = {
      {"ENOSPC", "No space left on device"},
      {"EDQUOT", "Disk quota exceeded"},
      {"EIO", "Input/output error"},
  };
  for (const auto& [error, text] : cases) {
    SCOPED_TRACE(error);
    vl_test::TempDir root;
    const fs::path backing = root / "backing";
    vl_test::write_file(backing / "bin/vl-agent", "program");
    // Only the first name made fails: a file made after it would land.
    vl_test::FuseMount share(
        VL_HUNG_FS_BINARY,
        {"--backing", backing.string(), "--fail", std::string("mknod=") + error, "--delay", "mknod=0x1"},
        root / "share");
    if (!share.why().empty()) GTEST_SKIP() << share.why();
    const auto own = vl_agent::files::OwnPlaces::of_agent(root / "data", share.dir() / "bin/vl-agent");
    // As the engine judges: what is reached is recorded as refused.
    int refused = 0;
    const vl_agent::files::IsOwn judge = [&](int dir, std::string_view name, const struct stat* file) {
      if (!vl_agent::files::OwnIdentities::of(own).reached(dir, name, file)) return false;
      ++refused;
      return true;
    };
    const fs::path path = share.dir() / "bin/Readme.txt";
    auto up = Upload::start(path.string(), "/nowhere", {}, judge);
    ASSERT_FALSE(up);
    EXPECT_EQ(up.error(), path.string() + ": " + text);
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(tree(backing), (std::map<std::string, std::string>{{"bin", ""}, {"bin/vl-agent", "program"}}));
  }
}

TEST(FilesList, TheOpenDirectoryIsJudged) {
  vl_test::TempDir dir;
  fs::create_directory(dir / "sub");
  fs::create_directory_symlink(dir / "sub", dir / "link");
  Judge judge;
  judge.own = {identity(dir / "sub")};
  auto listing = vl_agent::files::list((dir / "link").string(), "/nowhere", judge.fn());
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error(), vl_agent::files::own_files_refusal(dir / "link"));
  EXPECT_EQ(judge.asked, (std::vector<Judge::Asked>{{identity(dir / "sub"), "", identity(dir / "sub")}}));
  EXPECT_TRUE(vl_agent::files::list(dir.path().string(), "/nowhere", judge.fn()));
}

TEST(FilesAckQueue, SenderSeesAGoneReceiver) {
  auto [tx, rx] = AckQueue::make();
  EXPECT_TRUE(tx.send(5));
  EXPECT_EQ(rx.try_take(), 5u);
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(6));
}

}  // namespace
