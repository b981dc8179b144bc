/*
 * Turns a command into its text by visiting the variant with one overload for each alternative; an
 * alternative added without an overload stops the build instead of yielding empty text.
 */
#include "vl_protocol/sysupdate.hpp"

namespace vl_protocol::sysupdate {

namespace {

struct Formatter {
  std::string operator()(const SysUpdateCmd::SetChannel& c) const { return "set-channel " + c.channel; }
  std::string operator()(const SysUpdateCmd::CheckUpdatesNow&) const { return "check-updates-now"; }
  std::string operator()(const SysUpdateCmd::Status&) const { return "status"; }
};

}  // namespace

std::string format_cmd(const SysUpdateCmd& cmd) {
  return std::visit(Formatter{}, cmd.value);
}

}  // namespace vl_protocol::sysupdate
