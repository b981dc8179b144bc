#include "vl_agent/platform/x11/clipboard_xcb.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "support/x_probe.hpp"
#include "support/xvfb.hpp"

namespace vl_agent::platform::x11 {
namespace {

// Long enough for INCR both ways: past our piece size and past xclip's one-request limit.
std::string large_text() {
  std::string text;
  while (text.size() < 1536 * 1024) text += "line " + std::to_string(text.size()) + " \xc3\xa9\xe2\x82\xac\n";
  return text;
}

class XcbClipboardTest : public ::testing::Test {
 protected:
  std::unique_ptr<Clipboard> open() {
    auto board = open_xcb_clipboard(display());
    if (!board) ADD_FAILURE() << board.error().text;
    return board ? std::move(board).value() : nullptr;
  }

  void SetUp() override {
    std::string error;
    server_ = vl_test::Xvfb::start({640, 480, 24}, &error);
    ASSERT_TRUE(server_) << error;
  }
  const std::string& display() const { return server_->display(); }

  std::unique_ptr<vl_test::Xvfb> server_;
};

TEST_F(XcbClipboardTest, ATextSetHereIsPastedElsewhere) {
  const std::string texts[] = {"hello",
                               "Gr\xc3\xbc\xc3\x9f"
                               "e \xe2\x82\xac \xf0\x9f\x98\x80",
                               "", large_text()};
  for (const auto& text : texts) {
    auto board = open();
    ASSERT_TRUE(board);
    ASSERT_TRUE(board->set_text(text)) << text.size();
    board.reset();  // the text outlives the object that set it
    const auto pasted = vl_test::x11::xclip_read(display());
    ASSERT_TRUE(pasted) << text.size();
    EXPECT_TRUE(*pasted == text) << "sizes " << pasted->size() << " and " << text.size();
  }
}

TEST_F(XcbClipboardTest, ReadsTheTextAnotherClientServes) {
  const std::string texts[] = {"plain", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\nzwei", large_text()};
  for (const auto& text : texts) {
    const auto xclip = vl_test::x11::xclip_serve(display(), text);
    auto got = open()->get_text();
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_TRUE(got.value() == text) << "sizes " << got.value().size() << " and " << text.size();
  }
}

TEST_F(XcbClipboardTest, ReadsLatin1StringsAsUtf8) {
  const auto xclip = vl_test::x11::xclip_serve(display(), "caf\xe9", "STRING");
  auto got = open()->get_text();
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got.value(), "caf\xc3\xa9");
}

TEST_F(XcbClipboardTest, AnEmptyClipboardOrAnImageHasNoText) {
  auto empty = open()->get_text();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, ClipboardError::Kind::NoText);

  const auto xclip = vl_test::x11::xclip_serve(display(), "\x89PNG\r\n\x1a\n", "image/png");
  auto image = open()->get_text();
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().kind, ClipboardError::Kind::NoText);
}

TEST_F(XcbClipboardTest, ALaterSetReplacesTheEarlierOne) {
  ASSERT_TRUE(open()->set_text("first"));
  ASSERT_TRUE(open()->set_text("second"));
  auto got = open()->get_text();
  ASSERT_TRUE(got);
  EXPECT_EQ(got.value(), "second");
  EXPECT_EQ(vl_test::x11::xclip_read(display()), "second");
}

// A reader that takes a large text piece by piece while a new text replaces it gets the
// whole text: the old owner goes only once the server has applied its closing piece.
TEST_F(XcbClipboardTest, AReaderTakingALargeTextWhileItIsReplacedGetsAllOfIt) {
  // Many pieces, so that the reader is surely held in the middle.
  std::string old_text;
  while (old_text.size() < 16 * kSelectionChunkBytes) old_text += large_text();
  const std::size_t pieces = (old_text.size() + kSelectionChunkBytes - 1) / kSelectionChunkBytes;
  ASSERT_GT(pieces, 1u);
  ASSERT_TRUE(open()->set_text(old_text));

  // Sees the reader's window come and every new value of a property on it.
  xcb_connection_t* c = xcb_connect(display().c_str(), nullptr);
  ASSERT_FALSE(xcb_connection_has_error(c));
  const std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> watch(c, xcb_disconnect);
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  const std::uint32_t substructure = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &substructure);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));

  vl_test::x11::Child reader({"xclip", "-o", "-selection", "clipboard"}, display());
  xcb_window_t window = XCB_NONE;
  std::size_t new_values = 0;
  const auto count = [&](const xcb_generic_event_t& ev) {
    const auto type = ev.response_type & 0x7f;
    if (type == XCB_CREATE_NOTIFY && window == XCB_NONE) {
      window = reinterpret_cast<const xcb_create_notify_event_t&>(ev).window;
      const std::uint32_t property_change = XCB_EVENT_MASK_PROPERTY_CHANGE;
      xcb_change_window_attributes(c, window, XCB_CW_EVENT_MASK, &property_change);
      xcb_flush(c);
    }
    if (type != XCB_PROPERTY_NOTIFY) return false;
    const auto& pn = reinterpret_cast<const xcb_property_notify_event_t&>(ev);
    if (pn.window != window || pn.state != XCB_PROPERTY_NEW_VALUE) return false;
    ++new_values;
    return true;
  };
  // Hold the reader still as soon as the owner has written to it.
  ASSERT_TRUE(vl_test::x11::wait_for_x_event(c, std::chrono::seconds(10), count)) << "the reader never read";
  ASSERT_TRUE(reader.pause());
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
    count(*ev);
    std::free(ev);
  }
  // The INCR announcement, the pieces and the closing empty piece: not all of them yet.
  ASSERT_LT(new_values, pieces + 2) << "the transfer ended before the new text came";

  ASSERT_TRUE(open()->set_text("the new text"));
  reader.resume();
  std::string pasted;
  const auto status = reader.finish_within(std::chrono::seconds(20), pasted);
  ASSERT_TRUE(status) << "the reader never saw the end of the transfer (" << pasted.size() << " bytes)";
  ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_TRUE(pasted == old_text || pasted == "the new text") << pasted.size() << " bytes";
}

TEST(XcbClipboardOpen, FailsWithoutADisplay) {
  for (const char* display : {"", ":4093"}) {
    auto board = open_xcb_clipboard(display);
    ASSERT_FALSE(board) << display;
    EXPECT_EQ(board.error().kind, ClipboardError::Kind::Failed);
    EXPECT_FALSE(board.error().text.empty());
  }
}

}  // namespace
}  // namespace vl_agent::platform::x11
