// Whole-file reading and replacing for the agent's small stores in the data directory.
// Every store writes through `write_atomic`, so a failed save never leaves a half-written file.
// Any thread; callers that share a file rely on rename being atomic.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "vl_protocol/json.hpp"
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

// The one member of `object` under `key`: null when absent, an error when the key is given
// twice (a store file with a repeated key is invalid).
vl_protocol::Result<const vl_protocol::json::Value*> unique_member(const vl_protocol::json::Value& object,
                                                                   std::string_view key);

}  // namespace vl_agent::store_file
