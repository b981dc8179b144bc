/*
 * Weighs one manifest against this machine through a fixed chain of tests, where the first that
 * fails settles the answer. Identity comes first, then the machine list, version order and finally
 * the rollout share. The two functions at the end supply the installed version that such a
 * comparison needs, taking it from a small text file or from the built-in constant.
 */
#include "vl_updater/decide.hpp"

#include <fcntl.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <array>

#include "vl_protocol/ascii.hpp"
#include "vl_protocol/utf8.hpp"
#include "vl_protocol/version.hpp"
#include "vl_updater/semver.hpp"

namespace vl_updater {

namespace manifest = vl_protocol::manifest;
namespace utf8 = vl_protocol::utf8;
using vl_protocol::err;
using vl_protocol::Result;

namespace {

// A version file is a few bytes; anything longer is not one.
constexpr std::size_t kMaxVersionFileBytes = 4096;

}  // namespace

unsigned rollout_bucket(std::string_view machine_id, std::string_view version) {
  std::string input;
  input.reserve(machine_id.size() + version.size());
  input.append(machine_id).append(version);
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest.data());
  // Bytes 00 00 01 2C give 300, so bucket 0. The same machine and version always land in the same
  // bucket, so repeated checks agree, while a new version reshuffles the machines.
  const std::uint32_t head = (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) |
                             (std::uint32_t{digest[2]} << 8) | std::uint32_t{digest[3]};
  return head % 100;
}

bool machine_allowed(const manifest::UpdateManifest& m, std::string_view host_name) {
  if (m.machines.empty()) return true;
  const std::string_view host = utf8::trim(host_name);
  // Without this, a blank host name would match a blank entry in the list.
  if (host.empty()) return false;
  for (const auto& entry : m.machines)
    if (vl_protocol::ascii::equals_ignore_case(utf8::trim(entry), host)) return true;
  return false;
}

Result<Decision, UpdateError> decide(const manifest::UpdateManifest& m, std::string_view product,
                                     std::string_view channel, std::string_view current_version,
                                     std::string_view machine_id, std::string_view host_name) {
  if (m.product != product || m.channel != channel ||
      vl_protocol::version::normalize_platform(m.platform) != kPlatform)
    return err(UpdateError::mismatch());
  // Tested before any version is parsed, so an unlisted machine gets NotAllowed even when the
  // version texts are malformed.
  if (!machine_allowed(m, host_name)) return Decision{Decision::Kind::NotAllowed, std::nullopt};
  const auto current = semver::parse(current_version);
  const auto offered = semver::parse(m.version);
  if (!current || !offered) return err(UpdateError::malformed());
  const auto order = semver::compare(*offered, *current);
  if (order == 0) return Decision{Decision::Kind::UpToDate, std::nullopt};
  if (order < 0) {
    // A missing or unparsable min_version leaves no floor, and without one an older offer is
    // answered with UpToDate even if allow_downgrade is set.
    const auto floor = m.min_version ? semver::parse(*m.min_version) : std::nullopt;
    const bool may_downgrade = m.allow_downgrade && floor && semver::compare(*current, *floor) >= 0;
    if (!may_downgrade) return Decision{Decision::Kind::UpToDate, std::nullopt};
  }
  // Buckets run from 0 to 99, so 100 percent admits every machine, 0 admits none, and 25 admits
  // buckets 0 to 24.
  if (rollout_bucket(machine_id, m.version) >= m.rollout_percent)
    return Decision{Decision::Kind::NotInRollout, std::nullopt};
  return Decision{Decision::Kind::Update, m};
}

std::optional<std::string> installed_version(const std::filesystem::path& dir) {
  const int fd = ::open((dir / kVersionFile).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  // The spare byte tells a file of exactly 4096 bytes, which is accepted, from a longer one.
  std::string text(kMaxVersionFileBytes + 1, '\0');
  std::size_t used = 0;
  while (used < text.size()) {
    const ssize_t n = ::read(fd, text.data() + used, text.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Marks the file as too long, so a read error leaves through the size check below, after the
      // descriptor is closed.
      if (n < 0) used = text.size();  // unreadable
      break;
    }
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (used > kMaxVersionFileBytes) return std::nullopt;
  text.resize(used);
  if (!utf8::is_valid(text)) return std::nullopt;
  const std::string_view trimmed = utf8::trim(text);
  if (!semver::parse(trimmed)) return std::nullopt;
  return std::string(trimmed);
}

std::string current_version(const std::optional<std::filesystem::path>& install_dir) {
  if (install_dir) {
    if (auto found = installed_version(*install_dir)) {
      // A file saying 0.0.9 is ignored and 0.1.0 is reported.
      if (vl_protocol::version::is_newer(*found, kBuiltInVersion)) return *found;
    }
  }
  return std::string(kBuiltInVersion);
}

}  // namespace vl_updater
