// Ids in any of the accepted forms read back from the one written form.
#include "fuzz.hpp"
#include "vl_protocol/uuid.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vl_protocol::Uuid;
  auto id = Uuid::parse(vl_fuzz::text_of(data, size));
  if (!id) return 0;
  auto again = Uuid::parse(id->to_string());
  vl_fuzz::require(again && *again == *id, "a written id reads back equal");
  return 0;
}
