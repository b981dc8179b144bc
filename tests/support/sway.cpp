/*
 * Brings up a headless sway and captures its output. start picks the user, fills the runtime
 * directory with the picture, a FIFO and the config, launches sway, then waits for the config's
 * exec line to write the display's name into the FIFO. That name becomes the socket path, which
 * grim later uses together with the same directory. The FIFO must exist and be open for reading
 * before sway starts.
 */
#include "support/sway.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "support/test_card.hpp"

namespace vl_test {
namespace {

using vl_protocol::err;

// The unprivileged user the compositor (and a client that must reach it) runs as.
constexpr const char* kUser = "vl-sway-test";
// Sway needs a moment to come up on a loaded machine; this only bounds a broken start.
constexpr int kStartTimeoutMs = 20000;

}  // namespace

vl_protocol::Result<std::unique_ptr<Sway>> Sway::start(const Options& options) {
  // Owned from the start, so every error return below also destroys the directory and process
  // members.
  std::unique_ptr<Sway> sway(new Sway());
  sway->width_ = options.width;
  sway->height_ = options.height;
  const bool root = ::geteuid() == 0;
  uid_t uid = ::geteuid();
  if (root) {
    // Creating the user is idempotent (9: it exists); useradd waits for another one that holds
    // the password file's lock.
    if (::getpwnam(kUser) == nullptr) {
      const auto made =
          run_program({"useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", kUser});
      if (made.status != 0 && made.status != 9) return err("useradd failed: " + made.output);
    }
    // Looked up again, as the user may have been made just above.
    const passwd* pw = ::getpwnam(kUser);
    if (pw == nullptr) return err(std::string("no user ") + kUser);
    uid = pw->pw_uid;
    sway->user_ = kUser;
  }
  sway->uid_ = uid;
  const std::string runtime = sway->runtime();
  // The group stays as it is (-1); mode 0700 leaves the directory to its owner alone, as
  // XDG_RUNTIME_DIR requires.
  if (::chown(runtime.c_str(), uid, static_cast<gid_t>(-1)) != 0 || ::chmod(runtime.c_str(), 0700) != 0)
    return err("cannot hand " + runtime + " to the compositor's user");
  if (auto written = write_jpeg(runtime + "/bg.jpg", options.background, options.width, options.height);
      !written)
    return err(written.error());
  const std::string ready = runtime + "/ready";
  // The shell that writes here runs as the compositor's user, so with mode 0600 that user must own
  // the FIFO.
  if (::mkfifo(ready.c_str(), 0600) != 0 || ::chown(ready.c_str(), uid, static_cast<gid_t>(-1)) != 0)
    return err("cannot make " + ready);
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // sway reads it.
  std::ofstream(runtime + "/config") << "output HEADLESS-1 resolution " << options.width << "x"
                                     << options.height << " bg " << runtime << "/bg.jpg stretch\n"
                                     << "exec sh -c 'echo $WAYLAND_DISPLAY > " << ready << "'\n";
  // Opened before sway starts so the compositor's write finds a reader.
  const int fd = ::open(ready.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // O_NONBLOCK lets the open return with no writer there; a blocking one would wait for a sway not
  // yet started.
  if (fd < 0) return err("cannot open " + ready);

  std::vector<std::string> argv;
  // The "--" ends runuser's own options; what follows is the command it runs.
  if (root) argv = {"runuser", "-u", kUser, "--"};
  // env -i drops the test's environment, so no display variable of the session leaks in; PATH must
  // then be given again.
  for (const char* a : {"env", "-i", "PATH=/usr/local/bin:/usr/bin:/bin"}) argv.emplace_back(a);
  argv.push_back("XDG_RUNTIME_DIR=" + runtime);
  for (const char* a :
       {"WLR_BACKENDS=headless", "WLR_RENDERER=pixman", "WLR_LIBINPUT_NO_DEVICES=1", "sway", "-c"})
    argv.emplace_back(a);
  argv.push_back(runtime + "/config");
  std::string error;
  sway->process_ = Background::start(argv, {}, &error);
  if (!sway->process_) {
    ::close(fd);
    return err(error);
  }

  // Sway runs the exec line once its outputs are configured.
  std::string name;
  pollfd p{fd, POLLIN, 0};
  // The name may come in pieces, so bytes are gathered up to the newline. The time limit applies
  // to each poll, not to the whole wait.
  while (name.find('\n') == std::string::npos && ::poll(&p, 1, kStartTimeoutMs) > 0) {
    char buf[64];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) name.append(buf, static_cast<std::size_t>(n));
    // The writer has closed its end without finishing the line.
    if (n == 0 && (p.revents & POLLHUP) != 0) break;
  }
  ::close(fd);
  // A timeout, a failed poll and an early close all end here, with no newline read.
  if (name.find('\n') == std::string::npos) return err("sway did not come up");
  // With "wayland-1\n" the socket is "wayland-1" inside the runtime directory.
  sway->socket_ = runtime + "/" + name.substr(0, name.find('\n'));
  return sway;
}

vl_protocol::Result<std::vector<std::uint8_t>> Sway::grim() const {
  const std::string out = runtime() + "/grim.ppm";
  const auto r =
      run_program({"grim", "-t", "ppm", out}, {"WAYLAND_DISPLAY=" + socket_, "XDG_RUNTIME_DIR=" + runtime()});
  if (r.status != 0) return err("grim failed: " + r.output);
  std::ifstream in(out, std::ios::binary);
  std::string magic;
  unsigned w = 0;
  unsigned h = 0;
  unsigned max = 0;
  in >> magic >> w >> h >> max;
  // Exactly one whitespace byte stands between the header and the pixels; skipping more could
  // swallow pixel bytes.
  in.get();
  if (magic != "P6" || w != width_ || h != height_ || max != 255)
    return err("grim's image is not the output's");
  std::vector<std::uint8_t> rgb(std::istreambuf_iterator<char>(in), {});
  // Three bytes for each pixel, so 640 by 480 needs 921600; more bytes are refused as well as
  // fewer. The width is widened first so the product is not computed in 32 bits.
  if (rgb.size() != std::size_t{w} * h * 3) return err("grim's image is short");
  return rgb;
}

}  // namespace vl_test
