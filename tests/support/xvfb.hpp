// A private X server for tests: Xvfb on a display number it picks itself (-displayfd), in its
// own process group, listening only on its local socket; stopped with its group when the
// object goes. Also runs X clients (xrandr, xdotool, xclip, ...) against it. One test thread.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace vl_test {

class Xvfb {
 public:
  struct Options {
    unsigned width = 1920;
    unsigned height = 1080;
    unsigned depth = 24;
  };

  // Starts the server and waits until it accepts clients. None (with `error` set) when
  // Xvfb is missing or fails to start.
  static std::unique_ptr<Xvfb> start(const Options& options, std::string* error = nullptr);
  static std::unique_ptr<Xvfb> start() { return start(Options{}); }
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":N", for xcb_connect, XOpenDisplay or DISPLAY.
  const std::string& display() const { return display_; }
  // The server's process (and process group) id.
  pid_t pid() const { return pid_; }

  struct Run {
    int status = -1;     // exit code, or -1 when the program could not run or was killed
    std::string output;  // standard output and standard error together
  };
  // Runs `argv` (looked up in PATH) with DISPLAY set to this server, in its own process
  // group, and waits for it.
  Run run(const std::vector<std::string>& argv) const;

 private:
  Xvfb(pid_t pid, std::string display) : pid_(pid), display_(std::move(display)) {}
  pid_t pid_;
  std::string display_;
};

// Runs `argv` with the given extra environment entries ("NAME=value", overriding), in its own
// process group; captures standard output and standard error together.
Xvfb::Run run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});

}  // namespace vl_test

namespace vl_test {

// A long-running program in its own process group (a compositor, a clipboard owner), killed
// with its group when the object goes. Its output goes to /dev/null.
class Background {
 public:
  static std::unique_ptr<Background> start(const std::vector<std::string>& argv,
                                           const std::vector<std::string>& env = {},
                                           std::string* error = nullptr);
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  pid_t pid() const { return pid_; }

 private:
  explicit Background(pid_t pid) : pid_(pid) {}
  pid_t pid_;
};

}  // namespace vl_test
