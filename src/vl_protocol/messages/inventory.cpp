#include "vl_protocol/messages/inventory.hpp"

#include <algorithm>
#include <string_view>

#include "vl_protocol/utf8.hpp"
#include "vl_protocol/wol.hpp"

namespace vl_protocol::messages {

void DiskInfo::serialize(std::string& out) const {
  fields::write_object(out, *this);
}
Result<DiskInfo> DiskInfo::deserialize(const json::Value& v) {
  return fields::read_record<DiskInfo>(v);
}

void DefenderStatus::serialize(std::string& out) const {
  fields::write_object(out, *this);
}
Result<DefenderStatus> DefenderStatus::deserialize(const json::Value& v) {
  return fields::read_record<DefenderStatus>(v);
}

void Inventory::serialize(std::string& out) const {
  fields::write_object(out, *this);
}
Result<Inventory> Inventory::deserialize(const json::Value& v) {
  return fields::read_record<Inventory>(v);
}

namespace {

bool is_control(char32_t cp) {
  return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
}

// Keeps the first `limit` characters that are not control characters. Invalid
// UTF-8 (system texts may hold any bytes) becomes U+FFFD, as the JSON writer
// would send it anyway, so the result is valid text and a second pass keeps it.
std::string clip(std::string_view text, std::size_t limit) {
  std::string out;
  out.reserve(std::min(text.size(), limit * 4));
  std::size_t kept = 0;
  std::size_t i = 0;
  while (i < text.size() && kept < limit) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      ++i;
      if (is_control(byte)) continue;
      out.push_back(static_cast<char>(byte));
    } else if (auto d = utf8::decode(text.substr(i))) {
      i += d->length;
      if (is_control(d->code_point)) continue;
      out.append(text.substr(i - d->length, d->length));
    } else {
      i += utf8::invalid_prefix_length(text.substr(i));
      utf8::append(out, utf8::kReplacement);
    }
    ++kept;
  }
  return out;
}

void clip_in_place(std::string& text, std::size_t limit) {
  text = clip(text, limit);
}

bool blank(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto d = utf8::decode(text.substr(i));
    if (!d || !utf8::is_white_space(d->code_point)) return false;
    i += d->length;
  }
  return true;
}

// Clips a present text; one left empty or blank becomes none.
void clip_optional(std::optional<std::string>& text, std::size_t limit) {
  if (!text) return;
  clip_in_place(*text, limit);
  if (blank(*text)) text.reset();
}

// Unicast addresses only, in the one written form; a repeat of the entry just
// before is dropped, so the same interface listed twice counts once.
std::vector<std::string> clean_macs(const std::vector<std::string>& macs, std::size_t limit) {
  std::vector<std::string> out;
  for (const auto& text : macs) {
    auto mac = wol::parse_mac(text);
    if (!mac) continue;
    std::string formatted = wol::format_mac(*mac);
    if (!out.empty() && out.back() == formatted) continue;
    out.push_back(std::move(formatted));
  }
  if (out.size() > limit) out.resize(limit);
  return out;
}

}  // namespace

Inventory Inventory::sanitized() const& {
  return Inventory(*this).sanitized();
}

Inventory Inventory::sanitized() && {
  clip_in_place(os_name, kMaxOsText);
  clip_in_place(os_version, kMaxOsText);
  clip_in_place(kernel, kMaxOsText);
  clip_in_place(cpu, kMaxCpu);
  clip_in_place(user, kMaxUser);

  if (disks.size() > kMaxDisks) disks.resize(kMaxDisks);
  for (auto& disk : disks) clip_in_place(disk.mount, kMaxMount);

  if (local_ips.size() > kMaxLocalIps) local_ips.resize(kMaxLocalIps);
  for (auto& ip : local_ips) clip_in_place(ip, kMaxIpText);

  macs = clean_macs(macs, kMaxMacs);

  clip_optional(manufacturer, kMaxHardwareText);
  clip_optional(model, kMaxHardwareText);
  clip_optional(serial, kMaxHardwareText);
  clip_optional(last_update_install, kMaxUpdateInstall);

  if (bitlocker_system && *bitlocker_system != "on" && *bitlocker_system != "off" &&
      *bitlocker_system != "suspended")
    bitlocker_system = "unknown";

  if (battery_percent && *battery_percent > kMaxBatteryPercent) battery_percent = kMaxBatteryPercent;
  return std::move(*this);
}

}  // namespace vl_protocol::messages
