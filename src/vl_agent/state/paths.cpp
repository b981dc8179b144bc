#include "vl_agent/state/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "vl_agent/state/store_file.hpp"
#include "vl_protocol/utf8.hpp"

namespace vl_agent::paths {

namespace fs = std::filesystem;

namespace {

// Size of the buffer for one user-database entry when the system gives no hint.
constexpr std::size_t kPasswdBufferBytes = 16384;
// Hexadecimal digits of a machine id the agent makes.
constexpr std::size_t kMachineIdDigits = 12;

std::optional<fs::path> passwd_home() {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : kPasswdBufferBytes);
  passwd pw{};
  passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) != 0 || result == nullptr ||
      pw.pw_dir == nullptr || pw.pw_dir[0] == '\0') {
    return std::nullopt;
  }
  return fs::path(pw.pw_dir);
}

std::optional<fs::path> current_exe() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

std::optional<fs::path> home_dir(const Environment& env) {
  if (auto home = env.var("HOME"); home && !home->empty()) return fs::path(*home);
  return env.account_home ? env.account_home() : std::nullopt;
}

std::optional<fs::path> local_data_dir(const Environment& env) {
  if (auto xdg = env.var("XDG_DATA_HOME")) {
    fs::path p(*xdg);
    if (p.is_absolute()) return p;
  }
  if (auto home = home_dir(env)) return *home / ".local" / "share";
  return std::nullopt;
}

fs::path temp_dir(const Environment& env) {
  if (auto tmp = env.var("TMPDIR"); tmp && !tmp->empty()) return fs::path(*tmp);
  return "/tmp";
}

}  // namespace

std::optional<std::string> Environment::text_var(const std::string& name) const {
  auto v = var(name);
  if (!v || !vl_protocol::utf8::is_valid(*v)) return std::nullopt;
  return v;
}

const Environment& Environment::process() {
  static const Environment env{
      [](const std::string& name) -> std::optional<std::string> {
        const char* v = std::getenv(name.c_str());
        if (v == nullptr) return std::nullopt;
        return std::string(v);
      },
      passwd_home,
      current_exe(),
  };
  return env;
}

fs::path data_dir(const Environment& env) {
  auto base = local_data_dir(env);
  fs::path dir = (base ? *base : temp_dir(env)) / kDataDirName;
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

std::string machine_id(const fs::path& data_dir, const std::function<vl_protocol::Uuid()>& random_uuid) {
  const fs::path file = data_dir / "machine-id";
  if (auto text = store_file::read(file); text && vl_protocol::utf8::is_valid(*text)) {
    auto trimmed = vl_protocol::utf8::trim(*text);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  std::string id;
  for (char c : random_uuid().to_string()) {
    if (c == '-') continue;
    id += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (id.size() == kMachineIdDigits) break;
  }
  (void)store_file::write_atomic(file, id, store_file::Secrecy::Public);
  return id;
}

std::string machine_id() {
  return machine_id(data_dir());
}

std::vector<fs::path> bundle_files(std::string_view name, const Environment& env) {
  std::vector<fs::path> out;
  if (!env.executable || !env.executable->has_parent_path()) return out;
  const fs::path dir = env.executable->parent_path();
  out.push_back(dir / name);
  if (dir.has_parent_path() && dir.parent_path() != dir) out.push_back(dir.parent_path() / name);
  return out;
}

std::optional<fs::path> session_lock(const Environment& env) {
  auto program_data = env.var("ProgramData");
  if (!program_data) return std::nullopt;
  std::string user = env.text_var("USERNAME").value_or("user");
  std::erase_if(user, [](char c) {
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    return !keep;
  });
  return fs::path(*program_data) / "Halven" / "Moor" / ("session-" + user + ".lock");
}

void set_session_lock(bool active, const Environment& env, vl_protocol::time::Timestamp now) {
  auto lock = session_lock(env);
  if (!lock) return;
  std::error_code ec;
  if (!active) {
    fs::remove(*lock, ec);
    return;
  }
  fs::create_directories(lock->parent_path(), ec);
  std::string text = vl_protocol::time::format_rfc3339(now);
  text.pop_back();  // the "Z"
  text += "+00:00";
  (void)store_file::write_atomic(*lock, text, store_file::Secrecy::Public);
}

void set_session_lock(bool active) {
  set_session_lock(active, Environment::process(),
                   vl_protocol::time::from_system_clock(std::chrono::system_clock::now()));
}

}  // namespace vl_agent::paths
