// The real vl-agent executable in a child process, for the end-to-end tests and the demo: its
// standard input and output are pipes, it runs in its own process group with a private data
// directory, and it is killed with its group when the object goes. One thread per process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "vl_protocol/json.hpp"

namespace vl_test {

using namespace std::chrono_literals;

class AgentProcess {
 public:
  // Starts `binary` with `args` and exactly the environment `env` (plus PATH and the
  // sanitizers' options, which `env` may override). With `user` (when running as root) it runs as
  // that user, from a copy of `binary` in a directory of its own: the build tree may lie where
  // only root may enter (a home or temporary directory of mode 0700).
  AgentProcess(const std::filesystem::path& binary, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env, const std::string& user = {});
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // The process (and process group) id, or -1.
  pid_t pid() const { return pid_; }

  // Writes `text` and a line feed to the agent's standard input.
  bool send_line(const std::string& text);
  // Closes the agent's standard input: the end of the channel.
  void close_input();
  // Closes the reading end of the agent's standard output: its next write there fails.
  void close_output();

  // The next whole output line, without its line feed; none on time-out or end of output.
  std::optional<std::string> next_line(std::chrono::milliseconds timeout = 10s);
  // The next line parsed; a line that is not one JSON object fails the calling test.
  std::optional<vl_protocol::json::Value> next_event(std::chrono::milliseconds timeout = 10s);
  // Reads events until one of type `type`; the skipped ones are appended to `skipped`.
  std::optional<vl_protocol::json::Value> next_of_type(
      const std::string& type, std::vector<vl_protocol::json::Value>* skipped = nullptr,
      std::chrono::milliseconds timeout = 10s);

  // The exit status once the process has ended within `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  // Everything the agent wrote on its standard error so far.
  std::string error_output();

  // The output lines not read yet, without waiting: for a failure message.
  std::string unread_output();

 private:
  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string buffer_;
  std::string errors_;
  std::optional<int> status_;
  // The copy of the binary that `user` runs; removed after the process is gone.
  std::unique_ptr<TempDir> copy_dir_;
};

// The text of a JSON member, or "" when it is missing or no string.
std::string text_of(const vl_protocol::json::Value& v, std::string_view key);
bool bool_of(const vl_protocol::json::Value& v, std::string_view key);

}  // namespace vl_test
