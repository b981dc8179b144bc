/*
 * Runs clean_for_display over a table of raw strings and length limits and compares each result
 * byte for byte, so the rows together fix what is dropped, what is kept and how the limit counts.
 */
#include "vl_agent/engine/consent_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vl_agent::net {
namespace {

TEST(ConsentText, DropsControlAndBidiCharactersAndCutsAfterCleaning) {
  struct Row {
    std::string in;
    std::size_t max;
    std::string out;
  };
  // The limit counts characters, not bytes, after cleaning: two of three two-byte letters fit in
  // 2, and the three leading \x01 take no room from the 128 e's, so only the final ! is cut.
  const Row table[] = {
      {"Ann Tech", 128, "Ann Tech"},
      {"Ann\nApproved by IT\r\t\x7f", 128, "AnnApproved by IT"},
      {"a\xc2\x80\xc2\x9f\xc2\xa0z", 128, "a\xc2\xa0z"},  // C1 dropped, no-break space kept
      // RLO and LRE..PDF, LRI..PDI: the spoofing controls.
      {"Bob \xe2\x80\xae"
       "gnp.exe",
       128, "Bob gnp.exe"},
      {"\xe2\x80\xaa"
       "x\xe2\x80\xac"
       "\xe2\x81\xa6"
       "y\xe2\x81\xa9"
       "\xe2\x81\xa7\xe2\x81\xa8",
       128, "xy"},
      {"\xe2\x80\x8f"
       "mark",
       128,
       "\xe2\x80\x8f"
       "mark"},  // a bare direction mark stays
      {"\xff"
       "ok",
       128,
       "\xef\xbf\xbd"
       "ok"},
      {std::string(130, 'n'), 128, std::string(128, 'n')},
      {std::string(3, '\x01') + std::string(128, 'e') + "!", 128, std::string(128, 'e')},
      {"\xc3\xa9\xc3\xa9\xc3\xa9", 2, "\xc3\xa9\xc3\xa9"},
  };
  for (const auto& row : table) EXPECT_EQ(clean_for_display(row.in, row.max), row.out) << row.in;
}

}  // namespace
}  // namespace vl_agent::net
