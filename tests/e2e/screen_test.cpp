// The real vl-agent streaming a screen to the test technician through the loopback hub: an
// X11 desktop under a private Xvfb and a Wayland desktop under a headless sway, each checked
// against what the display server itself shows.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "agent.hpp"
#include "support/fake_hub.hpp"
#include "support/frame_canvas.hpp"
#include "support/sway.hpp"
#include "support/temp_dir.hpp"
#include "support/test_card.hpp"
#include "support/xvfb.hpp"

namespace vl_e2e {
namespace {

namespace msg = vl_protocol::messages;

const char* kSessionText = "3f9a1c2e-5b7d-4e80-a1c3-9d2e4f6a8b0c";
// Largest difference of 16-pixel block averages between the technician's picture and the
// screen: JPEG at the default quality stays well below it, a wrong or shifted picture does not.
constexpr int kPictureTolerance = 12;

// The next screen message (ScreenInfo or ScreenFrame); other session messages are skipped.
std::optional<msg::SessionMsg> next_screen(vl_test::CodeSession& s) {
  while (auto m = s.hub.next_session_msg(s.tech)) {
    if (m->get_if<msg::ScreenInfo>() != nullptr || m->get_if<msg::ScreenFrame>() != nullptr) return m;
  }
  ADD_FAILURE() << "no screen message: " << s.hub.last_error();
  return std::nullopt;
}

// The session's first two screen messages: its ScreenInfo, which must announce one monitor
// of `width` x `height`, and its first frame; none (the test fails) otherwise.
struct FirstPicture {
  msg::SessionMsg info;
  msg::SessionMsg full;
  const msg::ScreenFrame& frame() const { return *full.get_if<msg::ScreenFrame>(); }
};

std::optional<FirstPicture> first_picture(vl_test::CodeSession& s, std::uint32_t width,
                                          std::uint32_t height) {
  auto info = next_screen(s);
  if (!info) return std::nullopt;
  const auto* announced = info->get_if<msg::ScreenInfo>();
  if (announced == nullptr) {
    ADD_FAILURE() << "a frame before the first ScreenInfo";
    return std::nullopt;
  }
  EXPECT_EQ(*announced, (msg::ScreenInfo{width, height, 0, 1, {}}));
  auto full = next_screen(s);
  if (!full) return std::nullopt;
  if (full->get_if<msg::ScreenFrame>() == nullptr) {
    ADD_FAILURE() << "a second ScreenInfo instead of the first frame";
    return std::nullopt;
  }
  return FirstPicture{std::move(*info), std::move(*full)};
}

std::map<std::string, std::string> agent_env(const vl_test::TempDir& home, const vl_test::FakeHub& hub) {
  return {{"HOME", home.path().string()},
          {"XDG_DATA_HOME", (home.path() / "data").string()},
          {"TMPDIR", home.path().string()},
          {"VL_SERVER_URL", hub.url()}};
}

TEST(AgentScreen, X11SendsTheWholeScreenThenOnlyTheTileThatChanged) {
  constexpr std::uint32_t kWidth = 1920;
  constexpr std::uint32_t kHeight = 1080;
  std::string error;
  auto xvfb = vl_test::Xvfb::start({kWidth, kHeight, 24}, &error);
  ASSERT_NE(xvfb, nullptr) << error;
  const auto card = vl_test::test_card(kWidth, kHeight);
  auto shown = vl_test::show_on_root(xvfb->display(), card, kWidth, kHeight);
  ASSERT_TRUE(shown) << shown.error();

  auto hub = vl_test::FakeHub::start_ws();
  ASSERT_NE(hub, nullptr);
  vl_test::TempDir home;
  auto env = agent_env(home, *hub);
  env["DISPLAY"] = xvfb->display();
  AgentProcess agent(agent_binary(), {"--ipc"}, env);
  ASSERT_TRUE(agent.started());
  auto session = vl_test::start_code_session(*hub, agent, kSessionText);
  ASSERT_TRUE(session) << session.error() << agent.error_output();

  auto picture = first_picture(*session, kWidth, kHeight);
  ASSERT_TRUE(picture);
  const auto* frame = &picture->frame();
  EXPECT_EQ(frame->frame_no, 1u);
  // 30 columns by 17 rows, row by row; the last row is what is left of 1080: 56.
  ASSERT_EQ(frame->tiles.size(), 510u);
  vl_test::FrameCanvas canvas;
  ASSERT_TRUE(canvas.apply(picture->info));
  for (std::size_t i = 0; i < frame->tiles.size(); ++i) {
    const auto& t = frame->tiles[i];
    const std::uint32_t row = static_cast<std::uint32_t>(i / 30);
    const std::uint32_t col = static_cast<std::uint32_t>(i % 30);
    ASSERT_EQ(std::tuple(t.x, t.y, t.w, t.h), std::tuple(col * 64, row * 64, 64u, row == 16 ? 56u : 64u))
        << "tile " << i;
    auto drawn = canvas.draw(t);
    ASSERT_TRUE(drawn) << drawn.error();
  }
  EXPECT_LE(vl_test::largest_block_difference(canvas.rgb(), card, kWidth, kHeight), kPictureTolerance);

  // One pixel changes after the acknowledgement: the next frame carries its tile alone.
  session->hub.send_session(session->tech, msg::FrameAck{1});
  ASSERT_TRUE(vl_test::paint_root(xvfb->display(), 1000, 700, 1, 1, 0xFF00FF));
  auto next = next_screen(*session);
  ASSERT_TRUE(next);
  const auto* changed = next->get_if<msg::ScreenFrame>();
  ASSERT_NE(changed, nullptr) << "the screen's shape did not change, yet a ScreenInfo came";
  EXPECT_EQ(changed->frame_no, 2u);
  ASSERT_EQ(changed->tiles.size(), 1u);
  const auto& t = changed->tiles[0];
  EXPECT_EQ(std::tuple(t.x, t.y, t.w, t.h), std::tuple(960u, 640u, 64u, 64u));
  EXPECT_TRUE(canvas.draw(t));

  agent.close_input();
  EXPECT_EQ(agent.wait_exit(vl_test::kAgentPatience), 0) << agent.error_output();
}

TEST(AgentScreen, WaylandPictureMatchesWhatGrimCaptures) {
  constexpr std::uint32_t kWidth = 640;
  constexpr std::uint32_t kHeight = 480;
  const auto card = vl_test::test_card(kWidth, kHeight);
  auto started = vl_test::Sway::start({kWidth, kHeight, card});
  ASSERT_TRUE(started) << started.error();
  const vl_test::Sway& sway = **started;
  // Sway draws its background a little after it reports ready.
  std::vector<std::uint8_t> screen;
  for (int attempt = 0; attempt < 200; ++attempt) {
    auto grabbed = sway.grim();
    ASSERT_TRUE(grabbed) << grabbed.error();
    screen = std::move(*grabbed);
    if (vl_test::largest_block_difference(screen, card, kWidth, kHeight) <= kPictureTolerance) break;
  }
  ASSERT_LE(vl_test::largest_block_difference(screen, card, kWidth, kHeight), kPictureTolerance)
      << "sway never showed its background";

  auto hub = vl_test::FakeHub::start_ws();
  ASSERT_NE(hub, nullptr);
  // The agent runs as the compositor's user, as a desktop program would.
  vl_test::TempDir home;
  ASSERT_EQ(::chown(home.path().c_str(), sway.uid(), static_cast<gid_t>(-1)), 0);
  auto env = agent_env(home, *hub);
  env["WAYLAND_DISPLAY"] = sway.socket();
  env["XDG_RUNTIME_DIR"] = sway.runtime();
  AgentProcess agent(agent_binary(), {"--ipc"}, env, sway.user());
  ASSERT_TRUE(agent.started());
  auto session = vl_test::start_code_session(*hub, agent, kSessionText);
  ASSERT_TRUE(session) << session.error() << agent.error_output();

  auto picture = first_picture(*session, kWidth, kHeight);
  ASSERT_TRUE(picture);
  const auto* frame = &picture->frame();
  EXPECT_EQ(frame->tiles.size(), 10u * 8u);
  vl_test::FrameCanvas canvas;
  ASSERT_TRUE(canvas.apply(picture->info));
  auto drawn = canvas.apply(picture->full);
  ASSERT_TRUE(drawn) << drawn.error();

  auto after = sway.grim();
  ASSERT_TRUE(after) << after.error();
  EXPECT_LE(vl_test::largest_block_difference(canvas.rgb(), *after, kWidth, kHeight), kPictureTolerance);
  // Not a match by accident: the picture has its bars and its dark lower part.
  EXPECT_GT(vl_test::largest_block_difference(canvas.rgb(), std::vector<std::uint8_t>(card.size(), 0), kWidth,
                                              kHeight),
            100);

  agent.close_input();
  EXPECT_EQ(agent.wait_exit(vl_test::kAgentPatience), 0) << agent.error_output();
}

}  // namespace
}  // namespace vl_e2e
