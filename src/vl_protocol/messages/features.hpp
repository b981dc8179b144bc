// The capability flags of a session: requested by the hub, limited by the
// local policy, shown in the consent prompt, granted in the session channel
// and stored in policy.json. A plain value; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vl_protocol/fields.hpp"
#include "vl_protocol/json.hpp"
#include "vl_protocol/result.hpp"

namespace vl_protocol::messages {

// A flag missing on read is true: the default is the all-on set.
struct Features {
  bool control = true;
  bool commands = true;
  bool software = true;
  bool rdp = true;
  bool windows_update = true;
  bool chat = true;
  bool files = true;
  bool screen = true;

  static Features all_off() { return {false, false, false, false, false, false, false, false}; }

  // Flag by flag: on only when on in both.
  Features intersect(const Features& other) const;
  // The consent prompt's labels: one screen label first, then the other flags that are on.
  std::vector<std::string> describe() const;

  // Compact object with all eight keys in declaration order.
  void serialize(std::string& out) const;
  std::string to_json() const;
  // The policy.json form: one flag a line, two-space indent, no final line break.
  std::string to_pretty() const;
  // An object for audit details (written with sorted keys like every run-time object).
  json::Value to_value() const;

  // From a JSON value inside a message (object or array form).
  static Result<Features> deserialize(const json::Value& v);
  // From a whole text, e.g. the bytes of policy.json.
  static Result<Features> from_json(std::string_view text);

  bool operator==(const Features&) const = default;
};

}  // namespace vl_protocol::messages

namespace vl_protocol::fields {
template <>
struct Record<messages::Features> {
  using F = messages::Features;
  static constexpr std::string_view name = "Features";
  static constexpr auto fields = std::make_tuple(
      def("control", &F::control), def("commands", &F::commands), def("software", &F::software),
      def("rdp", &F::rdp), def("windowsUpdate", &F::windows_update), def("chat", &F::chat),
      def("files", &F::files), def("screen", &F::screen));
};
}  // namespace vl_protocol::fields
