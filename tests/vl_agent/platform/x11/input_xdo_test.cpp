/*
 * Injects input events into a private virtual X server and asks a probe on the same display what
 * the server then shows: pointer position, button mask, wheel presses, held keys or typed text.
 * The fixture starts the server, then the probe with its sink, then the injector, and every
 * fixture test works through that trio. Events are built by the small helpers and go through
 * inject, while text goes straight to type_text. The remaining tests start no server.
 */
#include "vl_agent/platform/x11/input_xdo.hpp"

#include <gtest/gtest.h>

#include "support/x_probe.hpp"
#include "support/xvfb.hpp"
#include "vl_agent/session/capture_ctl.hpp"
#include "vl_agent/session/input.hpp"

namespace vl_agent::platform::x11 {
namespace {

using input::Event;
using vl_protocol::messages::InputKind;
using vl_test::x11::Probe;

class XdoInput : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    server_ = vl_test::Xvfb::start({}, &error);
    ASSERT_TRUE(server_) << error;
    probe_ = std::make_unique<Probe>(server_->display());
    probe_->open_sink();
    auto injector = open_xdo_injector(server_->display());
    ASSERT_TRUE(injector) << injector.error();
    injector_ = std::move(injector).value();
  }

  void inject(const Event& e) { input::inject(*injector_, e); }

  // Members are destroyed in reverse order, so the injector and the probe go before the server
  // they were opened on.
  std::unique_ptr<vl_test::Xvfb> server_;
  std::unique_ptr<Probe> probe_;
  std::unique_ptr<InputInjector> injector_;
};

Event pointer(InputKind kind, std::int32_t x, std::int32_t y, std::int32_t button = 0) {
  Event e;
  e.kind = kind;
  e.x = x;
  e.y = y;
  e.button = button;
  return e;
}

Event wheel(std::int32_t delta) {
  Event e;
  e.kind = InputKind::Wheel;
  e.delta = delta;
  return e;
}

Event key(std::uint16_t vk, bool up) {
  Event e;
  e.kind = InputKind::Key;
  e.virtual_key = vk;
  e.key_up = up;
  return e;
}

TEST_F(XdoInput, MovesThePointerToTheAbsolutePoint) {
  inject(pointer(InputKind::MouseMove, 1234, 567));
  const auto p = probe_->pointer();
  EXPECT_EQ(p.x, 1234);
  EXPECT_EQ(p.y, 567);
  // A relative move would leave x at 1234 here instead of 0.
  inject(pointer(InputKind::MouseMove, 0, 1079));
  EXPECT_EQ(probe_->pointer().x, 0);
  EXPECT_EQ(probe_->pointer().y, 1079);
}

TEST_F(XdoInput, PressesAndReleasesTheButtonAtThePoint) {
  // X numbers the middle button 2 and the right one 3, so code 1 must show as Button3 and code 2
  // as Button2. The unknown code 7 falls back to Button1.
  const struct {
    std::int32_t button;
    std::uint16_t mask;
  } cases[] = {{0, vl_test::x11::kButton1Mask},
               {1, vl_test::x11::kButton3Mask},
               {2, vl_test::x11::kButton2Mask},
               {7, vl_test::x11::kButton1Mask}};
  for (const auto& c : cases) {
    inject(pointer(InputKind::MouseDown, 300 + c.button, 200, c.button));
    auto p = probe_->pointer();
    EXPECT_EQ(p.x, 300 + c.button) << "button " << c.button;
    EXPECT_EQ(p.y, 200);
    EXPECT_EQ(p.mask & vl_test::x11::kAnyButtonMask, c.mask) << "button " << c.button;
    // The release names another point than the press, so it must move the pointer too, and the
    // next press has to move it back.
    inject(pointer(InputKind::MouseUp, 400, 250, c.button));
    p = probe_->pointer();
    EXPECT_EQ(p.x, 400);
    EXPECT_EQ(p.mask & vl_test::x11::kAnyButtonMask, 0) << "button " << c.button;
  }
}

TEST_F(XdoInput, PressesOutsideTheCapturedAreaLandOnItsEdge) {
  capture::CaptureCtl ctl;
  ctl.set_desktop_rect({100, 50, 800, 600});
  // The area spans x 100 to 899 and y 50 to 649. An x of 5000 is held to 799 and becomes 899, and
  // a y of -20 is held to 0 and becomes 50. The inner point 10,20 is only shifted, to 110,70.
  const struct {
    std::int32_t x, y;
    std::int32_t desktop_x, desktop_y;
  } cases[] = {{5000, -20, 899, 50}, {-1, 9999, 100, 649}, {799, 599, 899, 649}, {10, 20, 110, 70}};
  for (const auto& c : cases) {
    const auto at = ctl.to_desktop(c.x, c.y);
    inject(pointer(InputKind::MouseDown, at.x, at.y, 1));
    const auto p = probe_->pointer();
    EXPECT_EQ(p.x, c.desktop_x) << c.x << "," << c.y;
    EXPECT_EQ(p.y, c.desktop_y) << c.x << "," << c.y;
    EXPECT_EQ(p.mask & vl_test::x11::kAnyButtonMask, vl_test::x11::kButton3Mask);
    inject(pointer(InputKind::MouseUp, at.x, at.y, 1));
  }
}

TEST_F(XdoInput, WheelDeltasBecomeClicksOfTheRightDirection) {
  inject(pointer(InputKind::MouseMove, 50, 50));
  // Each full 120 is one click, button 4 for positive and 5 for negative, so -360 gives three. A
  // smaller non-zero delta such as 60 or -119 still gives one click, and 0 gives none.
  const struct {
    std::int32_t delta;
    std::vector<int> buttons;
  } cases[] = {{120, {4}}, {-360, {5, 5, 5}}, {60, {4}}, {0, {}}, {-119, {5}}};
  // Reading also clears the record, so this drops earlier presses and each case sees just its own.
  probe_->wheel_presses();
  for (const auto& c : cases) {
    inject(wheel(c.delta));
    EXPECT_EQ(probe_->wheel_presses(), c.buttons) << "delta " << c.delta;
  }
}

TEST_F(XdoInput, VirtualKeysPressAndReleaseTheirKeys) {
  // Letters expect the lower-case keysym because no Shift is held. Codes 16 and 160 both reach the
  // left Shift key.
  const struct {
    std::uint16_t vk;
    xcb_keysym_t sym;
  } cases[] = {{65, 'a'},
               {90, 'z'},
               {48, '0'},
               {186, ';'},
               {191, '/'},
               {16, vl_test::x11::kKeysymShiftL},
               {160, vl_test::x11::kKeysymShiftL},
               {92, vl_test::x11::kKeysymSuperL},
               {112, 0xffbe /* F1 */},
               {13, vl_test::x11::kKeysymReturn}};
  for (const auto& c : cases) {
    inject(key(c.vk, false));
    EXPECT_TRUE(probe_->held(c.sym)) << "code " << c.vk;
    inject(key(c.vk, true));
    EXPECT_FALSE(probe_->held(c.sym)) << "code " << c.vk;
    EXPECT_TRUE(probe_->held_keys().empty()) << "code " << c.vk;
  }
}

TEST_F(XdoInput, AnUnmappedCodeTouchesNoKey) {
  inject(key(45, false));
  EXPECT_TRUE(probe_->held_keys().empty());
  // Held keys alone would miss a key pressed and released at once, but its text would show up
  // here.
  EXPECT_EQ(probe_->typed(), "");
}

TEST_F(XdoInput, TypesTextIntoTheFocusedWindow) {
  // Empties the probe's text first, since the checks below compare the whole of what arrived since
  // the last read.
  probe_->typed();
  ASSERT_TRUE(injector_->type_text("Hello, World!\n\tx=1;"));
  EXPECT_EQ(probe_->typed(), "Hello, World!\n\tx=1;");
  ASSERT_TRUE(injector_->type_text(""));
  EXPECT_EQ(probe_->typed(), "");
}

TEST(XdoOpen, FailsWithoutADisplay) {
  EXPECT_FALSE(open_xdo_injector(""));
  EXPECT_FALSE(open_xdo_injector(":4093"));
}

TEST(KeysymName, NamesKeysAndCharacters) {
  EXPECT_EQ(keysym_name(NamedKey::Shift), "Shift_L");
  EXPECT_EQ(keysym_name(NamedKey::Meta), "Super_L");
  EXPECT_EQ(keysym_name(NamedKey::PageUp), "Prior");
  EXPECT_EQ(keysym_name(NamedKey::F12), "F12");
  // A character becomes U and at least four upper-case hex digits, so 0x61 gives U0061. Control
  // characters, both 0x0A and 0x85, give an empty name.
  EXPECT_EQ(keysym_name(U'a'), "U0061");
  EXPECT_EQ(keysym_name(U'\u20ac'), "U20AC");
  EXPECT_EQ(keysym_name(U'\n'), "");
  EXPECT_EQ(keysym_name(char32_t{0x85}), "");
}

}  // namespace
}  // namespace vl_agent::platform::x11
