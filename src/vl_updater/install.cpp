#include "vl_updater/install.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "vl_protocol/utf8.hpp"
#include "vl_updater/download.hpp"
#include "vl_updater/files.hpp"

extern char** environ;

namespace vl_updater {

namespace fs = std::filesystem;
using vl_protocol::err;
using vl_protocol::Result;

namespace {

// Where the shell finds the sealed script: one digit, as the shell's redirections take, above
// the standard streams.
constexpr int kScriptFd = 9;

// What the window shows for a package that lacks the agent's executable.
constexpr const char* kNoAgentText = "the update package does not contain the agent";

std::optional<fs::path> running_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe;
}

// What the unpacking did not write (or what replaced it since) under the staged name.
constexpr const char* kChangedText = "the unpacked agent was changed before it could start";

Result<void, std::string> write_all(int fd, std::string_view rest) {
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(files::os_error(errno));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void, std::string> write_script(const fs::path& path, const std::string& text) {
  ::unlink(path.c_str());
  files::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (!fd) return err(files::os_error(errno));
  return write_all(fd.get(), text);
}

// MFD_NOEXEC_SEAL (Linux 6.3), which older headers lack: the text is read, never run, and a
// kernel set to refuse executable memory files (vm.memfd_noexec=2) still makes this one.
constexpr unsigned kMemfdNoExecSeal = 0x0008U;

// The script's text in memory nobody can change any more: what the shell reads is what
// was written, whatever becomes of the file on disk.
Result<files::Fd, std::string> sealed_copy(const std::string& text) {
  files::Fd fd(::memfd_create("update-apply", MFD_CLOEXEC | MFD_ALLOW_SEALING | kMemfdNoExecSeal));
  // A kernel from before the flag refuses it as unknown, and has no such refusal.
  if (!fd && errno == EINVAL) fd = files::Fd(::memfd_create("update-apply", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd) return err(files::os_error(errno));
  auto written = write_all(fd.get(), text);
  if (!written) return err(written.error());
  if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
    return err(files::os_error(errno));
  return fd;
}

// The staged executable, when it is a regular file of ours holding what was unpacked.
Result<files::Fd, std::string> open_staged(const fs::path& staged, const std::string& sha256) {
  files::Fd fd(::open(staged.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return err(std::string(kNoAgentText));
  if (st.st_uid != ::geteuid()) return err(std::string(kChangedText));
  auto digest = files::sha256_hex(fd.get(), staged);
  if (!digest || *digest != sha256) return err(std::string(kChangedText));
  return fd;
}

// The staged executable is still the file checked and made executable before.
bool still_staged(const fs::path& staged, int checked_fd, const std::string& sha256) {
  auto now = open_staged(staged, sha256);
  struct stat a {};
  struct stat b {};
  return now && ::fstat(now->get(), &a) == 0 && ::fstat(checked_fd, &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino && (a.st_mode & 07777) == 0755;
}

Result<pid_t, std::string> start_script(int script_fd, const fs::path& script) {
  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) return err(std::string("cannot prepare the process"));
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) {
    posix_spawnattr_destroy(&attr);
    return err(std::string("cannot prepare the process"));
  }
  // Its own process group: the script outlives the agent and may be stopped as a whole.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  // At a number the script knows, open across the exec (a dup2 clears close-on-exec, also
  // onto itself), so the shell can open the sealed text by its name in /proc.
  posix_spawn_file_actions_adddup2(&actions, script_fd, kScriptFd);
  // Nothing else goes with it: a descriptor left open across exec (the connection to the hub
  // among them) would live on in the script and the new agent, and in all it starts.
  for (int fd = STDERR_FILENO + 1; fd < kScriptFd; ++fd) posix_spawn_file_actions_addclose(&actions, fd);
  posix_spawn_file_actions_addclosefrom_np(&actions, kScriptFd + 1);
  std::string sh = "sh";
  std::string text = "/proc/self/fd/" + std::to_string(kScriptFd);
  // The file's path follows as an argument the script does not read, so that a process
  // listing still names the script that runs.
  std::string path = script.string();
  char* argv[] = {sh.data(), text.data(), path.data(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "sh", &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return err(files::os_error(rc));
  return pid;
}

}  // namespace

std::optional<fs::path> install_dir() {
  auto exe = running_executable();
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  return exe->parent_path();
}

std::string current_exe_name() {
  auto exe = running_executable();
  if (!exe || !exe->has_filename()) return std::string(kDefaultExeName);
  return vl_protocol::utf8::sanitize(exe->filename().string());
}

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out.append("'\\''");
    else
      out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

std::string apply_script(const fs::path& dir, std::string_view exe_name, unsigned settle_seconds) {
  const fs::path stage = dir / kStageDirName;
  const std::string exe = shell_quote((dir / exe_name).string());
  const std::string staged = shell_quote((stage / exe_name).string());
  const std::string staged_version = shell_quote((stage / "version.txt").string());
  const std::string version = shell_quote((dir / "version.txt").string());
  std::string s;
  s += "#!/bin/sh\n";
  // The shell reads its own copy of the sealed text: the descriptor it was handed goes
  // before anything starts, so that mv, rm and the new agent do not inherit it.
  s += "exec " + std::to_string(kScriptFd) + "<&-\n";
  s += "sleep " + std::to_string(settle_seconds) + "\n";
  s += "cd " + shell_quote(dir.string()) + " || exit 1\n";
  // One rename replaces the executable; when it fails the old agent stays and is restarted.
  s += "if mv -f " + staged + " " + exe + "; then\n";
  s += "  [ -f " + staged_version + " ] && mv -f " + staged_version + " " + version + "\n";
  s += "  rm -rf " + shell_quote(stage.string()) + "\n";
  s += "fi\n";
  s += exe + " >/dev/null 2>&1 &\n";
  return s;
}

Result<InstallStarted, std::string> install(const InstallRequest& request) {
  if (!request.install_dir) return err(std::string("cannot find the folder of the running agent"));
  const fs::path& dir = *request.install_dir;
  const fs::path stage = dir / kStageDirName;
  const fs::path script = dir / kApplyScriptName;
  const fs::path staged = stage / request.exe_name;
  const auto step = [&](InstallStep s) {
    if (request.between_steps) request.between_steps(s);
  };
  const auto drop_stage = [&] {
    std::error_code ignored;
    fs::remove_all(stage, ignored);
  };

  // Ours and private, or refused: one another user made could be filled behind our back.
  if (auto made = files::ensure_private_dir(stage); !made)
    return err("cannot create " + stage.string() + ": " + made.error().display());

  // The package is checked again here, on the descriptor that is then unpacked: what
  // was verified at download time may have been replaced since.
  auto package = files::open_regular_for_reading(request.package);
  if (!package) return err("cannot unpack the update: " + package.error().display());
  auto digest = files::sha256_hex(package->get(), request.package);
  if (!digest) return err("cannot unpack the update: " + digest.error().display());
  if (!files::digest_matches(*digest, request.sha256))
    return err("cannot unpack the update: " + UpdateError::hash_mismatch().display());
  WrittenFile agent{request.exe_name, false, {}};
  auto unpacked = apply_zip_fd_to_dir(package->get(), stage, request.version, request.unpack, &agent);
  if (!unpacked) return err("cannot unpack the update: " + unpacked.error().display());
  step(InstallStep::Unpacked);

  if (!agent.found) {
    drop_stage();
    return err(std::string(kNoAgentText));
  }
  // Checked and made executable through one descriptor: what is checked is what changes mode.
  auto checked = open_staged(staged, agent.sha256);
  if (!checked) {
    drop_stage();
    return err(checked.error());
  }
  // A new executable the script could not start would leave no agent at all.
  if (::fchmod(checked->get(), 0755) != 0) {
    const std::string reason = files::os_error(errno);
    drop_stage();
    return err("cannot make " + staged.string() + " executable: " + reason);
  }

  const std::string text = apply_script(dir, request.exe_name, request.settle_seconds);
  auto written = write_script(script, text);
  if (!written) return err("cannot write " + script.string() + ": " + written.error());
  auto sealed = sealed_copy(text);
  if (!sealed) return err("cannot write " + script.string() + ": " + sealed.error());
  step(InstallStep::ScriptWritten);

  // The last look before the agent hands over: what the script will move into place.
  if (!still_staged(staged, checked->get(), agent.sha256)) {
    drop_stage();
    return err(std::string(kChangedText));
  }
  auto pid = start_script(sealed->get(), script);
  if (!pid) return err("cannot start the update script: " + pid.error());
  return InstallStarted{*pid};
}

}  // namespace vl_updater
