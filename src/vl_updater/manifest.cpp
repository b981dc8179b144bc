#include "vl_updater/manifest.hpp"

#include "vl_protocol/json.hpp"

namespace vl_protocol::manifest {

namespace {

// In the array form the manifest needs its values up to `published`; only the
// allow-list and the next keys may be left off the end.
constexpr std::size_t kRequiredManifestElements = 10;

template <class T>
Result<T> read(std::string_view text) {
  auto tree = json::parse(text);
  if (!tree) return err(tree.error().display());
  return fields::read_record<T>(*tree);
}

}  // namespace

Result<SignedManifest> read_signed(std::string_view text) {
  return read<SignedManifest>(text);
}

Result<UpdateManifest> read_manifest(std::span<const std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto tree = json::parse(text);
  if (!tree) return err(tree.error().display());
  if (tree->is_array() && tree->items.size() < kRequiredManifestElements)
    return err(fields::invalid_length(tree->items.size(), "struct UpdateManifest with 12 elements"));
  return fields::read_record<UpdateManifest>(*tree);
}

}  // namespace vl_protocol::manifest
