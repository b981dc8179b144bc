#include "vl_agent/engine/display_text.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/hostile_branding.hpp"

namespace vl_agent::net {
namespace {

TEST(DisplayText, KeepsWordsApartAndDropsWhatCanHideText) {
  struct Row {
    std::string in;
    std::size_t max;
    std::string line;   // display_line
    std::string lines;  // display_lines
  };
  const Row table[] = {
      {"Ann Tech", 128, "Ann Tech", "Ann Tech"},
      // Line breaks: LF, CR LF as one, a lone CR, VT, FF, line and paragraph separators.
      {"Line one\nLine two", 128, "Line one Line two", "Line one\nLine two"},
      {"a\r\nb\rc\vd\fe", 128, "a b c d e", "a\nb\nc\nd\ne"},
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9"
       "c",
       128, "a b c", "a\nb\nc"},
      {"\n\n", 128, "  ", "\n\n"},
      {"a\r\n\r\nb", 128, "a  b", "a\n\nb"},
      {"col\tcol", 128, "col col", "col col"},
      // Other C0 and C1 controls go, NEL among them; a no-break space stays.
      {"Ann\x01\x1b[2J\x7f!", 128, "Ann[2J!", "Ann[2J!"},
      {"a\xc2\x80\xc2\x85\xc2\x9f\xc2\xa0z", 128, "a\xc2\xa0z", "a\xc2\xa0z"},
      // RLO and LRE..PDF, LRI..PDI: the spoofing controls.
      {"Bob \xe2\x80\xae"
       "gnp.exe",
       128, "Bob gnp.exe", "Bob gnp.exe"},
      {"\xe2\x80\xaa"
       "x\xe2\x80\xac"
       "\xe2\x81\xa6"
       "y\xe2\x81\xa9"
       "\xe2\x81\xa7\xe2\x81\xa8",
       128, "xy", "xy"},
      // Deprecated shaping controls and interlinear annotation: gone, the text between stays.
      {"1\xe2\x81\xaa"
       "2\xe2\x81\xaf"
       "3",
       128, "123", "123"},
      {"\xef\xbf\xb9"
       "base\xef\xbf\xba"
       "note\xef\xbf\xbb",
       128, "basenote", "basenote"},
      // A bare direction mark and the zero-width joiner stay.
      {"\xe2\x80\x8f"
       "mark\xe2\x80\x8d",
       128,
       "\xe2\x80\x8f"
       "mark\xe2\x80\x8d",
       "\xe2\x80\x8f"
       "mark\xe2\x80\x8d"},
      // Invalid bytes, a truncated sequence at the end and a CR at the end.
      {"\xff"
       "ok\xe2\x80",
       128,
       "\xef\xbf\xbd"
       "ok\xef\xbf\xbd",
       "\xef\xbf\xbd"
       "ok\xef\xbf\xbd"},
      {"end\r", 128, "end ", "end\n"},
      // Cut after cleaning, counting characters; a shown break counts as one.
      {std::string(130, 'n'), 128, std::string(128, 'n'), std::string(128, 'n')},
      {std::string(3, '\x01') + std::string(128, 'e') + "!", 128, std::string(128, 'e'),
       std::string(128, 'e')},
      {"\xc3\xa9\xc3\xa9\xc3\xa9", 2, "\xc3\xa9\xc3\xa9", "\xc3\xa9\xc3\xa9"},
      {"ab\r\ncd", 3, "ab ", "ab\n"},
      {"", 128, "", ""},
  };
  for (const auto& row : table) {
    EXPECT_EQ(display_line(row.in, row.max), row.line) << row.in;
    EXPECT_EQ(display_lines(row.in, row.max), row.lines) << row.in;
  }
  EXPECT_EQ(display_line("no\tlimit\n"), "no limit ");
}

TEST(DisplayText, BrandingShowsEveryTextCleanedAndCut) {
  const auto b = vl_test::hostile_branding();
  const auto shown = display_branding(b.sent);
  EXPECT_EQ(shown.product_name, b.shown.product_name);
  EXPECT_EQ(shown.company_name, b.shown.company_name);
  EXPECT_EQ(shown.primary_color, b.shown.primary_color);
  EXPECT_EQ(shown.accent_color, b.shown.accent_color);
  EXPECT_EQ(shown.logo_png, b.shown.logo_png);
  EXPECT_EQ(shown.support_text, b.shown.support_text);
  EXPECT_EQ(shown.support_url, b.shown.support_url);
  // The built-in branding and a plain one are shown as they are.
  const auto plain = vl_protocol::messages::Branding::default_branding();
  EXPECT_EQ(display_branding(plain), plain);
}

}  // namespace
}  // namespace vl_agent::net
