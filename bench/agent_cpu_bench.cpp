// The agent's screen path against the physical limit, end to end: the real vl-agent, paired
// with the test technician over the loopback hub, streams a private Xvfb 1920x1080 while a
// painter draws; on the same display and at the same time a limit loop does only what the
// job needs (MIT-SHM grab, tile compare, JPEG of the changed tiles, every 80 ms). Prints, per
// painter, the agent's CPU-seconds per second over the limit's, the latency from a paint to
// the technician's receipt and the agent's resident memory (mean and peak of samples taken
// through the measurement, with the mean's anonymous, file-backed and shared-memory parts),
// and the memory once the session has ended.
// Everything it starts runs in its own process group and is stopped before it exits.
//
//   agent_cpu_bench [--seconds N] [--agent PATH]
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/agent_process.hpp"
#include "support/fake_hub.hpp"
#include "support/frame_canvas.hpp"
#include "support/technician.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

namespace {

namespace msg = vl_protocol::messages;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kSessionId = "5b0e2c4d-8a1f-4c3e-9d7b-2f6a1e0c9b84";
constexpr std::uint16_t kWidth = 1920;
constexpr std::uint16_t kHeight = 1080;
// The agent's default pace, which the limit loop keeps too.
constexpr auto kPace = 80ms;
constexpr int kTile = 64;
constexpr int kQuality = 70;
// Colours a painter cycles through, far apart so that a JPEG tile still tells them apart.
constexpr std::uint32_t kPalette[] = {0xE02020, 0x20E020, 0x2020E0, 0xE0E020, 0x20E0E0, 0xE020E0,
                                      0xF0F0F0, 0x808000, 0x008080, 0x800080, 0xF08000, 0x0080F0};
constexpr std::size_t kColours = sizeof(kPalette) / sizeof(kPalette[0]);

std::atomic<pid_t> g_groups[2] = {-1, -1};

extern "C" void on_signal(int sig) {
  for (auto& g : g_groups)
    if (const pid_t pid = g.load(); pid > 0) ::kill(-pid, SIGKILL);
  ::_exit(128 + sig);
}

struct Painter {
  const char* name;
  std::int16_t x, y;
  std::uint16_t w, h;
  int per_second;  // 0: the screen stays still
};

constexpr Painter kPainters[] = {
    {"still desktop", 0, 0, 0, 0, 0},
    {"400x300 region at 30/s", 300, 200, 400, 300, 30},
    {"whole screen at 10/s", 0, 0, kWidth, kHeight, 10},
    {"8x16 area at 10/s", 700, 500, 8, 16, 10},
    // Whether memory returns to the still figure after the bursts above.
    {"still desktop again", 0, 0, 0, 0, 0},
};

double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// CPU-seconds the process has used (user and system).
double process_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The agent's resident memory in MB: all of it and its anonymous, file-backed and
// shared-memory parts (the screen's shared segments are the last).
struct Resident {
  double total = 0, anon = 0, file = 0, shmem = 0;
};

Resident resident_of(pid_t pid) {
  Resident r;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  const std::pair<const char*, double Resident::*> fields[] = {{"VmRSS:", &Resident::total},
                                                               {"RssAnon:", &Resident::anon},
                                                               {"RssFile:", &Resident::file},
                                                               {"RssShmem:", &Resident::shmem}};
  for (std::string line; std::getline(in, line);)
    for (const auto& [name, field] : fields)
      if (line.rfind(name, 0) == 0) r.*field = std::stod(line.substr(std::strlen(name))) / 1024.0;
  return r;
}

// Samples the agent's resident memory every 50 ms until stopped.
class MemorySampler {
 public:
  explicit MemorySampler(pid_t pid) : pid_(pid), thread_([this] { run(); }) {}
  ~MemorySampler() { stop(); }
  MemorySampler(const MemorySampler&) = delete;
  MemorySampler& operator=(const MemorySampler&) = delete;

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }
  // Mean of every part, and the peak of the total.
  Resident mean() const {
    Resident m;
    if (samples_ == 0) return m;
    m.total = sum_.total / samples_, m.anon = sum_.anon / samples_, m.file = sum_.file / samples_,
    m.shmem = sum_.shmem / samples_;
    return m;
  }
  double peak() const { return peak_; }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
      const Resident r = resident_of(pid_);
      sum_.total += r.total, sum_.anon += r.anon, sum_.file += r.file, sum_.shmem += r.shmem;
      peak_ = std::max(peak_, r.total);
      ++samples_;
      wake_.wait_for(lock, 50ms, [&] { return stop_; });
    }
  }

  pid_t pid_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  Resident sum_;
  double peak_ = 0;
  std::size_t samples_ = 0;
  std::thread thread_;  // last: starts once the rest is built
};

// Fills rectangles on the root window of its own connection.
class Brush {
 public:
  explicit Brush(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    gc_ = xcb_generate_id(c_);
    xcb_create_gc(c_, gc_, root_, 0, nullptr);
  }
  ~Brush() { xcb_disconnect(c_); }
  Brush(const Brush&) = delete;
  Brush& operator=(const Brush&) = delete;

  void fill(std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h, std::uint32_t rgb) {
    xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &rgb);
    const xcb_rectangle_t r{x, y, w, h};
    xcb_poly_fill_rectangle(c_, root_, gc_, 1, &r);
    // Waits until the server has drawn it, so that the paint's time is when it is visible.
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }

 private:
  xcb_connection_t* c_;
  xcb_window_t root_ = 0;
  xcb_gcontext_t gc_ = 0;
};

// Only what the job needs: grab the whole screen through MIT-SHM, compare tiles with the
// previous grab, encode the changed ones. Reports its own thread's CPU time.
class LimitLoop {
 public:
  explicit LimitLoop(const std::string& display) : display_(display) {}

  void start() {
    stop_ = false;
    thread_ = std::thread([this] { run(); });
  }
  // CPU-seconds it used between start() and stop().
  double stop() {
    stop_ = true;
    thread_.join();
    return cpu_;
  }

 private:
  void run() {
    const double cpu0 = thread_cpu_seconds();
    xcb_connection_t* c = xcb_connect(display_.c_str(), nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const std::size_t size = std::size_t{kWidth} * kHeight * 4;
    const int id = ::shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    auto* shm = static_cast<std::uint8_t*>(::shmat(id, nullptr, 0));
    const xcb_shm_seg_t seg = xcb_generate_id(c);
    std::free(xcb_request_check(c, xcb_shm_attach_checked(c, seg, static_cast<std::uint32_t>(id), 0)));
    ::shmctl(id, IPC_RMID, nullptr);
    std::vector<std::uint8_t> previous(size, 0);
    bool first = true;
    tjhandle jpeg = tjInitCompress();
    std::vector<unsigned char> out(tjBufSize(kTile, kTile, TJSAMP_420));
    auto next = Clock::now();
    while (!stop_) {
      std::free(xcb_shm_get_image_reply(
          c, xcb_shm_get_image(c, root, 0, 0, kWidth, kHeight, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, seg, 0),
          nullptr));
      const std::size_t stride = std::size_t{kWidth} * 4;
      for (int ty = 0; ty < kHeight; ty += kTile) {
        const int th = std::min(kTile, kHeight - ty);
        for (int tx = 0; tx < kWidth; tx += kTile) {
          const int tw = std::min(kTile, kWidth - tx);
          bool changed = first;
          for (int y = ty; y < ty + th && !changed; ++y) {
            const std::size_t off = y * stride + std::size_t(tx) * 4;
            changed = std::memcmp(shm + off, previous.data() + off, std::size_t(tw) * 4) != 0;
          }
          if (!changed) continue;
          unsigned char* dst = out.data();
          unsigned long len = out.size();
          tjCompress2(jpeg, shm + ty * stride + std::size_t(tx) * 4, tw, static_cast<int>(stride), th,
                      TJPF_BGRX, &dst, &len, TJSAMP_420, kQuality, TJFLAG_NOREALLOC);
          for (int y = ty; y < ty + th; ++y) {
            const std::size_t off = y * stride + std::size_t(tx) * 4;
            std::memcpy(previous.data() + off, shm + off, std::size_t(tw) * 4);
          }
        }
      }
      first = false;
      next += kPace;
      std::this_thread::sleep_until(next);
    }
    tjDestroy(jpeg);
    xcb_shm_detach(c, seg);
    xcb_disconnect(c);
    ::shmdt(shm);
    cpu_ = thread_cpu_seconds() - cpu0;
  }

  std::string display_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  double cpu_ = 0;
};

// Which palette colour `rgb` is closest to.
std::size_t nearest_colour(std::uint32_t rgb) {
  std::size_t best = 0;
  int best_d = 1 << 30;
  for (std::size_t i = 0; i < kColours; ++i) {
    int d = 0;
    for (int shift : {16, 8, 0}) {
      const int a = static_cast<int>((rgb >> shift) & 0xFF),
                b = static_cast<int>((kPalette[i] >> shift) & 0xFF);
      d += (a - b) * (a - b);
    }
    if (d < best_d) best_d = d, best = i;
  }
  return best;
}

struct Result {
  double agent_cpu_per_s = 0;
  double limit_cpu_per_s = 0;
  double median_latency_ms = -1;
  Resident rss_mean;
  double rss_peak_mb = 0;
  std::size_t frames = 0;
};

Result measure(const Painter& p, const std::string& display, vl_test::CodeSession& session, pid_t agent,
               std::chrono::seconds length) {
  // A still, plain desktop to start from, and a moment for the agent to settle on it.
  Brush brush(display);
  brush.fill(0, 0, kWidth, kHeight, 0x303848);
  vl_test::FrameCanvas canvas;
  canvas.reset(kWidth, kHeight);

  std::mutex mutex;
  std::map<std::size_t, Clock::time_point> painted;  // paint number -> when it was visible
  std::atomic<bool> painting{true};
  std::thread painter([&] {
    if (p.per_second == 0) return;
    Brush own(display);
    const auto step = std::chrono::microseconds(1'000'000 / p.per_second);
    auto next = Clock::now();
    for (std::size_t k = 1; painting; ++k) {
      own.fill(p.x, p.y, p.w, p.h, kPalette[k % kColours]);
      {
        std::lock_guard lock(mutex);
        painted[k] = Clock::now();
      }
      next += step;
      std::this_thread::sleep_until(next);
    }
  });

  LimitLoop limit(display);
  limit.start();
  std::vector<double> latencies;
  std::size_t last_seen = 0;
  Result r;
  const auto warm_up = Clock::now() + 2s;
  bool measuring = false;
  double agent0 = 0;
  Clock::time_point t0;
  std::optional<MemorySampler> memory;
  for (;;) {
    const auto now = Clock::now();
    if (!measuring && now >= warm_up) {
      measuring = true;
      agent0 = process_cpu_seconds(agent);
      t0 = now;
      limit.stop();
      limit.start();
      memory.emplace(agent);
    }
    if (measuring && now - t0 >= length) break;
    auto m = session.hub.next_session_msg(session.tech, 50ms);
    if (!m) continue;
    (void)canvas.apply(*m);
    const auto* frame = m->get_if<msg::ScreenFrame>();
    if (frame == nullptr) continue;
    session.hub.send_session(session.tech, msg::FrameAck{frame->frame_no});
    if (!measuring) continue;
    ++r.frames;
    if (p.per_second == 0) continue;
    // The newest paint the technician's picture shows now.
    const std::size_t colour = nearest_colour(
        canvas.rgb_at(static_cast<std::uint32_t>(p.x + p.w / 2), static_cast<std::uint32_t>(p.y + p.h / 2)));
    std::lock_guard lock(mutex);
    for (auto it = painted.rbegin(); it != painted.rend(); ++it) {
      if (it->first % kColours != colour) continue;
      if (it->first > last_seen) {
        latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - it->second).count());
        last_seen = it->first;
      }
      break;
    }
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  r.agent_cpu_per_s = (process_cpu_seconds(agent) - agent0) / elapsed;
  r.limit_cpu_per_s = limit.stop() / elapsed;
  memory->stop();
  r.rss_mean = memory->mean();
  r.rss_peak_mb = memory->peak();
  painting = false;
  painter.join();
  if (!latencies.empty()) {
    std::sort(latencies.begin(), latencies.end());
    r.median_latency_ms = latencies[latencies.size() / 2];
  }
  return r;
}

int fail(const std::string& text) {
  std::fprintf(stderr, "agent_cpu_bench: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 10;
  std::string binary = VL_AGENT_BINARY;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--agent" && i + 1 < argc) {
      binary = argv[++i];
    } else {
      std::printf("Usage: agent_cpu_bench [--seconds N] [--agent PATH]\n");
      return arg == "--help" ? 0 : 2;
    }
  }
  struct sigaction action {};
  action.sa_handler = on_signal;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &action, nullptr);

  std::string error;
  auto xvfb = vl_test::Xvfb::start({kWidth, kHeight, 24}, &error);
  if (!xvfb) return fail(error);
  g_groups[0] = xvfb->pid();
  auto hub = vl_test::FakeHub::start_ws();
  if (!hub) return fail("cannot start the loopback hub");
  vl_test::TempDir home;
  std::map<std::string, std::string> env{{"DISPLAY", xvfb->display()},
                                         {"HOME", home.path().string()},
                                         {"XDG_DATA_HOME", (home.path() / "data").string()},
                                         {"TMPDIR", home.path().string()},
                                         {"VL_SERVER_URL", hub->url()}};
  vl_test::AgentProcess agent(binary, {"--ipc"}, env);
  if (!agent.started()) return fail("cannot start " + binary);
  g_groups[1] = agent.pid();
  if (!agent.next_of_type("Hello", nullptr, vl_test::kAgentPatience)) return fail("the agent did not greet");
  auto session = vl_test::start_code_session(*hub, agent, kSessionId);
  if (!session) return fail(session.error());

  std::printf("%-24s %10s %10s %7s %12s %7s %7s %7s %7s %7s %7s\n", "painter", "agent CPU", "limit CPU",
              "ratio", "latency ms", "frames", "RSS MB", "peak", "anon", "file", "shmem");
  for (const auto& p : kPainters) {
    const Result r = measure(p, xvfb->display(), *session, agent.pid(), std::chrono::seconds(seconds));
    std::printf("%-24s %10.4f %10.4f %7.2f %12.1f %7zu %7.1f %7.1f %7.1f %7.1f %7.1f\n", p.name,
                r.agent_cpu_per_s, r.limit_cpu_per_s,
                r.limit_cpu_per_s > 0 ? r.agent_cpu_per_s / r.limit_cpu_per_s : 0.0, r.median_latency_ms,
                r.frames, r.rss_mean.total, r.rss_peak_mb, r.rss_mean.anon, r.rss_mean.file,
                r.rss_mean.shmem);
    std::fflush(stdout);
  }
  // Memory once the session is over: what it held should be given back within seconds.
  session->hub.send(std::string(R"({"type":"SessionEnded","sessionId":")") + kSessionId +
                    R"(","reason":"TechEnded"})");
  if (!agent.next_of_type("Ended", nullptr, vl_test::kAgentPatience)) return fail("the session did not end");
  std::this_thread::sleep_for(3s);
  {
    MemorySampler memory(agent.pid());
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    memory.stop();
    const Resident m = memory.mean();
    std::printf("%-24s %10s %10s %7s %12s %7s %7.1f %7.1f %7.1f %7.1f %7.1f\n", "3 s after the session", "-",
                "-", "-", "-", "-", m.total, memory.peak(), m.anon, m.file, m.shmem);
  }
  agent.send_line(R"({"type":"Disconnect"})");
  agent.close_input();
  if (!agent.wait_exit(10s)) ::kill(-agent.pid(), SIGKILL);
  return 0;
}
