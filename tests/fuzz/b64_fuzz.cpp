// Base64 texts: the strict reader and the unpadded forms of pasted keys.
#include "fuzz.hpp"
#include "vl_protocol/b64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace b64 = vl_protocol::b64;
  const auto text = vl_fuzz::text_of(data, size);
  if (auto bytes = b64::decode(text)) {
    auto again = b64::decode(b64::encode(*bytes));
    vl_fuzz::require(again && *again == *bytes, "encoded bytes decode back equal");
  }
  for (auto alphabet : {b64::Alphabet::Standard, b64::Alphabet::UrlSafe})
    (void)b64::decode_unpadded(text, alphabet);
  return 0;
}
