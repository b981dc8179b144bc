// Times: every text a reader accepts is written in a form the same reader reads
// back to the same instant.
#include "fuzz.hpp"
#include "vl_protocol/time.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace time = vl_protocol::time;
  const auto text = vl_fuzz::text_of(data, size);
  if (auto t = time::parse_rfc3339_strict(text)) {
    auto again = time::parse_rfc3339_strict(time::format_rfc3339(*t));
    vl_fuzz::require(again && *again == *t, "a strictly read time reads back");
  }
  if (auto t = time::parse_rfc3339_lenient(text)) {
    auto again = time::parse_rfc3339_lenient(time::format_rfc3339(*t));
    vl_fuzz::require(again && *again == *t, "a leniently read time reads back");
    (void)time::utc_date_compact(*t);
  }
  return 0;
}
