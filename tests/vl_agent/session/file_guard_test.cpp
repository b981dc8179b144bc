/*
 * Checks which folders and names the guard counts as the agent's own, whatever path leads to them.
 * Each test builds a scratch tree, describes the agent's places with OwnPlaces, turns them into
 * OwnIdentities and then asks reached() about an opened folder, a name in it and that name's
 * metadata. The places are described while the tree is intact, and the identities are taken from
 * them later, which lets tests change the tree in between. Tests that need mounts or another user
 * do their checks in a forked child, which answers through its exit status.
 */
#include "vl_agent/session/file_guard.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <span>
#include <string>

#include "support/files.hpp"
#include "support/fuse_mount.hpp"
#include "support/temp_dir.hpp"
#include "vl_agent/state/paths.hpp"

namespace {

namespace fs = std::filesystem;
using vl_agent::files::OwnIdentities;
using vl_agent::files::OwnPlaces;

// One question to the guard with its expected answer. The name serves as the trace text when a
// check fails.
struct ReachCase {
  const char* name;
  fs::path dir;       // opened as a directory, links followed
  std::string entry;  // the name in it, judged with its metadata when it exists; none: the folder
  bool reached;
};

// The assertion on the open returns from this helper only: the remaining cases are skipped, but
// the calling test goes on after the call.
void expect_reached(const OwnIdentities& ids, std::span<const ReachCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int dir = ::open(c.dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0) << c.dir;
    struct stat st {};
    // A link is judged by its own metadata, not its target's. When the name does not exist,
    // reached() gets null instead, so the answer has to come from the folder and the name alone.
    const bool exists = c.entry.empty() ? ::fstat(dir, &st) == 0
                                        : ::fstatat(dir, c.entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    EXPECT_EQ(ids.reached(dir, c.entry, exists ? &st : nullptr), c.reached);
    ::close(dir);
  }
}

// The agent's places in a scratch tree, and a user's folder holding other names for them.
struct Tree {
  vl_test::TempDir root;
  fs::path data = root / "data/halvenmoor";
  fs::path program = root / "install/bin/vl-agent";
  fs::path stage = root / "install/bin/.update-stage";
  fs::path version = root / "install/bin/version.txt";
  fs::path user = root / "user";

  // The order matters: the files in the user's folder are written before the links, because a hard
  // link needs both its target and the folder it goes into. Everything lies under one temporary
  // root, as hard links cannot cross file systems.
  Tree() {
    vl_test::write_file(data / "unattended-password.json", "record");
    vl_test::write_file(data / "sub/inner.json", "inner");
    vl_test::write_file(data / "updates/package.zip", "package");
    vl_test::write_file(program, "program");
    vl_test::write_file(stage / "vl-agent", "staged");
    vl_test::write_file(fs::path(stage.string() + ".new") / "vl-agent", "swapped in next");
    vl_test::write_file(version, "0.1.0");
    vl_test::write_file(user / "plain.txt", "plain");
    // A hard link shares device and inode number with its target, so these copies are the agent's
    // files under names and in a folder that give no hint of it.
    fs::create_hard_link(data / "unattended-password.json", user / "record-copy");
    fs::create_hard_link(data / "updates/package.zip", user / "package-copy");
    fs::create_hard_link(version, user / "version-copy");
    fs::create_hard_link(program, user / "program-copy");
    fs::create_hard_link(stage / "vl-agent", user / "staged-copy");
    // Unlike the hard links, this one is followed when opened as a folder, so the descriptor then
    // refers to the data directory itself.
    fs::create_directory_symlink(data, user / "state");
  }
};

TEST(FileGuardIdentity, OtherNamesOfTheAgentsPlacesAreReachedAndTheUsersFilesAreNot) {
  Tree t;
  const OwnPlaces own = OwnPlaces::of_agent(t.data, t.program);
  // Made after the places were described: taken anew, the identities cover it.
  vl_test::write_file(t.data / "policy.json", "policy");
  fs::create_hard_link(t.data / "policy.json", t.user / "policy-copy");
  const OwnIdentities ids = OwnIdentities::of(own);

  // Two cases in the same folder show the rule: "record-copy" carries the inode of the password
  // record and is reached, while "plain.txt" has one of its own and is not. For names not made
  // yet, such as "config.json", there is no inode to compare, so only the folder they would appear
  // in and the name can decide.
  const ReachCase cases[] = {
      {"a user's file", t.user, "plain.txt", false},
      {"a new name in a user's folder", t.user, "new.txt", false},
      {"a user's folder itself", t.user, "", false},
      {"the folder above the data directory", t.data.parent_path(), "", false},
      {"a new file beside the program", t.program.parent_path(), "notes.txt", false},
      {"a hard link to the password record", t.user, "record-copy", true},
      {"a hard link to a record made since", t.user, "policy-copy", true},
      {"a hard link to the program", t.user, "program-copy", true},
      {"a hard link to a staged file", t.user, "staged-copy", true},
      {"the record itself", t.data, "unattended-password.json", true},
      {"a new file in the data directory", t.data, "planted.json", true},
      {"the data directory opened through a link", t.user / "state", "", true},
      {"a file in a folder inside the data directory", t.data / "sub", "inner.json", true},
      {"the staging folder", t.stage, "vl-agent", true},
      {"the program by its name", t.program.parent_path(), "vl-agent", true},
      {"a configuration beside the program, not made yet", t.program.parent_path(), "config.json", true},
      {"a branding file one folder up, not made yet", t.program.parent_path().parent_path(), "branding.json",
       true},
      {"the staging folder by its name beside the program", t.program.parent_path(), ".update-stage", true},
      {"the data directory by its name", t.data.parent_path(), "halvenmoor", true},
      {"a hard link to a package in a folder inside the data directory", t.user, "package-copy", true},
      {"the installed version by its name", t.program.parent_path(), "version.txt", true},
      {"a hard link to the installed version", t.user, "version-copy", true},
      {"the apply script, not made yet", t.program.parent_path(), ".update-apply.sh", true},
      {"the folder a swap unpacks into", t.program.parent_path(), ".update-stage.new", true},
      {"a file in the folder a swap unpacks into", fs::path(t.stage.string() + ".new"), "vl-agent", true},
      {"the folder a swap moves the old content to, not made yet", t.program.parent_path(),
       ".update-stage.old", true},
  };
  expect_reached(ids, cases);
}

// The agent run from a folder that ignores letter case (a FAT, exFAT or NTFS stick): the system
// takes any spelling of one of its names for that name, whether the file is made yet or not.
// Both kinds of folder that ignore case: one where every spelling is the same file, and one
// that numbers each spelling on its own, so that no identity tells them apart.
TEST(FileGuardIdentity, AnySpellingOfTheAgentsNamesOnAFolderThatIgnoresCaseIsReached) {
  // Each pass builds its own tree and its own mount, so nothing made in the first can affect the
  // second.
  for (const bool numbers_per_name : {false, true}) {
    SCOPED_TRACE(numbers_per_name ? "a number per spelling" : "one number per file");
    vl_test::TempDir root;
    const fs::path backing = root / "backing";
    vl_test::write_file(backing / "install/bin/vl-agent", "program");
    vl_test::write_file(backing / "install/bin/version.txt", "0.1.0");
    vl_test::write_file(backing / "install/bin/notes.txt", "notes");
    fs::create_directories(backing / "install/bin/.update-stage");
    vl_test::write_file(root / "data/halvenmoor/record.json", "record");
    // Walks the backing folder rather than the mounted view, so it shows what is really stored,
    // each file once under its real spelling.
    const auto listing = [&backing] {
      std::set<fs::path> names;
      for (const auto& entry : fs::recursive_directory_iterator(backing)) names.insert(entry.path());
      return names;
    };
    // Taken before the guard sees the folder, to be compared at the end: judging names must leave
    // no file behind.
    const std::set<fs::path> before = listing();
    std::vector<std::string> args{backing.string()};
    // The option goes in front of the backing folder's path, which stays the last argument.
    if (numbers_per_name) args.insert(args.begin(), "--numbers-per-name");
    vl_test::FuseMount view(VL_FOLD_FS_BINARY, args, root / "view");
    // Skipping returns from the whole test, so a mount that fails in the first pass leaves out the
    // second as well.
    if (!view.why().empty()) GTEST_SKIP() << view.why();
    const fs::path bin = view.dir() / "install/bin";
    // Only the program is placed inside the view. The data directory stays on the ordinary
    // temporary folder, so the answers below depend on the names around the program.
    const OwnIdentities ids =
        OwnIdentities::of(OwnPlaces::of_agent(root / "data/halvenmoor", bin / "vl-agent"));

    // Ignoring case must not widen the set of names: "VERSION.TXT" matches "version.txt" and is
    // reached, but "NOTES.TXT" matches only a user's file, and "Config.json.partial" is a longer
    // name than the configuration's, not another spelling of it.
    const ReachCase cases[] = {
        {"the configuration beside the program, not made yet", bin, "Config.json", true},
        {"the installed version in capitals", bin, "VERSION.TXT", true},
        {"the apply script, not made yet", bin, ".Update-Apply.SH", true},
        {"the program", bin, "VL-Agent", true},
        {"the staging folder", bin, ".UPDATE-STAGE", true},
        {"the folder a swap unpacks into, not made yet", bin, ".update-Stage.NEW", true},
        {"a branding file one folder up, not made yet", view.dir() / "install", "Branding.Json", true},
        {"the configuration through its folder under another spelling", view.dir() / "INSTALL/Bin",
         "CONFIG.json", true},
        {"a new file beside the program", bin, "Readme.txt", false},
        {"a user's file under another spelling", bin, "NOTES.TXT", false},
        {"the partial file of an upload of the configuration", bin, "Config.json.partial", false},
    };
    expect_reached(ids, cases);
    // What was tried under a new name is gone again.
    EXPECT_EQ(listing(), before);
  }
}

TEST(FileGuardIdentity, ASecondMountOfTheDataDirectoryIsTheDataDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "a second mount needs root in a mount namespace of its own";
  Tree t;
  const fs::path mirror = t.user / "mirror";
  const fs::path updates = t.user / "updates-mirror";
  fs::create_directory(mirror);
  fs::create_directory(updates);
  // Taken before the fork, so the child judges mounts that did not exist when the identities were
  // made. A bind mount keeps the device and inode numbers of the folder it shows, which is what
  // makes the match possible.
  const OwnIdentities ids = OwnIdentities::of(OwnPlaces::of_agent(t.data, t.program));
  // The mount is made in a child's namespace of its own, which ends with it; the child
  // answers by its exit status: 0 all reached, 1 one was not, 2 no mount could be made.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves only through _exit, so it neither runs the destructor that would remove the
  // parent's scratch tree nor carries on with the test program. Making the mounts private comes
  // before the binds, since a shared mount would pass them on to the parent's namespace.
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(t.data.c_str(), mirror.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount((t.data / "updates").c_str(), updates.c_str(), nullptr, MS_BIND, nullptr) != 0)
      ::_exit(2);
    // Opened only after the mounts are made: a descriptor taken earlier would still refer to the
    // empty folder underneath.
    const int dir = ::open(mirror.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int sub = ::openat(dir, "sub", O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int inner = ::open(updates.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat st {};
    struct stat package {};
    // A folder or file that cannot be found through the mounts counts as a failure, not as a
    // reason to skip.
    if (dir < 0 || sub < 0 || inner < 0 ||
        ::fstatat(dir, "unattended-password.json", &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::fstatat(inner, "package.zip", &package, AT_SYMLINK_NOFOLLOW) != 0)
      ::_exit(1);
    // The folder inside is mounted on its own: nothing above it there is the agent's.
    const bool all = ids.reached(dir, "unattended-password.json", &st) &&
                     ids.reached(dir, "new.json", nullptr) && ids.reached(dir, "", nullptr) &&
                     ids.reached(sub, "inner.json", nullptr) && ids.reached(inner, "package.zip", &package) &&
                     ids.reached(inner, "new.zip", nullptr);
    ::_exit(all ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child ended by a signal has no exit status to read, so this comes before the status is
  // interpreted.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no mount namespace can be made here";
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "the record, a new file, the folder, one inside it or a mount of one inside it was not reached";
}

TEST(FileGuardIdentity, ADataDirectoryReachedThroughALinkStaysTheAgentsWhenTheLinkIsReplaced) {
  vl_test::TempDir root;
  const fs::path real = root / "real";
  const fs::path link = root / "xdg";  // a relocated data folder, reached by a link the user owns
  const fs::path user = root / "user";
  vl_test::write_file(real / "halvenmoor/unattended-password.json", "record");
  vl_test::write_file(user / "plain.txt", "plain");
  fs::create_hard_link(real / "halvenmoor/unattended-password.json", user / "record-copy");
  fs::create_directory_symlink(real, link);
  // Held while the link still leads to the data directory. The held path is the resolved one,
  // without the link, so it stays valid after the link is gone.
  auto held = vl_agent::paths::HeldDir::hold(link / "halvenmoor");
  ASSERT_TRUE(held) << held.error();
  EXPECT_EQ(held.value()->path(), fs::canonical(real / "halvenmoor"));
  // Described before the link is replaced and turned into identities afterwards. By then the path
  // through "xdg" fails, since a plain file cannot be walked through, and the held directory is
  // what still leads to the real place.
  const OwnPlaces own = OwnPlaces::of_agent(link / "halvenmoor", std::nullopt, held.value());

  // An upload's rename puts a file where the link was: the path leads nowhere from now on.
  fs::remove(link);
  vl_test::write_file(link, "a file now");
  const OwnIdentities ids = OwnIdentities::of(own);

  // The folder that contains the link is not the agent's as a whole: "xdg" and "real" in it are
  // reached because the way to the data directory passes through them, while "notes.txt" beside
  // them stays free.
  const ReachCase cases[] = {
      {"the record where it really is", real / "halvenmoor", "unattended-password.json", true},
      {"a new file where the data directory really is", real / "halvenmoor", "planted.json", true},
      {"a hard link to the record", user, "record-copy", true},
      {"the link's name, on the way to the data directory", root.path(), "xdg", true},
      {"the real folder's name, on the way too", root.path(), "real", true},
      {"a user's file", user, "plain.txt", false},
      {"a new name beside the link", root.path(), "notes.txt", false},
  };
  expect_reached(ids, cases);
}

TEST(FileGuardIdentity, AFolderThatCanBeReadButNotSearchedIsJudgedByItsOwnIdentity) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another user's folder and drop to a user";
  Tree t;
  // Others may pass through the root folder but not list it, which is enough for the unprivileged
  // child to open the folders below by path.
  fs::permissions(t.root.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
  for (const fs::path& dir : {t.user, t.data})
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  // drwxr--r--: listed by name, nothing inside opened, and ".." cannot be looked up from it.
  const OwnIdentities ids = OwnIdentities::of(OwnPlaces::of_agent(t.data, t.program));
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The group is changed before the user, because a process that has given up root may no longer
  // change its group.
  if (pid == 0) {
    // Answers by exit status: 0 as expected, 1 the user's folder was refused, 2 the data
    // directory was not, 3 a folder could not be opened or the user not taken.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    // Opening for reading needs only the read permission on the folder itself, which both folders
    // grant, so the missing search permission does not stop it.
    const int user = ::open(t.user.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int data = ::open(t.data.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat user_st {};
    struct stat data_st {};
    if (user < 0 || data < 0 || ::fstat(user, &user_st) != 0 || ::fstat(data, &data_st) != 0) ::_exit(3);
    // Both directions count. A guard that refused whatever it cannot look above would fail here,
    // and one that let such folders through would fail on the data directory next.
    if (ids.reached(user, "", &user_st)) ::_exit(1);
    if (!ids.reached(data, "", &data_st)) ::_exit(2);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the user's folder was refused, 2: the data directory was not, "
                                       "3: no folder opened as the unprivileged user";
}

// With a data directory that does not exist and no program given, there are no files of the agent
// to compare with, and nothing of the user's may be refused by mistake.
TEST(FileGuardIdentity, MissingPlacesReachNothing) {
  vl_test::TempDir root;
  vl_test::write_file(root / "user/plain.txt", "plain");
  const OwnIdentities ids = OwnIdentities::of(OwnPlaces::of_agent(root / "none", std::nullopt));
  const int dir = ::open((root / "user").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  struct stat st {};
  ASSERT_EQ(::fstatat(dir, "plain.txt", &st, 0), 0);
  EXPECT_FALSE(ids.reached(dir, "plain.txt", &st));
  // The name equals that of the missing data directory but is asked about in a different folder,
  // so a match on the name alone would be wrong.
  EXPECT_FALSE(ids.reached(dir, "none", nullptr));
  ::close(dir);
}

}  // namespace
