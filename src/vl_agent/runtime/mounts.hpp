// Which mount a path lies under, found without touching the path (a dead network mount
// would hold whoever looks), and the mounts where given-up file work still hangs, so that
// further work there is answered at once instead of holding one more thread. Any thread;
// mount_of reads /proc/self/mountinfo.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vl_agent::runtime {

// The mount point in `mountinfo` (the text of /proc/self/mountinfo) that is the longest
// prefix, by whole names, of `path` made absolute and lexically normal; "/" when none is.
// Links are not followed: that would touch the path.
std::filesystem::path mount_of(const std::filesystem::path& path, std::string_view mountinfo);
// The same in this process's mount table.
std::filesystem::path mount_of(const std::filesystem::path& path);

// The mounts under which given-up work has not returned, process-wide.
class HungMounts {
 public:
  // A mount marked hung for as long as the mark is held (by the thread that hangs there).
  using Mark = std::shared_ptr<const void>;
  static Mark mark(const std::filesystem::path& mount);
  static bool hung(const std::filesystem::path& mount);
  // Whether any mount is marked: without one, no request needs its mount looked up.
  static bool any();
};

}  // namespace vl_agent::runtime
