// Whole-file reading and replacing for the agent's small stores in the data directory.
// Every store writes through `write_atomic`, so a failed save never leaves a half-written file.
// Any thread; callers that share a file rely on rename being atomic.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "vl_protocol/fields.hpp"
#include "vl_protocol/result.hpp"

namespace vl_agent::store_file {

// Far above anything a store holds (the largest is a branding with its logo), low enough
// that a stray huge file cannot exhaust memory.
inline constexpr std::size_t kMaxFileBytes = 32 * 1024 * 1024;

enum class Secrecy {
  Public,  // mode 0666 before the process umask
  Secret,  // mode 0600 from creation on, whatever the umask
};

// Reads a regular file whole. Refuses anything that is not a regular file (a FIFO would
// block) and files larger than kMaxFileBytes. The error is the operating system's text.
vl_protocol::Result<std::string> read(const std::filesystem::path& path);

// Replaces `path` with `bytes`: writes a temporary file in the same directory, flushes it
// and renames it over the target. On failure the old file is left as it was and the error
// is the operating system's text. Does not create the directory.
vl_protocol::Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes,
                                       Secrecy secrecy);

// The text of the current `errno`, as the operating system words it.
std::string os_error_text(int error_number);

enum class Layout {
  Compact,
  Pretty,  // two-space indented, for files people may read and edit
};

// The record of type T that `path` holds in the object form (unknown keys skipped, a
// repeated known key invalid); the error is the reading or the parsing error.
template <class T>
vl_protocol::Result<T> load_record(const std::filesystem::path& path) {
  auto text = read(path);
  if (!text) return vl_protocol::err(std::move(text).error());
  return vl_protocol::fields::object_from_json<T>(*text);
}

// Replaces `path` with the record's object form through write_atomic.
template <class T>
vl_protocol::Result<void> save_record(const std::filesystem::path& path, const T& record, Secrecy secrecy,
                                      Layout layout) {
  const std::string text = layout == Layout::Pretty ? vl_protocol::fields::to_pretty_json(record)
                                                    : vl_protocol::fields::to_json(record);
  return write_atomic(path, text, secrecy);
}

}  // namespace vl_agent::store_file
