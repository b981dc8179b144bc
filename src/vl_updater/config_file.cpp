#include "vl_updater/config_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "vl_updater/files.hpp"

namespace vl_updater {

namespace fs = std::filesystem;
namespace json = vl_protocol::json;
using vl_protocol::err;
using vl_protocol::Result;

namespace {

// Far above any configuration, low enough that a stray huge file cannot exhaust memory.
constexpr std::size_t kMaxConfigBytes = 32 * 1024 * 1024;

std::string os_error_text(int error_number) {
  return std::system_category().message(error_number);
}

Result<std::string> read_regular_file(const fs::path& path) {
  // Non-blocking open so that a FIFO in place of the file cannot stall the caller.
  files::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return err(os_error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return err(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return err(os_error_text(EINVAL));
  if (static_cast<std::uint64_t>(st.st_size) > kMaxConfigBytes) return err(os_error_text(EFBIG));
  std::string text;
  char buffer[16 * 1024];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(os_error_text(errno));
    if (n == 0) return text;
    if (text.size() + static_cast<std::size_t>(n) > kMaxConfigBytes) return err(os_error_text(EFBIG));
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

Result<ConfigFile> parse_config_file(std::string_view text) {
  return vl_protocol::fields::object_from_json<ConfigFile>(text);
}

Result<ConfigFile> read_config_file(const fs::path& path) {
  auto text = read_regular_file(path);
  if (!text) return err(std::move(text).error());
  return parse_config_file(*text);
}

std::optional<ConfigFile> first_config_file(std::span<const fs::path> candidates) {
  for (const auto& candidate : candidates) {
    if (auto file = read_config_file(candidate)) return std::move(file).value();
  }
  return std::nullopt;
}

Result<std::string> config_file_text(const ConfigFile& file) {
  // The table writes its own order; the file has the keys sorted.
  auto tree = json::parse(vl_protocol::fields::to_json(file));
  if (!tree) return err(tree.error().display());
  return json::to_pretty_string(json::sorted(std::move(tree).value()));
}

}  // namespace vl_updater
