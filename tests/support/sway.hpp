// A headless sway for tests: run as an unprivileged user when the test runs as root (sway
// refuses root), with a private runtime directory, its only output showing a given picture
// as its background; stopped with its process group when the object goes. Also captures
// that output with grim. One test thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"
#include "vl_protocol/result.hpp"

namespace vl_test {

class Sway {
 public:
  struct Options {
    std::uint32_t width = 640;
    std::uint32_t height = 480;
    // RGB of width by height pixels, stretched over the output.
    std::vector<std::uint8_t> background;
  };

  // Waits until sway has configured its output. The error says what failed.
  static vl_protocol::Result<std::unique_ptr<Sway>> start(const Options& options);
  ~Sway() = default;
  Sway(const Sway&) = delete;
  Sway& operator=(const Sway&) = delete;

  // The absolute path of the compositor's socket, for WAYLAND_DISPLAY.
  const std::string& socket() const { return socket_; }
  // XDG_RUNTIME_DIR of the compositor and of its clients.
  std::string runtime() const { return dir_.path().string(); }
  // The user sway runs as ("" when the test is not root and it runs as the test's user).
  const std::string& user() const { return user_; }
  uid_t uid() const { return uid_; }

  // grim's capture of the whole output as RGB; an error when grim fails or its image is not
  // of the output's size.
  vl_protocol::Result<std::vector<std::uint8_t>> grim() const;

 private:
  Sway() = default;
  TempDir dir_;
  std::unique_ptr<Background> process_;
  std::string socket_;
  std::string user_;
  uid_t uid_ = 0;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
};

}  // namespace vl_test
