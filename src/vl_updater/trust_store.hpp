// The update-signing keys: built from the configuration's key list for one check,
// verifying the manifest envelope, and growing by the manifest's next keys (keys are
// only ever added or replaced). A plain value; any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "vl_protocol/result.hpp"
#include "vl_protocol/signing.hpp"
#include "vl_updater/error.hpp"
#include "vl_updater/manifest.hpp"

namespace vl_updater {

class TrustStore {
 public:
  // "id:base64key,id:base64key"; entries without ":" or with an unusable key are
  // skipped; ids are trimmed; a later id replaces an earlier one. Never fails.
  static TrustStore parse(std::string_view spec);

  // Checks the envelope's signature with the key it names and reads the manifest.
  vl_protocol::Result<vl_protocol::manifest::UpdateManifest, UpdateError> verify(
      const vl_protocol::manifest::SignedManifest& signed_manifest) const;

  // A copy with the manifest's non-blank nextPubkeys added (equal ids replaced).
  TrustStore with_next(const vl_protocol::manifest::UpdateManifest& manifest) const;

  // Ids in byte order, each "id:base64key", joined by "," without blanks.
  std::string to_spec() const;

  std::size_t size() const { return keys_.size(); }

 private:
  void add_entries(std::string_view spec);

  // Ordered by id bytes, which is the order to_spec writes.
  std::map<std::string, vl_protocol::signing::VerifyingKey, std::less<>> keys_;
};

}  // namespace vl_updater
