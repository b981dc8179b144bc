#include "vl_agent/ipc/messages.hpp"

#include <array>
#include <cstddef>
#include <utility>

namespace vl_agent::ipc {

namespace fields = vl_protocol::fields;

namespace {

constexpr std::string_view kInName = "In";

template <class T>
constexpr std::size_t index_of() {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    std::size_t index = 0;
    (void)((std::is_same_v<std::variant_alternative_t<I, In>, T> ? (index = I, true) : false) || ...);
    return index;
  }
  (std::make_index_sequence<std::variant_size_v<In>>{});
}

}  // namespace

vl_protocol::Result<In> read_request(std::string_view line) {
  vl_protocol::json::Parser parser(line);
  auto scanned = fields::scan_tagged(parser, fields::kUnionTags<In>, kInName);
  if (!scanned) return vl_protocol::err(std::move(scanned).error());
  // The buffered tree holds a copy of any password; it is overwritten before it is freed,
  // whatever the reading's outcome.
  struct WipeSecrets {
    fields::TaggedInput& in;
    ~WipeSecrets() { fields::wipe_secrets<In>(in); }
  } const wipe_secrets{*scanned};
  // The requests without fields take any further array elements, as they take any keys.
  if (scanned->array_form &&
      (scanned->tag == index_of<requests::Disconnect>() || scanned->tag == index_of<requests::Status>()))
    scanned->items.clear();
  using Reader = vl_protocol::Result<In> (*)(const fields::TaggedInput&, std::string_view);
  static constexpr auto readers = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<Reader, sizeof...(I)>{&fields::detail::read_alternative<In, I>...};
  }
  (std::make_index_sequence<std::variant_size_v<In>>{});
  // A refused request would free what it had read of a password unwiped: the request is
  // first read from a copy without the passwords (what is refused does not depend on them),
  // and only a request that will be taken is read from the tree that holds them.
  fields::TaggedInput blanked = *scanned;
  fields::wipe_secrets<In>(blanked);
  auto checked = readers[scanned->tag](blanked, kInName);
  if (!checked) return checked;
  auto trailing = fields::check_trailing(parser);
  if (!trailing) return vl_protocol::err(trailing.error());
  return readers[scanned->tag](*scanned, kInName);
}

std::string write_event(const Out& event) {
  std::string out;
  fields::write_union(out, event);
  return out;
}

}  // namespace vl_agent::ipc
