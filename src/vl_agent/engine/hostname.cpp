/*
 * Takes the machine's name from the environment first, then from a file, with a fixed word for a
 * file that cannot be read or is not valid UTF-8.
 */
#include "vl_agent/engine/hostname.hpp"

#include <fstream>
#include <sstream>

#include "vl_protocol/utf8.hpp"

namespace vl_agent::net {

std::string hostname(const runtime::Environment& env, const std::filesystem::path& etc_hostname) {
  if (auto name = env.text_var("COMPUTERNAME")) return *name;
  if (auto name = env.text_var("HOSTNAME")) return *name;
  std::ifstream in(etc_hostname, std::ios::binary);
  if (!in) return "unknown";
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return "unknown";
  const std::string raw = text.str();
  if (!vl_protocol::utf8::is_valid(raw)) return "unknown";
  // An empty file gives an empty name, not "unknown".
  return std::string(vl_protocol::utf8::trim(raw));
}

}  // namespace vl_agent::net
