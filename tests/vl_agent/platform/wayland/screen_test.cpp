// The Wayland source against a headless sway (run as an unprivileged user: sway refuses root),
// checked pixel for pixel against grim.
#include "vl_agent/platform/wayland/screen.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"
#include "vl_agent/session/capture_grab.hpp"

namespace vl_agent::platform::wayland {
namespace {

constexpr const char* kUser = "vl-sway-test";
constexpr std::uint32_t kWidth = 640;
constexpr std::uint32_t kHeight = 480;

// A gradient with structure, so that a shifted or swapped channel cannot match by accident.
void write_background(const std::string& path) {
  std::vector<std::uint8_t> rgb(std::size_t{kWidth} * kHeight * 3);
  for (std::uint32_t y = 0; y < kHeight; ++y)
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      std::uint8_t* p = &rgb[(std::size_t{y} * kWidth + x) * 3];
      p[0] = static_cast<std::uint8_t>(x * 255 / kWidth);
      p[1] = static_cast<std::uint8_t>(y * 255 / kHeight);
      p[2] = static_cast<std::uint8_t>((x / 16 + y / 16) % 2 ? 220 : 30);
    }
  tjhandle h = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  ASSERT_EQ(tjCompress2(h, rgb.data(), kWidth, 0, kHeight, TJPF_RGB, &jpeg, &size, TJSAMP_444, 95, 0), 0);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(jpeg), static_cast<std::streamsize>(size));
  tjFree(jpeg);
  tjDestroy(h);
}

// Headless sway in its own process group with a private runtime directory.
class Sway {
 public:
  void start() {
    const bool root = ::geteuid() == 0;
    uid_t uid = ::geteuid();
    if (root) {
      // The unprivileged user the compositor runs as; creating it is idempotent.
      const auto made = vl_test::run_program(
          {"useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", kUser});
      ASSERT_TRUE(made.status == 0 || made.status == 9) << made.output;
      const passwd* pw = ::getpwnam(kUser);
      ASSERT_NE(pw, nullptr);
      uid = pw->pw_uid;
    }
    const std::string runtime = dir_.path().string();
    ASSERT_EQ(::chown(runtime.c_str(), uid, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(::chmod(runtime.c_str(), 0700), 0);
    write_background(runtime + "/bg.jpg");
    const std::string ready = runtime + "/ready";
    ASSERT_EQ(::mkfifo(ready.c_str(), 0600), 0);
    ASSERT_EQ(::chown(ready.c_str(), uid, static_cast<gid_t>(-1)), 0);
    std::ofstream(runtime + "/config") << "output HEADLESS-1 resolution " << kWidth << "x" << kHeight
                                       << " bg " << runtime << "/bg.jpg stretch\n"
                                       << "exec sh -c 'echo $WAYLAND_DISPLAY > " << ready << "'\n";
    // Opened before sway starts so the compositor's write finds a reader.
    const int fd = ::open(ready.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);

    std::vector<std::string> argv;
    if (root) argv = {"runuser", "-u", kUser, "--"};
    for (const char* a : {"env", "-i", "PATH=/usr/local/bin:/usr/bin:/bin"}) argv.emplace_back(a);
    argv.push_back("XDG_RUNTIME_DIR=" + runtime);
    for (const char* a :
         {"WLR_BACKENDS=headless", "WLR_RENDERER=pixman", "WLR_LIBINPUT_NO_DEVICES=1", "sway", "-c"})
      argv.emplace_back(a);
    argv.push_back(runtime + "/config");
    std::string error;
    process_ = vl_test::Background::start(argv, {}, &error);
    ASSERT_NE(process_, nullptr) << error;

    // Sway runs the exec line once its outputs are configured.
    std::string name;
    pollfd p{fd, POLLIN, 0};
    while (name.find('\n') == std::string::npos && ::poll(&p, 1, 20000) > 0) {
      char buf[64];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) name.append(buf, static_cast<std::size_t>(n));
      if (n == 0 && (p.revents & POLLHUP) != 0) break;
    }
    ::close(fd);
    ASSERT_NE(name.find('\n'), std::string::npos) << "sway did not come up";
    socket_ = runtime + "/" + name.substr(0, name.find('\n'));
  }

  const std::string& socket() const { return socket_; }
  std::string runtime() const { return dir_.path().string(); }

 private:
  vl_test::TempDir dir_;
  std::unique_ptr<vl_test::Background> process_;
  std::string socket_;
};

// The RGB bytes of grim's capture of the whole output.
std::vector<std::uint8_t> grim(const Sway& sway) {
  const std::string out = sway.runtime() + "/grim.ppm";
  const auto r = vl_test::run_program(
      {"grim", "-t", "ppm", out}, {"WAYLAND_DISPLAY=" + sway.socket(), "XDG_RUNTIME_DIR=" + sway.runtime()});
  EXPECT_EQ(r.status, 0) << r.output;
  std::ifstream in(out, std::ios::binary);
  std::string magic;
  unsigned w = 0, h = 0, max = 0;
  in >> magic >> w >> h >> max;
  in.get();
  EXPECT_EQ(magic, "P6");
  EXPECT_EQ(std::pair(w, h), std::pair(kWidth, kHeight));
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::uint8_t> rgb_of(const Frame& f) {
  std::vector<std::uint8_t> out;
  out.reserve(std::size_t{f.width} * f.height * 3);
  const auto o = channel_offsets(f.format);
  for (std::uint32_t y = 0; y < f.height; ++y)
    for (std::uint32_t x = 0; x < f.width; ++x) {
      const std::uint8_t* p = f.pixels.data() + std::size_t{y} * f.stride + std::size_t{x} * 4;
      out.insert(out.end(), {p[o.r], p[o.g], p[o.b]});
    }
  return out;
}

TEST(WaylandScreenTest, HeadlessSwayOutputMatchesGrimPixelForPixel) {
  Sway sway;
  ASSERT_NO_FATAL_FAILURE(sway.start());
  auto source = open_screen(sway.socket());
  ASSERT_TRUE(source) << source.error().display();
  auto monitors = (*source)->monitors();
  ASSERT_TRUE(monitors) << monitors.error().display();
  ASSERT_EQ(monitors->size(), 1u);
  EXPECT_EQ((*monitors)[0].name, "HEADLESS-1");
  EXPECT_EQ(std::tuple((*monitors)[0].x, (*monitors)[0].y, (*monitors)[0].width, (*monitors)[0].height),
            std::tuple(0, 0, kWidth, kHeight));

  // The background is drawn a little after sway reports ready: compare once the picture is
  // stable across a capture of ours, grim's, and ours again.
  bool matched = false;
  PixelBuffer reuse;
  for (int attempt = 0; attempt < 200 && !matched; ++attempt) {
    auto before = (*source)->capture_monitor(0, std::move(reuse));
    ASSERT_TRUE(before) << before.error().display();
    EXPECT_EQ(std::pair(before->width, before->height), std::pair(kWidth, kHeight));
    const auto ours = rgb_of(*before);
    const auto theirs = grim(sway);
    auto after = (*source)->capture_monitor(0, std::move(before->pixels));
    ASSERT_TRUE(after) << after.error().display();
    // The wl_shm buffer is reused frame after frame.
    matched = ours == theirs && rgb_of(*after) == ours && ours[0] != ours[(kWidth - 1) * 3];
    reuse = std::move(after->pixels);
  }
  EXPECT_TRUE(matched);

  // Through the grab the capture loop uses: one monitor, at its desktop position.
  auto g = capture::grab(**source, -1, PixelBuffer{});
  ASSERT_TRUE(g) << g.error().display();
  EXPECT_EQ(std::tuple(g->width, g->height, g->monitor_index, g->monitor_count),
            std::tuple(kWidth, kHeight, 0, 1u));
}

TEST(WaylandScreenTest, NoCompositorIsAPermanentError) {
  vl_test::TempDir dir;
  auto source = open_screen((dir.path() / "wayland-none").string());
  ASSERT_FALSE(source);
  EXPECT_TRUE(source.error().permanent_error());
}

}  // namespace
}  // namespace vl_agent::platform::wayland
