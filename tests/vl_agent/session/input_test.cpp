/*
 * Turns key codes, wheel deltas and input events into injector calls and checks them, first
 * through the plain functions and then through the thread that spawn starts. A fake injector
 * writes each call as a line of text into a shared InputLog, so a test compares lists of lines.
 * The thread tests call hold, send one event and wait for its line, which keeps the thread busy
 * while further messages pile up in the queue; let_go sets it going again. Because the thread runs
 * on its own, wait_for with the expected line count comes before the lines are compared.
 */
#include "vl_agent/session/input.hpp"

#include <gtest/gtest.h>

#include <map>

#include "support/fake/input_fake.hpp"
#include "vl_agent/session/capture_ctl.hpp"

namespace vl_agent::input {
namespace {

using platform::fake::InputLog;
using platform::fake::key_label;
using vl_protocol::messages::InputKind;
using Lines = std::vector<std::string>;

TEST(MapVk, CoversExactlyTheKeyTable) {
  // Left, right and unsided codes of a modifier share one label: 16, 160 and 161 are all "Shift".
  // The thread tests below rely on this when a key goes down under one code and up under another.
  std::map<std::uint16_t, std::string> expected = {
      {8, "Backspace"}, {9, "Tab"},       {13, "Return"},   {16, "Shift"},  {160, "Shift"},   {161, "Shift"},
      {17, "Control"},  {162, "Control"}, {163, "Control"}, {18, "Alt"},    {164, "Alt"},     {165, "Alt"},
      {20, "CapsLock"}, {27, "Escape"},   {32, "Space"},    {33, "PageUp"}, {34, "PageDown"}, {35, "End"},
      {36, "Home"},     {37, "Left"},     {38, "Up"},       {39, "Right"},  {40, "Down"},     {46, "Delete"},
      {91, "Meta"},     {92, "Meta"},     {186, ";"},       {187, "="},     {188, ","},       {189, "-"},
      {190, "."},       {191, "/"}};
  for (std::uint16_t d = 0; d <= 9; ++d)
    expected[static_cast<std::uint16_t>(48 + d)] = std::string(1, char('0' + d));
  // Letter labels are lower case although the codes are those of the capitals: 65 gives "a" and 90
  // gives "z".
  for (std::uint16_t l = 0; l < 26; ++l)
    expected[static_cast<std::uint16_t>(65 + l)] = std::string(1, char('a' + l));
  for (std::uint16_t f = 0; f < 12; ++f)
    expected[static_cast<std::uint16_t>(112 + f)] = "F" + std::to_string(f + 1);
  // 32 listed codes, 10 digits, 26 letters and 12 function keys make 80. A code entered twice
  // would collapse in the map and show up here as a smaller size.
  ASSERT_EQ(expected.size(), 80u);

  // The counter is wider than a key code on purpose: a 16-bit one would wrap from 0xFFFF to 0 and
  // the loop would not end.
  for (std::uint32_t vk = 0; vk <= 0xFFFF; ++vk) {
    const auto key = map_vk(static_cast<std::uint16_t>(vk));
    const auto it = expected.find(static_cast<std::uint16_t>(vk));
    if (it == expected.end()) {
      // The message dereferences key, which is fine because gtest builds it just when the
      // expectation fails, that is when key holds a value.
      EXPECT_FALSE(key) << "code " << vk << " maps to " << key_label(*key);
    } else {
      // ASSERT rather than EXPECT, since the next line dereferences key.
      ASSERT_TRUE(key) << "code " << vk;
      EXPECT_EQ(key_label(*key), it->second) << "code " << vk;
    }
  }
}

TEST(WheelClicks, AtLeastOneAtMostFiftyClicksUpwardsForAPositiveDelta) {
  // One click stands for 120 units, with the sign flipped. Parts of a click are cut off, so 239
  // gives -1, but a nonzero delta below 120 still counts as one: 60 gives -1 and -1 gives 1. The
  // size stops at 50, so 51 clicks' worth gives 50. INT32_MIN is listed because its negation does
  // not fit in 32 bits.
  const struct {
    std::int32_t delta;
    std::int32_t clicks;
  } cases[] = {{120, -1}, {-360, 3},       {60, -1},        {-1, 1},         {0, 0},          {239, -1},
               {240, -2}, {-120 * 50, 50}, {-120 * 51, 50}, {INT32_MIN, 50}, {INT32_MAX, -50}};
  for (const auto& c : cases) EXPECT_EQ(wheel_clicks(c.delta), c.clicks) << "delta " << c.delta;
}

Event event(InputKind kind, std::int32_t x = 0, std::int32_t y = 0) {
  Event e;
  e.kind = kind;
  e.x = x;
  e.y = y;
  return e;
}

// Takes the event by value and returns the changed copy, so that the builders can be nested inside
// a table row.
Event with_button(Event e, std::int32_t button) {
  e.button = button;
  return e;
}

Event with_delta(Event e, std::int32_t delta) {
  e.delta = delta;
  return e;
}

Event key(std::uint16_t vk, bool up) {
  Event e = event(InputKind::Key);
  e.virtual_key = vk;
  e.key_up = up;
  return e;
}

// A button event carries its own position, so it becomes two calls, the move first and then the
// press or release. Button 1 is right, 2 is middle and other values, such as 0 and -3, fall back
// to left. A zero wheel delta and an unmapped key code (45) produce no call at all.
TEST(Inject, EachKindBecomesItsInjectorCalls) {
  const struct {
    const char* name;
    Event event;
    Lines calls;
  } cases[] = {
      {"move", event(InputKind::MouseMove, 10, 20), {"move 10 20"}},
      {"right down", with_button(event(InputKind::MouseDown, 5, 6), 1), {"move 5 6", "down right"}},
      {"middle up", with_button(event(InputKind::MouseUp, 7, 8), 2), {"move 7 8", "up middle"}},
      {"left for 0", with_button(event(InputKind::MouseDown, 1, 1), 0), {"move 1 1", "down left"}},
      {"left for other", with_button(event(InputKind::MouseUp, 1, 1), -3), {"move 1 1", "up left"}},
      {"wheel up", with_delta(event(InputKind::Wheel), 120), {"scroll -1"}},
      {"wheel down 3", with_delta(event(InputKind::Wheel), -360), {"scroll 3"}},
      {"wheel small", with_delta(event(InputKind::Wheel), 60), {"scroll -1"}},
      {"wheel zero", with_delta(event(InputKind::Wheel), 0), {}},
      {"key a down", key(65, false), {"key down a"}},
      {"key a up", key(65, true), {"key up a"}},
      {"unmapped", key(45, false), {}},
      {"left shift", key(160, false), {"key down Shift"}},
      {"shift", key(16, true), {"key up Shift"}},
      {"meta", key(92, false), {"key down Meta"}},
  };
  for (const auto& c : cases) {
    // A new log for each row keeps the lines of earlier rows out of the comparison.
    auto log = std::make_shared<InputLog>();
    auto injector = platform::fake::make_input_injector(log);
    inject(*injector, c.event);
    EXPECT_EQ(log->lines(), c.calls) << c.name;
  }
}

TEST(Inject, AFailedMoveSkipsTheButton) {
  auto log = std::make_shared<InputLog>();
  // The fake now refuses moves and logs no line for them. Pressing the button anyway would click
  // wherever the pointer happens to be, so neither down nor up may appear; the key event, which
  // needs no position, still goes through.
  log->fail_moves = true;
  auto injector = platform::fake::make_input_injector(log);
  inject(*injector, with_button(event(InputKind::MouseDown, 3, 4), 1));
  inject(*injector, with_button(event(InputKind::MouseUp, 3, 4), 1));
  inject(*injector, key(65, false));
  EXPECT_EQ(log->lines(), Lines{"key down a"});
}

TEST(DesktopEvent, MapsThePointIntoTheCapturedAreaAndKeepsTheRest) {
  capture::CaptureCtl ctl;
  vl_protocol::messages::InputEvent in{InputKind::MouseDown, 5000, -7, 1, -240, 65, true};
  // Before the first screen report every point maps to the origin.
  Event out = desktop_event(in, ctl);
  EXPECT_EQ(out.x, 0);
  EXPECT_EQ(out.y, 0);
  // The area starts at x -1280, y 100 and is 1280 wide. The point (5000, -7) lies outside it and
  // is pulled to the nearest edge: the last column is -1280 + 1279 = -1, and the top row is 100.
  ctl.set_desktop_rect({-1280, 100, 1280, 1024});
  out = desktop_event(in, ctl);
  EXPECT_EQ(out.kind, InputKind::MouseDown);
  EXPECT_EQ(out.x, -1);
  EXPECT_EQ(out.y, 100);
  EXPECT_EQ(out.button, 1);
  EXPECT_EQ(out.delta, -240);
  EXPECT_EQ(out.virtual_key, 65);
  EXPECT_TRUE(out.key_up);
}

TEST(InputThread, InjectsInQueueOrderAndEndsWhenEverySenderIsGone) {
  auto log = std::make_shared<InputLog>();
  {
    auto sender = spawn(platform::fake::input_factory(log));
    ASSERT_TRUE(sender);
    // A second sender on the same queue. The thread may end only after both are destroyed at the
    // closing brace, so messages from either one must appear in the order sent.
    const InputSender copy = sender.value();
    sender.value().send(event(InputKind::MouseMove, 1, 2));
    copy.send(Text{"hello\n"});
    // Neither an empty text nor a SetCapture with a null pointer leaves a line in the log, which
    // is why six messages give four lines plus "released".
    copy.send(Text{""});
    copy.send(SetCapture{nullptr});
    sender.value().send(key(13, false));
    sender.value().send(key(13, true));
  }
  // The queue is drained before the thread lets its injector go.
  ASSERT_TRUE(log->wait_for(5));
  EXPECT_EQ(log->lines(),
            (Lines{"move 1 2", "type hello\n", "key down Return", "key up Return", "released"}));
}

TEST(InputThread, DroppingTheQueueStopsWhatWaitsAndTheTextBeingTyped) {
  auto log = std::make_shared<InputLog>();
  auto sender = spawn(platform::fake::input_factory(log));
  ASSERT_TRUE(sender);
  log->hold();
  sender.value().send(event(InputKind::MouseMove, 1, 1));
  // Once this line is logged the move has left the queue, so the drop below can't remove it and
  // hits just the text and the key.
  ASSERT_TRUE(log->wait_for(1));
  sender.value().send(Text{std::string(100, 'a')});
  sender.value().send(key(65, false));
  sender.value().drop_queued();
  log->let_go();
  // A drop affects what was queued before it; a message sent afterwards is played as usual.
  sender.value().send(event(InputKind::MouseMove, 2, 2));
  ASSERT_TRUE(log->wait_for(2));

  // A long text is typed in steps; the drop stops it after the step under way.
  log->hold();
  sender.value().send(Text{std::string(40, 'b')});
  ASSERT_TRUE(log->wait_for(3));
  sender.value().drop_queued();
  log->let_go();
  sender.value().send(event(InputKind::MouseMove, 3, 3));
  ASSERT_TRUE(log->wait_for(4));
  // No "type a..." and no "key down a" may appear, and of the 40 'b' characters just one step of
  // kTypeStepChars is typed.
  EXPECT_EQ(log->lines(),
            (Lines{"move 1 1", "move 2 2", "type " + std::string(kTypeStepChars, 'b'), "move 3 3"}));
}

TEST(InputThread, TheQueueIsBoundedInMessagesAndText) {
  auto log = std::make_shared<InputLog>();
  {
    auto sender = spawn(platform::fake::input_factory(log));
    ASSERT_TRUE(sender);
    log->hold();
    sender.value().send(event(InputKind::MouseMove, 0, 0));
    ASSERT_TRUE(log->wait_for(1));
    // One text of any size is taken; a second that does not fit beside it is refused.
    sender.value().send(Text{std::string(kMaxQueuedTextBytes, 'x')});
    // The first text already uses up the byte limit, so even one more byte is refused. The check
    // on the typed text below would show a stray "y".
    sender.value().send(Text{"y"});
    // Sends 40 more than the limit. The waiting text takes one place, so kMaxQueuedMessages - 1 of
    // these moves fit and the rest are refused.
    for (std::size_t i = 0; i < kMaxQueuedMessages + 40; ++i)
      sender.value().send(event(InputKind::MouseMove, 5, static_cast<std::int32_t>(i)));
    sender.value().send(SetCapture{nullptr});
    log->let_go();
  }
  // The first move, the text's steps, the moves that fitted and the release of the injector.
  const std::size_t steps = kMaxQueuedTextBytes / kTypeStepChars;
  // The sum is exact while kMaxQueuedTextBytes is a multiple of kTypeStepChars. With a remainder
  // there would be one shorter step more, and the wait could end before "released" is logged.
  ASSERT_TRUE(log->wait_for(1 + steps + (kMaxQueuedMessages - 1) + 1));
  EXPECT_EQ(log->lines().back(), "released");
  std::string typed;
  std::size_t moves = 0;
  for (const auto& line : log->lines()) {
    if (line.starts_with("type ")) typed += line.substr(5);
    // The prefix leaves out the first move, "move 0 0", which was already under way and took no
    // place in the queue.
    if (line.starts_with("move 5 ")) ++moves;
  }
  EXPECT_EQ(typed, std::string(kMaxQueuedTextBytes, 'x'));
  EXPECT_EQ(moves, kMaxQueuedMessages - 1);
}

TEST(InputThread, ADropLetsGoOfWhatIsHeldKeysLastPressedFirstThenButtons) {
  auto log = std::make_shared<InputLog>();
  auto spawned = spawn(platform::fake::input_factory(log));
  ASSERT_TRUE(spawned);
  const InputSender& sender = spawned.value();
  sender.send(key(17, false));
  sender.send(key(160, false));
  sender.send(key(16, false));  // the same Shift again, as a held key repeats
  sender.send(with_button(event(InputKind::MouseDown, 4, 4), 0));
  sender.send(with_button(event(InputKind::MouseDown, 4, 4), 1));
  sender.send(key(65, false));
  sender.send(key(65, true));
  sender.send(key(66, true));  // never pressed: passed on, and nothing to let go of later
  sender.send(with_button(event(InputKind::MouseUp, 5, 5), 1));
  // Nine messages give twelve lines, because each of the three button events logs a move as well.
  ASSERT_TRUE(log->wait_for(12));

  // The key-ups that wait behind the event under way are dropped with the queue.
  log->hold();
  sender.send(event(InputKind::MouseMove, 6, 6));
  ASSERT_TRUE(log->wait_for(13));
  // These releases are discarded, so the ones in the log must come from the drop itself. The
  // queued button release would have logged another "move 6 6" before "up left"; the drop lets go
  // without moving the pointer.
  sender.send(key(16, true));
  sender.send(key(17, true));
  sender.send(with_button(event(InputKind::MouseUp, 6, 6), 0));
  sender.drop_queued();
  log->let_go();
  sender.send(event(InputKind::MouseMove, 7, 7));
  // 13 lines so far, then Shift, Control, the left button and the new move make 17. Shift went
  // down twice under two codes but is let go once, and the right button and "a" are no longer
  // held.
  ASSERT_TRUE(log->wait_for(17)) << testing::PrintToString(log->lines());

  // Nothing is held any more: a second drop lets go of nothing.
  sender.drop_queued();
  sender.send(event(InputKind::MouseMove, 8, 8));
  ASSERT_TRUE(log->wait_for(18));
  EXPECT_EQ(log->lines(),
            (Lines{"key down Control", "key down Shift", "key down Shift", "move 4 4", "down left",
                   "move 4 4", "down right", "key down a", "key up a", "key up b", "move 5 5", "up right",
                   "move 6 6", "key up Shift", "key up Control", "up left", "move 7 7", "move 8 8"}));
}

TEST(InputThread, WhatIsHeldIsLetGoBeforeTheThreadEnds) {
  auto log = std::make_shared<InputLog>();
  {
    auto sender = spawn(platform::fake::input_factory(log));
    ASSERT_TRUE(sender);
    sender.value().send(key(91, false));
    sender.value().send(with_button(event(InputKind::MouseDown, 1, 2), 2));
    sender.value().send(key(38, false));
  }
  // Four lines for the presses, three releases and "released" make eight. The releases need the
  // injector, so they must come before it is let go.
  ASSERT_TRUE(log->wait_for(8)) << testing::PrintToString(log->lines());
  EXPECT_EQ(log->lines(), (Lines{"key down Meta", "move 1 2", "down middle", "key down Up", "key up Up",
                                 "key up Meta", "up middle", "released"}));
}

TEST(InputThread, ARefusedMessageLetsGoOfWhatIsHeldOnceWhatWaitsHasPlayed) {
  auto log = std::make_shared<InputLog>();
  auto spawned = spawn(platform::fake::input_factory(log));
  ASSERT_TRUE(spawned);
  const InputSender& sender = spawned.value();
  log->hold();
  sender.send(key(17, false));
  // Control has to be out of the queue before it is filled, or it would take up a place and the
  // last move would be refused.
  ASSERT_TRUE(log->wait_for(1));
  sender.send(key(65, false));
  // Starts at 1 because the "a" press already holds one place; the queue ends up exactly full.
  for (std::size_t i = 1; i < kMaxQueuedMessages; ++i)
    sender.send(event(InputKind::MouseMove, 0, static_cast<std::int32_t>(i)));
  // The queue is full: the key-ups are refused.
  sender.send(key(65, true));
  sender.send(key(17, true));
  log->let_go();
  ASSERT_TRUE(log->wait_for(2 + (kMaxQueuedMessages - 1)));
  // Sent after the backlog has played, so there is room for it. It must come after the two
  // releases that the refused messages brought about.
  sender.send(event(InputKind::MouseMove, 9, 9));
  ASSERT_TRUE(log->wait_for(2 + (kMaxQueuedMessages - 1) + 3)) << log->lines().back();
  const Lines lines = log->lines();
  EXPECT_EQ(lines[1], "key down a");
  EXPECT_EQ(lines[kMaxQueuedMessages], "move 0 " + std::to_string(kMaxQueuedMessages - 1));
  EXPECT_EQ(Lines(lines.end() - 3, lines.end()), (Lines{"key up a", "key up Control", "move 9 9"}));
}

}  // namespace
}  // namespace vl_agent::input
