/*
 * Tells which file system a descriptor or path lies on from the kernel's text under /proc.
 * Mountinfo lines become the entries of a MountTable; a descriptor's mount id picks its entry, and
 * its path gives the share where a mount carries several. walk() builds on this: it holds the
 * folder reached so far, asks below() where the next name will land, reports that through
 * watched::touching and only then opens the name. A MountTable has no lock, and of() and below()
 * may replace its entries, so threads must not share one unguarded.
 */
#include "vl_agent/runtime/mounts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <deque>
#include <utility>

#include "vl_agent/runtime/work_watch.hpp"

namespace vl_agent::runtime {

namespace fs = std::filesystem;

namespace {

// A mountinfo field with its octal escapes (\040 for a space, \011, \012, \134) undone.
std::string unescape(std::string_view field) {
  // Only a backslash followed by three octal digits is decoded: \040 gives 0<<6 | 4<<3 | 0 = 32, a
  // space. A shorter tail is copied as it stands.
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

template <class T>
bool number(std::string_view text, T& out) {
  // The whole text must be the number: "12x", an empty text and a value too large for T all fail.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// The next space-separated field of `line`, taken off it.
std::string_view field(std::string_view& line) {
  const auto space = line.find(' ');
  const auto out = line.substr(0, space);
  // After the last field the line is left empty, and further calls return empty fields, which
  // number() then refuses.
  line.remove_prefix(space == std::string_view::npos ? line.size() : space + 1);
  return out;
}

std::optional<MountEntry> parse_line(std::string_view line) {
  MountEntry e;
  unsigned major = 0;
  unsigned minor = 0;
  // Each call takes the next column off the line, so the order of these calls is the order of the
  // columns.
  if (!number(field(line), e.id) || !number(field(line), e.parent)) return std::nullopt;
  const auto dev = field(line);
  const auto colon = dev.find(':');
  if (colon == std::string_view::npos || !number(dev.substr(0, colon), major) ||
      !number(dev.substr(colon + 1), minor))
    return std::nullopt;
  e.dev = makedev(major, minor);
  field(line);  // the root of the mount within its file system
  const auto point = unescape(field(line));
  if (point.empty() || point.front() != '/') return std::nullopt;
  // Put in normal form because points are later compared with the normalised paths of open
  // descriptors.
  e.point = fs::path(point).lexically_normal();
  // Optional fields end with a lone "-"; the file system type follows.
  for (auto f = field(line); f != "-"; f = field(line))
    if (line.empty()) return std::nullopt;
  e.fstype = unescape(field(line));
  return e;
}

// A whole small file of /proc, read without the streams' buffering.
std::optional<std::string> read_proc_text(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// The first name of `path` below `point`, when `path` lies below it.
std::string first_below(const fs::path& path, const fs::path& point) {
  // Compares whole names, so /mnt/ab is not below /mnt/a. For /run/gvfs/srv/x under /run/gvfs the
  // result is srv; for the mount point itself, or a path elsewhere, it is empty.
  auto p = path.begin();
  for (auto m = point.begin(); m != point.end(); ++m, ++p) {
    if (m->empty()) continue;
    if (p == path.end() || *p != *m) return {};
  }
  return p == path.end() ? std::string() : p->string();
}

// Owns one descriptor; a move leaves -1 behind, so the descriptor is closed once, by its last
// holder.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd >= 0) ::close(fd);
      fd = std::exchange(other.fd, -1);
    }
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string FileSystemId::text() const {
  std::string out = std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
  if (!share.empty()) out += "/" + share;
  return out;
}

bool carries_shares(std::string_view fstype) {
  return fstype == "fuse.gvfsd-fuse";
}

std::vector<MountEntry> parse_mountinfo(std::string_view mountinfo) {
  std::vector<MountEntry> out;
  while (!mountinfo.empty()) {
    const auto end = mountinfo.find('\n');
    // A line that does not parse is skipped and the others still count, so an unreadable table is
    // simply an empty one.
    if (auto e = parse_line(mountinfo.substr(0, end))) out.push_back(std::move(*e));
    mountinfo.remove_prefix(end == std::string_view::npos ? mountinfo.size() : end + 1);
  }
  return out;
}

MountTable::MountTable() : entries_(parse_mountinfo(read_proc_text("/proc/self/mountinfo").value_or(""))) {}

// The pointer returned lies in entries_, which a later lookup may replace: use it before calling
// find again.
const MountEntry* MountTable::find(int id) {
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& e : entries_)
      if (e.id == id) return &e;
    // Mounted since the table was read.
    if (std::exchange(fresh_, false)) return nullptr;
    entries_ = parse_mountinfo(read_proc_text("/proc/self/mountinfo").value_or(""));
  }
  return nullptr;
}

const MountEntry* MountTable::mounted_at(const fs::path& point) const {
  // With mount 30 at a point and mount 41 stacked on it (parent 30), top moves from 30 to 41. This
  // relies on the table listing a mount before the one stacked over it.
  const MountEntry* top = nullptr;
  for (const auto& e : entries_) {
    if (e.point != point) continue;
    // A mount stacked over another at the same place has it as its parent.
    if (!top || e.parent == top->id) top = &e;
  }
  return top;
}

std::optional<FileSystemId> MountTable::of(int fd) {
  const auto id = mount_id_of(fd);
  if (!id) return std::nullopt;
  const MountEntry* e = find(*id);
  if (!e) return std::nullopt;
  FileSystemId out{e->dev, {}};
  if (carries_shares(e->fstype)) {
    // At the root of such a mount no name follows the point, so the share stays empty.
    if (auto path = path_of(fd)) out.share = first_below(path->lexically_normal(), e->point);
  }
  return out;
}

MountsBelow MountTable::below(int dir) {
  MountsBelow out;
  const auto dir_path = path_of(dir);
  if (!dir_path || !dir_path->is_absolute()) return out;
  const fs::path here = dir_path->lexically_normal();
  for (const auto& e : entries_) {
    // The parent path of / is / itself, so without the second test the root would count as an
    // entry of itself.
    if (e.point.parent_path() != here || e.point == here) continue;
    if (const MountEntry* top = mounted_at(e.point); top == &e)
      out.points.emplace_back(e.point.filename().string(), FileSystemId{e.dev, {}});
  }
  // Comes after the loop because find may replace entries_, which the loop walks.
  if (const auto id = mount_id_of(dir)) {
    const MountEntry* e = find(*id);
    if (e && carries_shares(e->fstype) && here == e->point) out.shares_of = e->dev;
  }
  return out;
}

std::optional<FileSystemId> MountsBelow::of(std::string_view name) const {
  // These are not entries below the folder; without this test, ".." at a share root would be taken
  // for a share of that name.
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  for (const auto& [point, fs] : points)
    if (point == name) return fs;
  if (shares_of) return FileSystemId{*shares_of, std::string(name)};
  return std::nullopt;
}

std::optional<int> mount_id_of(int fd) {
  const auto text = read_proc_text(("/proc/self/fdinfo/" + std::to_string(fd)).c_str());
  if (!text) return std::nullopt;
  constexpr std::string_view key = "mnt_id:";
  const auto at = text->find(key);
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*text).substr(at + key.size());
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  int id = 0;
  // Cut at the line's end, since number() refuses anything after the digits.
  if (!number(rest.substr(0, rest.find('\n')), id)) return std::nullopt;
  return id;
}

std::optional<fs::path> path_of(int fd) {
  std::string target(PATH_MAX, '\0');
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  // readlink does not report a cut-off target, so a completely filled buffer is taken as one.
  if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
  target.resize(static_cast<std::size_t>(n));
  return fs::path(target);
}

FileSystemId file_system_of(int fd) {
  MountTable table;
  return table.of(fd).value_or(FileSystemId{});
}

Walked walk(const fs::path& path) {
  MountTable table;
  Walked out;
  // The system walks no longer text either; one name at a time, this bounds the steps.
  if (path.native().size() >= PATH_MAX) return {out.fs, ENAMETOOLONG};
  std::deque<std::string> names;
  // A link's names go in front of those left: with c still to walk, a link to x/y makes the list
  // x, y, c. relative_path drops the leading slash, which start() deals with.
  const auto take = [&names](const fs::path& text, bool front) {
    std::vector<std::string> parts;
    for (const auto& part : text.relative_path()) parts.push_back(part.string());
    names.insert(front ? names.begin() : names.end(), parts.begin(), parts.end());
  };
  const auto start = [](const fs::path& text) {
    return Fd(::open(text.is_absolute() ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  };
  // Tells the watch the file system of `fd`; false at one marked hung.
  const auto reached = [&](int fd) {
    // When the table cannot tell, out.fs keeps the last file system known, and that one is
    // reported.
    if (auto id = table.of(fd)) out.fs = std::move(*id);
    return watched::touching(out.fs);
  };
  Fd dir = start(path);
  if (dir.fd < 0) return {out.fs, errno};
  if (!reached(dir.fd)) return {out.fs, ETIMEDOUT};
  take(path, false);
  int links = 0;
  while (!names.empty()) {
    const std::string name = std::move(names.front());
    names.pop_front();
    if (name.empty() || name == ".") continue;
    // A name that is a mount point, or a share, is looked up there; any other in the folder's.
    if (auto there = table.below(dir.fd).of(name)) {
      // Returned before openat, so a mount marked hung is named in the result but not touched.
      if (!watched::touching(*there)) return {std::move(*there), ETIMEDOUT};
    } else if (!watched::touching(out.fs)) {
      return {out.fs, ETIMEDOUT};
    }
    // With O_PATH, O_NOFOLLOW yields a descriptor of the link itself instead of an error, so links
    // are followed here, name by name, and not by the kernel.
    Fd next(::openat(dir.fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    watched::tick();
    if (next.fd < 0) return {out.fs, errno};
    if (!reached(next.fd)) return {out.fs, ETIMEDOUT};
    // A link is read on its own file system; its text is walked from the folder that holds it.
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlinkat(next.fd, "", target.data(), target.size());
    watched::tick();
    // Not a link: it becomes the folder for the next name. If it is a plain file with names left,
    // the next openat fails and its error is returned.
    if (n < 0) {
      dir = std::move(next);
      continue;
    }
    // The 41st link ends the walk, which also stops links that point at each other; an empty or
    // overlong target ends it likewise.
    if (++links > kMaxWalkLinks || n == 0 || static_cast<std::size_t>(n) >= target.size())
      return {out.fs, ELOOP};
    target.resize(static_cast<std::size_t>(n));
    const fs::path linked(target);
    // An absolute target starts again from /. A relative one goes on from dir, still the folder
    // holding the link, and reached() sets out.fs back to that folder's after the link's own.
    if (linked.is_absolute()) {
      dir = start(linked);
      if (dir.fd < 0) return {out.fs, errno};
      if (!reached(dir.fd)) return {out.fs, ETIMEDOUT};
    } else if (!reached(dir.fd)) {
      return {out.fs, ETIMEDOUT};
    }
    take(linked, true);
  }
  return out;
}

}  // namespace vl_agent::runtime
