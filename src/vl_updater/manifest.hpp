// The signed update manifest as the update service publishes it: an envelope holding
// the base64 of the manifest proper, its Ed25519 signature and the signing key's id.
// Read-only records (nothing here writes them). Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vl_protocol/fields.hpp"
#include "vl_protocol/result.hpp"
#include "vl_protocol/time.hpp"

namespace vl_protocol::manifest {

struct SignedManifest {
  std::string manifest_b64;
  std::string ed25519_sig_base64;
  std::string key_id;
};

struct UpdateManifest {
  std::string product;
  std::string channel;
  std::string version;
  std::string platform;
  std::string package_url;
  std::string sha256;
  std::uint8_t rollout_percent = 0;
  std::optional<std::string> min_version;
  bool allow_downgrade = false;
  time::Timestamp published;
  std::vector<std::string> machines;
  std::optional<std::string> next_pubkeys;
};

// One JSON object (or the array of its values) followed only by white space. The
// error text is the reader's own; callers report only that reading failed.
Result<SignedManifest> read_signed(std::string_view text);
Result<UpdateManifest> read_manifest(std::span<const std::uint8_t> bytes);

}  // namespace vl_protocol::manifest

namespace vl_protocol::fields {

template <>
struct Record<manifest::SignedManifest> {
  using S = manifest::SignedManifest;
  static constexpr std::string_view name = "SignedManifest";
  static constexpr auto fields =
      std::make_tuple(req("manifestB64", &S::manifest_b64), req("ed25519SigBase64", &S::ed25519_sig_base64),
                      req("keyId", &S::key_id));
};

template <>
struct Record<manifest::UpdateManifest> {
  using M = manifest::UpdateManifest;
  static constexpr std::string_view name = "UpdateManifest";
  static constexpr auto fields = std::make_tuple(
      req("product", &M::product), req("channel", &M::channel), req("version", &M::version),
      req("platform", &M::platform), req("packageUrl", &M::package_url), req("sha256", &M::sha256),
      req("rolloutPercent", &M::rollout_percent),
      field<codec_for<std::optional<std::string>>>("minVersion", &M::min_version, Read::OptionalInObject),
      def("allowDowngrade", &M::allow_downgrade), req("published", &M::published),
      def("machines", &M::machines), opt("nextPubkeys", &M::next_pubkeys));
};

}  // namespace vl_protocol::fields
