#include "vl_agent/runtime/mounts.hpp"

#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

namespace vl_agent::runtime {

namespace fs = std::filesystem;

namespace {

// A mountinfo field with its octal escapes (\040 for a space, \011, \012, \134) undone.
std::string unescape(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    const auto octal = [&](std::size_t at) { return field[at] >= '0' && field[at] <= '7'; };
    if (field[i] == '\\' && i + 3 < field.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out.push_back(static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) |
                                      (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

// The fifth field of a mountinfo line: the mount point.
std::optional<std::string> mount_point(std::string_view line) {
  for (int skip = 0; skip < 4; ++skip) {
    const auto space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    line.remove_prefix(space + 1);
  }
  return unescape(line.substr(0, line.find(' ')));
}

// Whether `mount` is `path` or a directory above it, by whole names.
bool under(const fs::path& path, const fs::path& mount) {
  auto p = path.begin();
  for (auto m = mount.begin(); m != mount.end(); ++m, ++p) {
    if (m->empty()) continue;  // the trailing "" of "/a/"
    if (p == path.end() || *p != *m) return false;
  }
  return true;
}

struct Registry {
  std::mutex mutex;
  std::map<fs::path, std::size_t> marks;
};

Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

}  // namespace

fs::path mount_of(const fs::path& path, std::string_view mountinfo) {
  std::error_code ec;
  fs::path absolute = path.is_absolute() ? path : fs::absolute(path, ec);
  if (ec) absolute = fs::path("/") / path;
  absolute = absolute.lexically_normal();
  fs::path best("/");
  std::size_t best_depth = 0;
  while (!mountinfo.empty()) {
    const auto end = mountinfo.find('\n');
    const auto line = mountinfo.substr(0, end);
    mountinfo.remove_prefix(end == std::string_view::npos ? mountinfo.size() : end + 1);
    const auto point = mount_point(line);
    if (!point || point->empty() || point->front() != '/') continue;
    const fs::path mount = fs::path(*point).lexically_normal();
    const auto depth = static_cast<std::size_t>(std::distance(mount.begin(), mount.end()));
    if (depth > best_depth && under(absolute, mount)) {
      best = mount;
      best_depth = depth;
    }
  }
  return best;
}

fs::path mount_of(const fs::path& path) {
  std::ifstream in("/proc/self/mountinfo");
  std::ostringstream text;
  text << in.rdbuf();
  return mount_of(path, text.str());
}

HungMounts::Mark HungMounts::mark(const fs::path& mount) {
  auto& r = registry();
  {
    std::lock_guard lock(r.mutex);
    ++r.marks[mount];
  }
  return Mark(nullptr, [mount](const void*) {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    if (auto it = reg.marks.find(mount); it != reg.marks.end() && --it->second == 0) reg.marks.erase(it);
  });
}

bool HungMounts::hung(const fs::path& mount) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.marks.count(mount) > 0;
}

bool HungMounts::any() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return !r.marks.empty();
}

}  // namespace vl_agent::runtime
