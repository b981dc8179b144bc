#include "vl_agent/session/file_guard.hpp"

#include <algorithm>
#include <system_error>

#include "vl_updater/install.hpp"

namespace vl_agent::files {

namespace fs = std::filesystem;

namespace {

// A password record, the policy or the audit trail replaced or read through a session would
// hand the technician the user's consent; the answer says no more than that.
constexpr std::string_view kOwnFiles = "the support agent's own files cannot be reached from a session";
constexpr std::string_view kNulInPath = "a path cannot contain a NUL character";

bool within(const fs::path& path, const fs::path& dir) {
  auto [d, p] = std::mismatch(dir.begin(), dir.end(), path.begin(), path.end());
  // A trailing empty element ("dir/") matches anything below too.
  return d == dir.end() || (std::next(d) == dir.end() && d->empty());
}

}  // namespace

OwnPlaces OwnPlaces::of_agent(const fs::path& data_dir, const std::optional<fs::path>& executable) {
  OwnPlaces own;
  own.dirs.push_back(data_dir);
  if (executable && executable->has_parent_path()) {
    const fs::path dir = executable->parent_path();
    own.files.push_back(*executable);
    own.dirs.push_back(dir / vl_updater::kStageDirName);
    for (const char* name : {"config.json", "branding.json"}) {
      own.files.push_back(dir / name);
      if (dir.has_parent_path() && dir.parent_path() != dir) own.files.push_back(dir.parent_path() / name);
    }
  }
  return own;
}

fs::path located(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) abs = path;
  fs::path canon = fs::weakly_canonical(abs, ec);
  return ec ? abs.lexically_normal() : canon;
}

std::optional<std::string> refusal(std::string_view text, const std::vector<fs::path>& paths,
                                   const OwnPlaces& own) {
  // The system would stop reading at the NUL and act on a shorter path than the one asked.
  if (text.find('\0') != std::string_view::npos) return std::string(kNulInPath);
  for (const auto& path : paths) {
    const fs::path where = located(path);
    const bool own_dir = std::any_of(own.dirs.begin(), own.dirs.end(),
                                     [&](const fs::path& dir) { return within(where, located(dir)); });
    const bool own_file = std::any_of(own.files.begin(), own.files.end(),
                                      [&](const fs::path& file) { return where == located(file); });
    if (own_dir || own_file) return path.string() + ": " + std::string(kOwnFiles);
  }
  return std::nullopt;
}

}  // namespace vl_agent::files
