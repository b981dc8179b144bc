/*
 * Keeps verifying keys by id and uses them to turn a signed envelope into a manifest. A key list
 * in text form fills the store, verify picks the key the envelope names, and with_next yields an
 * extended copy that to_spec can write out as text again.
 */
#include "vl_updater/trust_store.hpp"

#include "vl_protocol/b64.hpp"
#include "vl_protocol/utf8.hpp"

namespace vl_updater {

namespace manifest = vl_protocol::manifest;
namespace utf8 = vl_protocol::utf8;
using vl_protocol::err;
using vl_protocol::Result;

TrustStore TrustStore::parse(std::string_view spec) {
  TrustStore store;
  store.add_entries(spec);
  return store;
}

void TrustStore::add_entries(std::string_view spec) {
  while (true) {
    const std::size_t comma = spec.find(',');
    const std::string_view entry = spec.substr(0, comma);
    const std::size_t colon = entry.find(':');
    if (colon != std::string_view::npos) {
      if (auto key = vl_protocol::signing::parse_verifying_key(entry.substr(colon + 1))) {
        const std::string id(utf8::trim(entry.substr(0, colon)));
        // Reached only with a usable key, so a later broken entry for the same id leaves the
        // earlier key in place.
        keys_.insert_or_assign(id, *key);
      }
    }
    if (comma == std::string_view::npos) break;
    spec.remove_prefix(comma + 1);
  }
}

Result<manifest::UpdateManifest, UpdateError> TrustStore::verify(
    const manifest::SignedManifest& signed_manifest) const {
  const auto key = keys_.find(signed_manifest.key_id);
  if (key == keys_.end()) return err(UpdateError::unknown_key(signed_manifest.key_id));
  auto body = vl_protocol::b64::decode(signed_manifest.manifest_b64);
  if (!body) return err(UpdateError::malformed());
  auto signature = vl_protocol::b64::decode(signed_manifest.ed25519_sig_base64);
  if (!signature) return err(UpdateError::malformed());
  // The signature covers the decoded bytes, and those same bytes are parsed only after it holds.
  // The manifest's fields are not judged here; that is left to the caller.
  if (!vl_protocol::signing::verify(key->second, *body, *signature)) return err(UpdateError::bad_signature());
  auto parsed = manifest::read_manifest(*body);
  if (!parsed) return err(UpdateError::malformed());
  return std::move(parsed).value();
}

// Takes `m` as it is, so pass only a manifest that verify returned.
TrustStore TrustStore::with_next(const manifest::UpdateManifest& m) const {
  TrustStore next = *this;
  if (m.next_pubkeys && !utf8::trim(*m.next_pubkeys).empty()) next.add_entries(utf8::trim(*m.next_pubkeys));
  return next;
}

std::string TrustStore::to_spec() const {
  std::string out;
  // Ids cannot contain "," or ":", because add_entries splits there, so the joined text splits
  // back into the same entries.
  for (const auto& [id, key] : keys_) {
    if (!out.empty()) out.push_back(',');
    out.append(id);
    out.push_back(':');
    vl_protocol::b64::append_encoded(out, key.bytes());
  }
  return out;
}

}  // namespace vl_updater
