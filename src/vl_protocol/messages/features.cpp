/*
 * Combines and describes session capability flags and converts them to and from JSON. The
 * conversions share the field table in the header: to_json produces the text, which to_pretty
 * indents and to_value parses again into a sorted value.
 */
#include "vl_protocol/messages/features.hpp"

namespace vl_protocol::messages {

Features Features::intersect(const Features& o) const {
  // Values are matched to members by position, so this order must follow the declaration. A new
  // flag left out here would silently take its default, true, even when both inputs have it off.
  return {control && o.control,
          commands && o.commands,
          software && o.software,
          rdp && o.rdp,
          windows_update && o.windows_update,
          chat && o.chat,
          files && o.files,
          screen && o.screen};
}

std::vector<std::string> Features::describe() const {
  std::vector<std::string> labels;
  // Screen adds a label either way, so the list is never empty: with all flags off it holds just
  // the "no screen" text.
  labels.emplace_back(screen ? "view screen" : "no screen (files & commands session)");
  const std::pair<bool, const char*> others[] = {
      {control, "control mouse and keyboard"}, {commands, "run commands"},
      {software, "manage software"},           {rdp, "Remote Desktop"},
      {windows_update, "Windows Update"},      {chat, "chat"},
      {files, "browse and transfer files"},
  };
  for (const auto& [on, label] : others)
    if (on) labels.emplace_back(label);
  return labels;
}

void Features::serialize(std::string& out) const {
  fields::write_object(out, *this);
}

std::string Features::to_json() const {
  return fields::to_json(*this);
}

std::string Features::to_pretty() const {
  return json::indent(to_json());
}

json::Value Features::to_value() const {
  return json::sorted(*json::parse(to_json()));
}

Result<Features> Features::deserialize(const json::Value& v) {
  return fields::read_record<Features>(v);
}

Result<Features> Features::from_json(std::string_view text) {
  return fields::from_json<Features>(text);
}

}  // namespace vl_protocol::messages
