// Installing a verified package: refusals, and a real hand-over through the apply
// script to a tiny executable in a throw-away install directory.
#include "vl_updater/install.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "update_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using vl_updater::install;
using vl_updater::InstallRequest;

constexpr const char* kExe = "agent-bin";
// Starts, and records the version file found beside it and, last, what its descriptors lead to.
constexpr const char* kNewAgent =
    "#!/bin/sh\ncd \"$(dirname \"$0\")\" && cat version.txt > ran.txt && readlink /proc/$$/fd/* > fds.tmp; "
    "mv fds.tmp fds.txt\n";

struct InstallFixture : ::testing::Test {
  vl_test::TempDir root;
  fs::path dir = root / "install";
  fs::path package = root / "agent.zip";

  void SetUp() override {
    fs::create_directories(dir);
    vl_test::write_file(dir / kExe, "#!/bin/sh\nexit 0\n");
  }
  InstallRequest request(const std::vector<std::pair<std::string, std::string>>& entries) {
    const std::string bytes = vl_test::update::zip_bytes(entries);
    vl_test::update::write_bytes(package, bytes);
    InstallRequest r;
    r.package = package;
    r.version = "1.4.0";
    r.sha256 = vl_test::update::sha256_hex(bytes);
    r.install_dir = dir;
    r.exe_name = kExe;
    r.settle_seconds = 0;
    return r;
  }
};

TEST_F(InstallFixture, RefusalsLeaveTheRunningAgentAlone) {
  struct Case {
    const char* what;
    std::function<InstallRequest(InstallFixture&)> make;
    std::string expected_prefix;
    bool stage_remains;
  };
  const std::vector<Case> cases = {
      {"no install folder",
       [](InstallFixture& f) {
         auto r = f.request({{kExe, "x"}});
         r.install_dir.reset();
         return r;
       },
       "cannot find the folder of the running agent", false},
      {"executable under another name",
       [](InstallFixture& f) {
         return f.request({{"other-name", "x"}});
       },
       "the update package does not contain the agent", false},
      {"executable only in a folder",
       [](InstallFixture& f) {
         return f.request({{std::string("sub/") + kExe, "x"}});
       },
       "the update package does not contain the agent", false},
      {"entry climbing out",
       [](InstallFixture& f) {
         return f.request({{kExe, "x"}, {"../../x", "evil"}});
       },
       "cannot unpack the update: malformed manifest", true},
      {"absolute entry",
       [](InstallFixture& f) {
         return f.request({{"/x", "evil"}});
       },
       "cannot unpack the update: malformed manifest", true},
      {"package changed after the offer",
       [](InstallFixture& f) {
         auto r = f.request({{kExe, "x"}});
         vl_test::update::write_zip(f.package, {{kExe, "swapped"}});
         return r;
       },
       "cannot unpack the update: package hash mismatch", true},
      {"package gone",
       [](InstallFixture& f) {
         auto r = f.request({{kExe, "x"}});
         fs::remove(f.package);
         return r;
       },
       "cannot unpack the update: io: ", true},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir / ".update-stage");
    auto r = install(c.make(*this));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().rfind(c.expected_prefix, 0), 0u) << c.what << ": " << r.error();
    EXPECT_EQ(vl_test::read_file(dir / kExe), "#!/bin/sh\nexit 0\n") << c.what;
    EXPECT_FALSE(fs::exists(dir / ".update-apply.sh")) << c.what;
    EXPECT_EQ(fs::exists(dir / ".update-stage"), c.stage_remains) << c.what;
    if (c.stage_remains) {
      EXPECT_TRUE(fs::is_empty(dir / ".update-stage")) << c.what;
    }
    EXPECT_FALSE(fs::exists(root / "x")) << c.what;
  }
}

TEST_F(InstallFixture, StagingFolderThatCannotBeCreated) {
  auto r = request({{kExe, "x"}});
  vl_test::write_file(root / "plain-file", "");
  r.install_dir = root / "plain-file";
  auto result = install(r);
  ASSERT_FALSE(result);
  EXPECT_EQ(
      result.error().rfind("cannot create " + (root / "plain-file" / ".update-stage").string() + ": ", 0), 0u)
      << result.error();
}

TEST_F(InstallFixture, ScriptThatCannotStartIsAnErrorNotSuccess) {
  auto r = request({{kExe, kNewAgent}});
  // No `sh` on an empty search path.
  const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (root / "empty-path").c_str(), 1);
  auto result = install(r);
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().rfind("cannot start the update script: ", 0), 0u) << result.error();
  // The running agent's executable is untouched; the staged one waits for the next try.
  EXPECT_EQ(vl_test::read_file(dir / kExe), "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(vl_test::read_file(dir / ".update-stage" / kExe), kNewAgent);
}

TEST(ShellQuoteTest, NothingInsideIsSpecial) {
  EXPECT_EQ(vl_updater::shell_quote("plain"), "'plain'");
  EXPECT_EQ(vl_updater::shell_quote("it's"), "'it'\\''s'");
  EXPECT_EQ(vl_updater::shell_quote("a\"b $(x) `y`"), "'a\"b $(x) `y`'");
}

TEST(RunningExecutableTest, NamesThisTestProgram) {
  const fs::path exe = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(vl_updater::install_dir(), exe.parent_path());
  EXPECT_EQ(vl_updater::current_exe_name(), exe.filename().string());
}

// Waits until the agent the script starts in `dir` has done its work, fds.txt being its last
// step. The limit only keeps a broken install from hanging the run.
bool wait_for_new_agent(const fs::path& dir) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(dir / "fds.txt")) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST_F(InstallFixture, RealInstallReplacesTheExecutableAndStartsIt) {
  // Every character here would break or run text in a double-quoted script.
  dir = root / "a\"b $(touch x) `touch y` it's";
  SetUp();
  auto r = request({{kExe, kNewAgent}, {"lib/data", "d"}});

  // A descriptor of the agent's left open across exec, as a library may leave one.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // A mask of neither the usual 022 nor one that leaves the files private.
  const mode_t old_mask = ::umask(027);
  auto started = install(r);
  ::umask(old_mask);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  ASSERT_TRUE(started) << started.error();
  int status = 0;
  ASSERT_EQ(::waitpid(started->script_pid, &status, 0), started->script_pid);
  ASSERT_TRUE(wait_for_new_agent(dir));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  EXPECT_EQ(vl_test::read_file(dir / kExe), kNewAgent);
  EXPECT_EQ(fs::status(dir / kExe).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(vl_test::read_file(dir / "version.txt"), "1.4.0");
  EXPECT_EQ(fs::status(dir / "version.txt").permissions() & fs::perms::all, fs::perms(0640));
  EXPECT_EQ(vl_test::read_file(dir / "ran.txt"), "1.4.0");
  // The sealed script was the shell's alone, and nothing else of the agent's went along: the
  // agent it started holds neither.
  const std::string fds = vl_test::read_file(dir / "fds.txt");
  EXPECT_EQ(fds.find("memfd:"), std::string::npos) << fds;
  EXPECT_EQ(fds.find("pipe:"), std::string::npos) << fds;
  EXPECT_FALSE(fs::exists(dir / ".update-stage"));
  EXPECT_TRUE(fs::exists(dir / ".update-apply.sh"));
  for (const fs::path& p : {dir / "x", root / "x", dir / "y", root / "y"}) EXPECT_FALSE(fs::exists(p)) << p;
}

// Kernels differ on memory files that could be run: one set to refuse them (vm.memfd_noexec=2,
// as the first kernels with that setting read it) makes only those created sealed against
// running, one from before Linux 6.3 does not know that flag. Either is played by a
// system-call filter in a child, where the install must still hand over.
TEST_F(InstallFixture, TheScriptIsSealedOnKernelsThatRefuseExecutableMemoryFilesAndOnOlderOnes) {
  constexpr unsigned kNoExecSeal = 0x0008U;  // MFD_NOEXEC_SEAL
  struct Case {
    const char* what;
    bool refuse_without_flag;  // else the flag is unknown
  };
  const Case cases[] = {{"executable memory files refused", true}, {"the flag unknown", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir);
    SetUp();
    const auto r = request({{kExe, kNewAgent}});
    const auto refuse = [](int code) { return SECCOMP_RET_ERRNO | static_cast<unsigned>(code); };
    // The flags are memfd_create's second argument, whose low half is read (little-endian).
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_memfd_create, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kNoExecSeal, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, c.refuse_without_flag ? SECCOMP_RET_ALLOW : refuse(EINVAL)),
        BPF_STMT(BPF_RET | BPF_K, c.refuse_without_flag ? refuse(EACCES) : SECCOMP_RET_ALLOW),
    };
    const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    // The child answers by its exit status: 0 handed over, 1 the install failed, 2 the new
    // agent did not run, 3 no filter could be set.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
          ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
        ::_exit(3);
      auto started = install(r);
      if (!started) ::_exit(1);
      ::waitpid(started->script_pid, nullptr, 0);
      ::_exit(wait_for_new_agent(dir) && vl_test::read_file(dir / "ran.txt") == "1.4.0" ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "no system-call filter can be set here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the install failed, 2: the new agent did not run";
  }
}

// Another writer in the install directory (a session's file transfers) replaces or
// rewrites the staged executable or the apply script between the steps: its content never
// runs. Either the install refuses, or what runs is what the install wrote.
TEST_F(InstallFixture, AWriterBetweenTheStepsCannotGetItsContentRun) {
  constexpr const char* kEvil = "#!/bin/sh\ncd \"$(dirname \"$0\")\" && echo evil > evil.txt\n";
  const auto replace = [](const fs::path& path, const std::string& text) {
    const fs::path planted = path.string() + ".planted";
    vl_test::write_file(planted, text);
    fs::permissions(planted, fs::perms(0755));
    fs::rename(planted, path);
  };
  const auto rewrite = [](const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  };
  struct Case {
    const char* what;
    vl_updater::InstallStep when;
    std::function<void(InstallFixture&)> act;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"staged executable replaced after unpacking", vl_updater::InstallStep::Unpacked,
       [&](InstallFixture& f) { replace(f.dir / ".update-stage" / kExe, kEvil); }, true},
      {"staged executable rewritten after unpacking", vl_updater::InstallStep::Unpacked,
       [&](InstallFixture& f) { rewrite(f.dir / ".update-stage" / kExe, kEvil); }, true},
      {"staged executable replaced after the script", vl_updater::InstallStep::ScriptWritten,
       [&](InstallFixture& f) { replace(f.dir / ".update-stage" / kExe, kEvil); }, true},
      {"staged executable rewritten after the script", vl_updater::InstallStep::ScriptWritten,
       [&](InstallFixture& f) { rewrite(f.dir / ".update-stage" / kExe, kEvil); }, true},
      {"script replaced", vl_updater::InstallStep::ScriptWritten,
       [&](InstallFixture& f) { replace(f.dir / ".update-apply.sh", std::string(kEvil) + "exit 0\n"); },
       false},
      {"script rewritten", vl_updater::InstallStep::ScriptWritten,
       [&](InstallFixture& f) { rewrite(f.dir / ".update-apply.sh", kEvil); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir);
    SetUp();
    auto r = request({{kExe, kNewAgent}});
    r.between_steps = [&](vl_updater::InstallStep s) {
      if (s == c.when) c.act(*this);
    };
    auto started = install(r);
    if (started) {
      int status = 0;
      EXPECT_EQ(::waitpid(started->script_pid, &status, 0), started->script_pid);
      // What the script started has done its work; planted content would never get there.
      ASSERT_TRUE(wait_for_new_agent(dir));
    }
    EXPECT_FALSE(fs::exists(dir / "evil.txt"));
    EXPECT_FALSE(fs::exists(dir / ".update-stage" / "evil.txt"));
    if (c.refused) {
      EXPECT_FALSE(started);
      if (started) continue;
      EXPECT_EQ(started.error(), "the unpacked agent was changed before it could start");
      EXPECT_EQ(vl_test::read_file(dir / kExe), "#!/bin/sh\nexit 0\n");
      EXPECT_FALSE(fs::exists(dir / ".update-stage"));
      continue;
    }
    EXPECT_TRUE(started) << started.error();
    EXPECT_EQ(vl_test::read_file(dir / kExe), kNewAgent);
    EXPECT_EQ(vl_test::read_file(dir / "ran.txt"), "1.4.0");
  }
}

// What is unpacked lies in a folder only its owner may enter; its files have the modes they
// are installed with (0666 less the umask), and the executable is made executable for the
// script once checked.
TEST_F(InstallFixture, StagedFilesArePrivate) {
  auto r = request({{kExe, kNewAgent}, {"lib/data", "d"}});
  const auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  bool seen = false;
  r.between_steps = [&](vl_updater::InstallStep s) {
    if (s != vl_updater::InstallStep::Unpacked) return;
    seen = true;
    EXPECT_EQ(mode(dir / ".update-stage"), fs::perms(0700));
    EXPECT_EQ(mode(dir / ".update-stage" / "lib" / "data"), fs::perms(0640));
    EXPECT_EQ(mode(dir / ".update-stage" / "version.txt"), fs::perms(0640));
    EXPECT_EQ(mode(dir / ".update-stage" / kExe), fs::perms(0640));
  };
  // No `sh` to start: only the staging matters here.
  const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (root / "empty-path").c_str(), 1);
  const mode_t old_mask = ::umask(027);
  auto result = install(r);
  ::umask(old_mask);
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(result);
  EXPECT_TRUE(seen);
  EXPECT_EQ(mode(dir / ".update-stage" / kExe), fs::perms(0755));
  EXPECT_EQ(mode(dir / ".update-apply.sh"), fs::perms(0700));
}

}  // namespace
