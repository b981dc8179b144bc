#include "vl_agent/platform/x11/clipboard_xcb.hpp"

#include <gtest/gtest.h>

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
