/*
 * Supplies the process-wide Environment from getenv, the user database and /proc, and filters
 * variables for valid UTF-8. Lookups that fail yield nothing rather than an error.
 */
#include "vl_agent/runtime/environment.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

#include "vl_protocol/utf8.hpp"

namespace vl_agent::runtime {

namespace fs = std::filesystem;

namespace {

// Size of the buffer for one user-database entry when the system gives no hint.
constexpr std::size_t kPasswdBufferBytes = 16384;

std::optional<fs::path> passwd_home() {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : kPasswdBufferBytes);
  passwd pw{};
  passwd* result = nullptr;
  // A user without an entry gives 0 with a null result, so both are tested; a buffer too small for
  // the entry also ends as nothing.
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

}  // namespace

std::optional<std::string> Environment::text_var(const std::string& name) const {
  auto v = var(name);
  if (!v || !vl_protocol::utf8::is_valid(*v)) return std::nullopt;
  return v;
}

const Environment& Environment::process() {
  // Built on the first call: the executable's path is read then and kept, while variables and the
  // home are looked up anew each time.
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

}  // namespace vl_agent::runtime
