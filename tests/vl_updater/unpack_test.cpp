// Unpacking a package into a directory that is swapped into place whole.
#include "vl_updater/unpack.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "update_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using vl_updater::apply_zip_to_dir;
using Kind = vl_updater::UpdateError::Kind;
using Entries = std::vector<std::pair<std::string, std::string>>;

// GoogleTest builds a new fixture for each test, so each starts in its own directory with neither
// package nor target. dir must stay the first member, because the two paths are initialised from
// it in order of declaration. The tests also look beside the target for "stage.new" and
// "stage.old", the names used during the swap.
struct UnpackFixture : ::testing::Test {
  vl_test::TempDir dir;
  fs::path zip = dir / "pkg.zip";
  fs::path target = dir / "stage";
};

TEST_F(UnpackFixture, UnpacksFilesAndFoldersAndWritesTheVersion) {
  // Three rules in one package: "share/" is a folder entry, the later of two entries with the same
  // name wins, and a version.txt in the package gives way to the version passed by the caller.
  vl_test::update::write_zip(zip, {{"vl-agent", "new"},
                                   {"share/", ""},
                                   {"share/doc/readme", "hi"},
                                   {"dup", "first"},
                                   {"dup", "second"},
                                   {"version.txt", "9.9.9"}});
  // A mask of neither the usual 022 nor one that leaves the files private.
  const mode_t old_mask = ::umask(027);
  // The mask is put back straight after the call and before any assertion, since a failing ASSERT
  // returns and would leave it set for later tests. Files start from 0666, and 0666 less 027 gives
  // the 0640 expected below.
  auto r = apply_zip_to_dir(zip, target, "1.4.0");
  ::umask(old_mask);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(vl_test::read_file(target / "vl-agent"), "new");
  EXPECT_EQ(vl_test::read_file(target / "share/doc/readme"), "hi");
  EXPECT_EQ(vl_test::read_file(target / "dup"), "second");
  EXPECT_EQ(vl_test::read_file(target / "version.txt"), "1.4.0");
  // Private while unpacked, then the modes they are installed with.
  for (const char* name : {"vl-agent", "share/doc/readme", "dup", "version.txt"})
    EXPECT_EQ(fs::status(target / name).permissions() & fs::perms::all, fs::perms(0640)) << name;
  EXPECT_FALSE(fs::exists(dir / "stage.new"));
  EXPECT_FALSE(fs::exists(dir / "stage.old"));
}

TEST_F(UnpackFixture, ReplacesTheOldContentWhole) {
  // A file the new package lacks must be gone afterwards: the target is replaced and not merged
  // into.
  vl_test::write_file(target / "leftover", "old");
  vl_test::update::write_zip(zip, {{"vl-agent", "new"}});
  ASSERT_TRUE(apply_zip_to_dir(zip, target, "1.4.0"));
  EXPECT_FALSE(fs::exists(target / "leftover"));
  EXPECT_EQ(vl_test::read_file(target / "vl-agent"), "new");
}

TEST_F(UnpackFixture, RefusedPackagesLeaveTheTargetAsItWas) {
  // In the first case a good entry comes before the bad one, and still nothing of it may remain.
  // "a/../../x" goes down one level and up two, which ends outside. "f/g" is an acceptable name,
  // but f is already a file, so it fails on disk with Io and not as Malformed.
  const std::vector<std::tuple<const char*, Entries, Kind>> cases = {
      {"climbs out", {{"ok", "1"}, {"../x", "evil"}}, Kind::Malformed},
      {"climbs out later", {{"a/../../x", "evil"}}, Kind::Malformed},
      {"absolute", {{"/tmp/x", "evil"}}, Kind::Malformed},
      {"file under a file", {{"f", "1"}, {"f/g", "2"}}, Kind::Io},
  };
  for (const auto& [what, entries, kind] : cases) {
    // Written anew for each case, so that every refusal is checked against a target that has
    // content.
    vl_test::write_file(target / "keep", "old");
    vl_test::update::write_zip(zip, entries);
    auto r = apply_zip_to_dir(zip, target, "1.4.0");
    ASSERT_FALSE(r) << what;
    EXPECT_EQ(r.error().kind, kind) << what << ": " << r.error().display();
    EXPECT_EQ(vl_test::read_file(target / "keep"), "old") << what;
    EXPECT_FALSE(fs::exists(dir / "stage.new")) << what;
    EXPECT_FALSE(fs::exists(dir / "x")) << what;
  }
  // The wording says manifest although the package is at fault, because the Malformed kind has one
  // text. The install tests expect the same words after their own prefix.
  vl_test::update::write_zip(zip, {{"../x", "evil"}});
  EXPECT_EQ(apply_zip_to_dir(zip, target, "1").error().display(), "malformed manifest");
}

TEST_F(UnpackFixture, NotAZipIsAnIoErrorFromTheReader) {
  vl_test::write_file(zip, "this is not a zip archive at all");
  auto r = apply_zip_to_dir(zip, target, "1.4.0");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Io);
  // Searching backwards from position 0 matches only at the start, so this checks the prefix and
  // leaves the zip reader's own words open.
  EXPECT_EQ(r.error().display().rfind("io: zip: ", 0), 0u) << r.error().display();
  auto missing = apply_zip_to_dir(dir / "missing.zip", target, "1.4.0");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, Kind::Io);
}

TEST_F(UnpackFixture, PackageAboveTheSizeCapIsRefusedWithNothingStaged) {
  // Each file is below the cap of 1000 and only their sum of 1200 is above it, so the limit must
  // count the package as a whole.
  vl_test::update::write_zip(zip, {{"a", std::string(600, 'a')}, {"b", std::string(600, 'b')}});
  auto r = apply_zip_to_dir(zip, target, "1.4.0", {.max_total_bytes = 1000});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Io);
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(fs::exists(dir / "stage.new"));
  // Exactly 1200 is allowed, so the cap itself is still within the limit, and the version.txt that
  // is added does not count towards it.
  EXPECT_TRUE(apply_zip_to_dir(zip, target, "1.4.0", {.max_total_bytes = 1200}));
}

TEST_F(UnpackFixture, InterruptedSwapIsRecoveredFromTheOldName) {
  // This is how the disk looks if a swap stopped halfway: the old content is moved aside and
  // nothing stands under the target's name.
  vl_test::write_file(dir / "stage.old" / "prior", "p");
  // The package is refused on purpose. A good one would replace the recovered content at once and
  // hide whether it had come back.
  vl_test::update::write_zip(zip, {{"../x", "evil"}});
  ASSERT_FALSE(apply_zip_to_dir(zip, target, "1"));
  // The earlier content came back under the target's name before the refusal.
  EXPECT_EQ(vl_test::read_file(target / "prior"), "p");
}

TEST_F(UnpackFixture, TargetWithoutNameOrParent) {
  vl_test::update::write_zip(zip, {{"a", "1"}});
  // Joining an empty name leaves a path that ends in a separator, so its last part is empty.
  EXPECT_EQ(apply_zip_to_dir(zip, dir.path() / "", "1").error().display(), "io: target has no name");
  // A single relative name has no parent part, so there is no folder in which to place the names
  // used during the swap.
  EXPECT_EQ(apply_zip_to_dir(zip, "stage", "1").error().display(), "io: target has no parent");
}

TEST(EntryNameTest, SafeNames) {
  // What counts is whether the path ever climbs above its start. "a/../b" goes down one level,
  // returns to the start and goes down again. A backslash is an ordinary character on Linux, so
  // the last name is a single file name without any climbing.
  for (const char* name : {"a", "a/b", "a/../b", "./a", "a/./b/..", "dir/", "a\\..\\..\\b"})
    EXPECT_TRUE(vl_updater::safe_entry_name(name)) << name;
  // "a/../../b" goes down one and up two, and is refused although it goes down again afterwards.
  // An absolute or empty name is refused as well.
  for (const char* name : {"..", "../a", "a/../..", "/a", "a/../../b", ""})
    EXPECT_FALSE(vl_updater::safe_entry_name(name)) << name;
  // The length is given because a plain string would end at the zero byte and only "a", a good
  // name, would be tested.
  EXPECT_FALSE(vl_updater::safe_entry_name(std::string_view("a\0b", 3)));
}

}  // namespace
