// The technician's pointer, keys, typed text and clipboard through the real vl-agent and the
// loopback hub, checked on the X server itself: a full-screen window of the test takes the
// injected events, xclip reads and serves the clipboard.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "agent.hpp"
#include "support/fake_hub.hpp"
#include "support/temp_dir.hpp"
#include "support/x_probe.hpp"
#include "support/xvfb.hpp"

namespace vl_e2e {
namespace {

namespace msg = vl_protocol::messages;
using msg::InputEvent;
using msg::InputKind;
using namespace std::chrono_literals;

// The same id pairs the session in SetUp and names it again in the hub's SessionEnded, so the two
// must stay equal or the end would not fit the running session.
const char* kSessionText = "8e2b4d6f-1a3c-4e5f-9b7d-2c4e6a8b0d1f";
constexpr std::uint32_t kWidth = 1280;
constexpr std::uint32_t kHeight = 800;

// Every test gets an X server, a hub, an agent process and a code-paired session of its own. The
// members are declared in the order they depend on each other and are destroyed in reverse: the
// session goes first, the probe before the X server it talks to, and the folder last.
class AgentInput : public ::testing::Test {
 protected:
  // The order matters: the agent is given the display and the hub's address in its environment, so
  // both must be up before it starts. A failed ASSERT here only leaves SetUp; gtest then skips the
  // test body but still calls TearDown.
  void SetUp() override {
    std::string error;
    xvfb = vl_test::Xvfb::start({kWidth, kHeight, 24}, &error);
    ASSERT_NE(xvfb, nullptr) << error;
    probe.emplace(xvfb->display());
    probe->open_sink();
    hub = vl_test::FakeHub::start_ws();
    ASSERT_NE(hub, nullptr);
    agent.emplace(agent_binary(), std::vector<std::string>{"--ipc"},
                  std::map<std::string, std::string>{{"HOME", home.path().string()},
                                                     {"XDG_DATA_HOME", (home.path() / "data").string()},
                                                     {"TMPDIR", home.path().string()},
                                                     {"VL_SERVER_URL", hub->url()},
                                                     {"DISPLAY", xvfb->display()}});
    ASSERT_TRUE(agent->started());
    auto started = vl_test::start_code_session(*hub, *agent, kSessionText);
    ASSERT_TRUE(started) << started.error() << agent->error_output();
    session.emplace(std::move(*started));
    // Input is mapped onto the captured area, known once the first ScreenInfo went out.
    ASSERT_TRUE(session->hub.next_session(session->tech, "ScreenInfo")) << session->hub.last_error();
  }

  // Runs after a failed SetUp too, when the agent may never have been created. Closing the
  // channel's input is what asks the agent to end, and every test demands that it then exits with
  // 0.
  void TearDown() override {
    if (!agent) return;
    agent->close_input();
    EXPECT_EQ(agent->wait_exit(vl_test::kAgentPatience), 0) << agent->error_output();
  }

  void send(const msg::SessionMsg& m) { session->hub.send_session(session->tech, m); }

  // The sink's button and key events, read until `count` of them have come.
  std::vector<xcb_generic_event_t> input_events(std::size_t count) {
    // Gives up after one wait without an event, so the result can be shorter than `count`, and
    // callers check its size before they index it. It can also be longer, because a batch taken
    // from the probe is kept whole. Motion events are passed over.
    std::vector<xcb_generic_event_t> out;
    while (out.size() < count && probe->wait_for_event(vl_test::kAgentPatience))
      for (const auto& ev : probe->take_events()) {
        // The top bit of an X event's type only marks events sent by another client, so it is
        // masked off before comparing.
        const int type = ev.response_type & 0x7f;
        if (type == XCB_BUTTON_PRESS || type == XCB_BUTTON_RELEASE || type == XCB_KEY_PRESS ||
            type == XCB_KEY_RELEASE)
          out.push_back(ev);
      }
    return out;
  }

  // Holds Control and Shift and the left button down as the technician, and waits until the
  // X server shows all three pressed.
  void press_control_shift_and_left_button() {
    // 17 is Control and 16 is Shift; the last field is false for a press and true for a release.
    // The button that follows is 0, the left one. Nothing here releases them: that is left to the
    // agent.
    send(InputEvent{InputKind::Key, 0, 0, 0, 0, 17, false});
    send(InputEvent{InputKind::Key, 0, 0, 0, 0, 16, false});
    send(InputEvent{InputKind::MouseDown, 200, 300, 0, 0, 0, false});
    // The agent injects at its own pace. Without this wait a test could look for released keys
    // before they were ever pressed, and pass for the wrong reason.
    EXPECT_TRUE(eventually([&] {
      return probe->held(kKeysymControlL) && probe->held(vl_test::x11::kKeysymShiftL) &&
             (probe->pointer().mask & vl_test::x11::kButton1Mask) != 0;
    }));
  }

  // Whether the X server shows no key and no button held.
  bool nothing_held() {
    // Asks for the server's state instead of reading release events, so a key whose release was
    // never injected shows up as still held.
    return probe->held_keys().empty() && (probe->pointer().mask & vl_test::x11::kAnyButtonMask) == 0;
  }

  static constexpr xcb_keysym_t kKeysymControlL = 0xffe3;

  vl_test::TempDir home;
  std::unique_ptr<vl_test::Xvfb> xvfb;
  std::optional<vl_test::x11::Probe> probe;
  std::unique_ptr<vl_test::FakeHub> hub;
  std::optional<AgentProcess> agent;
  std::optional<vl_test::CodeSession> session;
};

TEST_F(AgentInput, ClicksLandWhereTheTechnicianPointsWithTheRightButton) {
  struct Case {
    std::int32_t x, y, button;
    std::int16_t at_x, at_y;
    std::uint8_t x_button;
  };
  // Buttons: 1 is the right one, 2 the middle one, anything else the left one; a point
  // outside the picture is pulled onto its edge.
  const Case cases[] = {{300, 400, 0, 300, 400, 1},
                        {10, 20, 1, 10, 20, 3},
                        {640, 1, 2, 640, 1, 2},
                        {5000, -7, 7, kWidth - 1, 0, 1}};
  // `button` is the technician's number and `x_button` the X server's, where 1 is left, 2 middle
  // and 3 right: the second case sends 1 and expects 3. In the last case 5000 becomes 1279, -7
  // becomes 0, and the unknown button 7 becomes 1.
  for (const auto& c : cases) {
    send(InputEvent{InputKind::MouseDown, c.x, c.y, c.button, 0, 0, false});
    send(InputEvent{InputKind::MouseUp, c.x, c.y, c.button, 0, 0, false});
    // Both events of a case are awaited before the next is sent, so the events of two cases cannot
    // mix.
    const auto events = input_events(2);
    ASSERT_EQ(events.size(), 2u) << c.x << "," << c.y;
    const auto& press = reinterpret_cast<const xcb_button_press_event_t&>(events[0]);
    const auto& release = reinterpret_cast<const xcb_button_release_event_t&>(events[1]);
    EXPECT_EQ(press.response_type & 0x7f, XCB_BUTTON_PRESS);
    EXPECT_EQ(release.response_type & 0x7f, XCB_BUTTON_RELEASE);
    EXPECT_EQ(std::tuple(press.detail, press.root_x, press.root_y), std::tuple(c.x_button, c.at_x, c.at_y));
    EXPECT_EQ(release.detail, c.x_button);
  }
  // A move alone moves the pointer and presses nothing.
  send(InputEvent{InputKind::MouseMove, 123, 456, 0, 0, 0, false});
  // X reports the wheel as button clicks, with 5 for scrolling down. The -240 makes two clicks,
  // each a press and a release, hence four events, with the presses at index 0 and 2. Had the move
  // before it pressed anything, that event would come first and fail the comparison.
  send(InputEvent{InputKind::Wheel, 123, 456, 0, -240, 0, false});
  const auto wheel = input_events(4);
  ASSERT_EQ(wheel.size(), 4u);
  for (std::size_t i = 0; i < 4; i += 2) {
    const auto& press = reinterpret_cast<const xcb_button_press_event_t&>(wheel[i]);
    EXPECT_EQ(std::tuple(press.detail, press.root_x, press.root_y), std::tuple(std::uint8_t{5}, 123, 456));
  }
  EXPECT_EQ(probe->pointer().mask & vl_test::x11::kAnyButtonMask, 0);
}

TEST_F(AgentInput, KeysAndTypedTextReachTheFocusedWindow) {
  // 65 is the A key, 13 Return; 45 has no key and is dropped.
  for (const std::uint16_t vk : {std::uint16_t{65}, std::uint16_t{45}, std::uint16_t{13}}) {
    send(InputEvent{InputKind::Key, 0, 0, 0, 0, vk, false});
    send(InputEvent{InputKind::Key, 0, 0, 0, 0, vk, true});
  }
  // Six events are sent but only four may arrive. The key without a counterpart sits between the
  // other two, so anything it produced would land in the middle of the sequence compared below.
  const auto keys = input_events(4);
  ASSERT_EQ(keys.size(), 4u);
  std::vector<std::pair<int, xcb_keysym_t>> seen;
  for (const auto& ev : keys) {
    const auto& k = reinterpret_cast<const xcb_key_press_event_t&>(ev);
    seen.emplace_back(ev.response_type & 0x7f, probe->keysym(k.detail, false));
  }
  EXPECT_EQ(seen,
            (std::vector<std::pair<int, xcb_keysym_t>>{{XCB_KEY_PRESS, 'a'},
                                                       {XCB_KEY_RELEASE, 'a'},
                                                       {XCB_KEY_PRESS, vl_test::x11::kKeysymReturn},
                                                       {XCB_KEY_RELEASE, vl_test::x11::kKeysymReturn}}));

  // Carriage returns and other control characters are filtered out; tab and line feed stay.
  send(msg::TypeText{"Hello, World!\r\n\tx\x01y"});
  // Of the 19 characters sent, the carriage return and the \x01 are dropped, which leaves 17. The
  // loop below collects them over as many batches as they take, and a wait that runs out leaves a
  // shorter text for the comparison to show.
  const std::string want = "Hello, World!\n\txy";
  std::string typed;
  while (typed.size() < want.size() && probe->wait_for_event(vl_test::kAgentPatience))
    typed += probe->typed();
  EXPECT_EQ(typed, want);
}

TEST_F(AgentInput, NothingStaysPressedAfterViewOnlyOrWhenTheHubEndsTheSession) {
  press_control_shift_and_left_button();
  ASSERT_TRUE(agent->send_line(R"({"type":"SetViewOnly","viewOnly":true})"));
  // The user's line and the technician's input reach the agent by different roads, so only this
  // message tells that the new mode applies.
  auto mode = session->hub.next_session(session->tech, "ControlMode");
  ASSERT_TRUE(mode) << session->hub.last_error();
  ASSERT_TRUE(bool_of(*mode, "viewOnly"));
  EXPECT_TRUE(eventually([&] { return nothing_held(); })) << probe->held_keys().size() << " keys held";

  // Control has to be given back first, or the second round of presses would never reach the X
  // server and there would be nothing to release.
  ASSERT_TRUE(agent->send_line(R"({"type":"SetViewOnly","viewOnly":false})"));
  mode = session->hub.next_session(session->tech, "ControlMode");
  ASSERT_TRUE(mode) << session->hub.last_error();
  ASSERT_FALSE(bool_of(*mode, "viewOnly"));
  press_control_shift_and_left_button();
  session->hub.send(
      msg::ControlMsg(msg::SessionEnded{*vl_protocol::Uuid::parse(kSessionText), msg::EndReason::TechEnded})
          .serialize());
  ASSERT_TRUE(agent->next_of_type("Ended", nullptr, vl_test::kAgentPatience));
  EXPECT_TRUE(eventually([&] { return nothing_held(); })) << probe->held_keys().size() << " keys held";
}

TEST_F(AgentInput, NothingStaysPressedWhenTheUserEndsTheSession) {
  // Same check for an end that comes from the user's side; the agent process is still running when
  // the keys are looked at, so its exit cannot be what released them.
  press_control_shift_and_left_button();
  ASSERT_TRUE(agent->send_line(R"({"type":"Disconnect"})"));
  ASSERT_TRUE(agent->next_of_type("Ended", nullptr, vl_test::kAgentPatience));
  EXPECT_TRUE(eventually([&] { return nothing_held(); })) << probe->held_keys().size() << " keys held";
}

TEST_F(AgentInput, ClipboardGoesBothWays) {
  const std::string to_user = "from the technician: ünïcödé ✓";
  // The watch is set up before the text is sent, so the change of clipboard owner cannot slip by
  // before anyone looks.
  vl_test::x11::OwnerWatch watch(xvfb->display());
  send(msg::ClipboardSet{to_user});
  ASSERT_TRUE(watch.wait_for_new_owner(vl_test::kAgentPatience));
  EXPECT_EQ(vl_test::x11::xclip_read(xvfb->display()), to_user);

  const std::string to_tech = "from the user\nsecond line";
  // X keeps no copy of the clipboard: its owner hands the text over when asked. `owner` therefore
  // stays in scope until the agent's answer has been read.
  auto owner = vl_test::x11::xclip_serve(xvfb->display(), to_tech);
  send(msg::ClipboardGet{});
  auto answer = session->hub.next_session(session->tech, "ClipboardText");
  ASSERT_TRUE(answer) << session->hub.last_error();
  EXPECT_EQ(text_of(*answer, "text"), to_tech);
  const auto* error = answer->find("error");
  EXPECT_TRUE(error == nullptr || error->kind == vl_protocol::json::Kind::Null);
}

}  // namespace
}  // namespace vl_e2e
