/*
 * Lower-cases a name one code point at a time, so the result can differ from the input in byte
 * length.
 */
#include "vl_agent/session/name_case.hpp"

#include <locale.h>
#include <wctype.h>

#include "vl_protocol/utf8.hpp"

namespace vl_agent::files {

std::string lower_case(std::string_view name) {
  // Created once and kept for the life of the process; if it cannot be created, the ASCII branch
  // below is used.
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  std::string out;
  out.reserve(name.size());
  while (!name.empty()) {
    const auto d = vl_protocol::utf8::decode(name);
    if (!d) {
      vl_protocol::utf8::append(out, vl_protocol::utf8::kReplacement);
      name.remove_prefix(vl_protocol::utf8::invalid_prefix_length(name));
      continue;
    }
    char32_t cp = d->code_point;
    if (utf8 != locale_t{}) {
      const auto l = ::towlower_l(static_cast<wint_t>(cp), utf8);
      // A result that is no valid code point could not be encoded, so the original is kept.
      if (l <= 0x10FFFF && !(l >= 0xD800 && l <= 0xDFFF)) cp = static_cast<char32_t>(l);
    } else if (cp >= 'A' && cp <= 'Z') {
      cp += 'a' - 'A';
    }
    vl_protocol::utf8::append(out, cp);
    name.remove_prefix(d->length);
  }
  return out;
}

}  // namespace vl_agent::files
