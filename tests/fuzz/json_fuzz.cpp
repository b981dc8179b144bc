// The JSON reader: whatever reads writes back, reads again equal, and indents
// like the pretty writer; checking a value without keeping it (whole or in
// outline) ends where reading it does, with the same error.
#include "fuzz.hpp"
#include "vl_protocol/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = vl_protocol::json;
  const std::string_view text = vl_fuzz::text_of(data, size);
  json::Parser reading(text);
  json::Parser skipping(text);
  json::Parser outlining(text);
  json::Value whole;
  json::Value outline;
  const bool read = reading.read_value(whole, 0);
  vl_fuzz::require(skipping.skip_value(0) == read && outlining.read_outline(outline, 0) == read,
                   "skipping and outlining agree with reading");
  if (read) {
    vl_fuzz::require(skipping.position() == reading.position() && outlining.position() == reading.position(),
                     "skipping ends where reading ends");
    vl_fuzz::require(outline.kind == whole.kind && json::describe(outline) == json::describe(whole),
                     "an outline describes its value");
  } else {
    vl_fuzz::require(skipping.take_error().display() == reading.take_error().display(),
                     "skipping fails as reading does");
  }
  auto v = json::parse(text);
  if (!v) return 0;
  const std::string compact = json::to_string(*v);
  auto again = json::parse(compact);
  vl_fuzz::require(again && *again == *v, "written JSON reads back equal");
  vl_fuzz::require(json::to_string(*again) == compact, "written JSON is stable");
  vl_fuzz::require(json::indent(compact) == json::to_pretty_string(*v), "indenting gives the pretty form");
  (void)json::describe(*v);
  return 0;
}
