// The JSON reader: whatever reads writes back, reads again equal, and indents
// like the pretty writer.
#include "fuzz.hpp"
#include "vl_protocol/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = vl_protocol::json;
  auto v = json::parse(vl_fuzz::text_of(data, size));
  if (!v) return 0;
  const std::string compact = json::to_string(*v);
  auto again = json::parse(compact);
  vl_fuzz::require(again && *again == *v, "written JSON reads back equal");
  vl_fuzz::require(json::to_string(*again) == compact, "written JSON is stable");
  vl_fuzz::require(json::indent(compact) == json::to_pretty_string(*v), "indenting gives the pretty form");
  (void)json::describe(*v);
  return 0;
}
