#include "vl_updater/install.hpp"

#include <fcntl.h>
#include <spawn.h>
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

// What the window shows for a package that lacks the agent's executable.
constexpr const char* kNoAgentText = "the update package does not contain the agent";

std::optional<fs::path> running_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe;
}

Result<void, std::string> write_script(const fs::path& path, const std::string& text) {
  ::unlink(path.c_str());
  files::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755));
  if (!fd) return err(files::os_error(errno));
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(files::os_error(errno));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<pid_t, std::string> start_script(const fs::path& script) {
  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) return err(std::string("cannot prepare the process"));
  // Its own process group: the script outlives the agent and may be stopped as a whole.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::string sh = "sh";
  std::string path = script.string();
  char* argv[] = {sh.data(), path.data(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "sh", nullptr, &attr, argv, environ);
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

  std::error_code ec;
  fs::create_directories(stage, ec);
  if (ec) return err("cannot create " + stage.string() + ": " + ec.message());

  // The package is checked again here, on the descriptor that is then unpacked: what
  // was verified at download time may have been replaced since.
  auto package = files::open_regular_for_reading(request.package);
  if (!package) return err("cannot unpack the update: " + package.error().display());
  auto digest = files::sha256_hex(package->get(), request.package);
  if (!digest) return err("cannot unpack the update: " + digest.error().display());
  if (!files::digest_matches(*digest, request.sha256))
    return err("cannot unpack the update: " + UpdateError::hash_mismatch().display());
  auto unpacked = apply_zip_fd_to_dir(package->get(), stage, request.version, request.unpack);
  if (!unpacked) return err("cannot unpack the update: " + unpacked.error().display());

  if (!fs::is_regular_file(fs::symlink_status(staged, ec))) {
    std::error_code ignored;
    fs::remove_all(stage, ignored);
    return err(std::string(kNoAgentText));
  }
  // A new executable the script could not start would leave no agent at all.
  if (::chmod(staged.c_str(), 0755) != 0) {
    const std::string reason = files::os_error(errno);
    std::error_code ignored;
    fs::remove_all(stage, ignored);
    return err("cannot make " + staged.string() + " executable: " + reason);
  }

  auto written = write_script(script, apply_script(dir, request.exe_name, request.settle_seconds));
  if (!written) return err("cannot write " + script.string() + ": " + written.error());
  ::chmod(script.c_str(), 0755);

  auto pid = start_script(script);
  if (!pid) return err("cannot start the update script: " + pid.error());
  return InstallStarted{*pid};
}

}  // namespace vl_updater
