// Installing a verified package: refusals, and a real hand-over through the apply
// script to a tiny executable in a throw-away install directory.
#include "vl_updater/install.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "update_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using vl_updater::install;
using vl_updater::InstallRequest;

constexpr const char* kExe = "agent-bin";
// Starts, and records the version file found beside it.
constexpr const char* kNewAgent = "#!/bin/sh\ncd \"$(dirname \"$0\")\" && cat version.txt > ran.txt\n";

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

// Reads until every holder of the pipe's write end (the script and the agent it
// starts) has ended. The poll limit only keeps a broken install from hanging the run.
bool wait_for_eof(int fd) {
  char buf[64];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60'000) <= 0) return false;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

TEST_F(InstallFixture, RealInstallReplacesTheExecutableAndStartsIt) {
  // Every character here would break or run text in a double-quoted script.
  dir = root / "a\"b $(touch x) `touch y` it's";
  SetUp();
  auto r = request({{kExe, kNewAgent}, {"lib/data", "d"}});

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ::fcntl(pipe_fds[0], F_SETFD, FD_CLOEXEC);
  auto started = install(r);
  ::close(pipe_fds[1]);
  ASSERT_TRUE(started) << started.error();
  const bool finished = wait_for_eof(pipe_fds[0]);
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(started->script_pid, &status, 0), started->script_pid);
  ASSERT_TRUE(finished);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  EXPECT_EQ(vl_test::read_file(dir / kExe), kNewAgent);
  EXPECT_EQ(fs::status(dir / kExe).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(vl_test::read_file(dir / "version.txt"), "1.4.0");
  EXPECT_EQ(vl_test::read_file(dir / "ran.txt"), "1.4.0");
  EXPECT_FALSE(fs::exists(dir / ".update-stage"));
  EXPECT_TRUE(fs::exists(dir / ".update-apply.sh"));
  for (const fs::path& p : {dir / "x", root / "x", dir / "y", root / "y"}) EXPECT_FALSE(fs::exists(p)) << p;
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
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    ::fcntl(pipe_fds[0], F_SETFD, FD_CLOEXEC);
    auto started = install(r);
    ::close(pipe_fds[1]);
    // Whatever was started has ended once every holder of the pipe is gone.
    const bool finished = wait_for_eof(pipe_fds[0]);
    ::close(pipe_fds[0]);
    ASSERT_TRUE(finished);
    EXPECT_FALSE(fs::exists(dir / "evil.txt"));
    EXPECT_FALSE(fs::exists(dir / ".update-stage" / "evil.txt"));
    if (started) {
      int status = 0;
      EXPECT_EQ(::waitpid(started->script_pid, &status, 0), started->script_pid);
    }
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

// What is unpacked is readable and writable by its owner only, until the executable is made
// executable for the script.
TEST_F(InstallFixture, StagedFilesArePrivate) {
  auto r = request({{kExe, kNewAgent}, {"lib/data", "d"}});
  const auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  bool seen = false;
  r.between_steps = [&](vl_updater::InstallStep s) {
    if (s != vl_updater::InstallStep::Unpacked) return;
    seen = true;
    EXPECT_EQ(mode(dir / ".update-stage"), fs::perms(0700));
    EXPECT_EQ(mode(dir / ".update-stage" / "lib" / "data"), fs::perms(0600));
    EXPECT_EQ(mode(dir / ".update-stage" / "version.txt"), fs::perms(0600));
    EXPECT_EQ(mode(dir / ".update-stage" / kExe), fs::perms(0600));
  };
  // No `sh` to start: only the staging matters here.
  const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (root / "empty-path").c_str(), 1);
  auto result = install(r);
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(result);
  EXPECT_TRUE(seen);
  EXPECT_EQ(mode(dir / ".update-stage" / kExe), fs::perms(0755));
  EXPECT_EQ(mode(dir / ".update-apply.sh"), fs::perms(0700));
}

}  // namespace
