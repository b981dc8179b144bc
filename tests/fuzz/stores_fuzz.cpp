// Files in the data directory: the first byte picks the store, the rest is the
// file. What reads must write and read back equal.
#include "fuzz.hpp"
#include "vl_agent/state/cmdpass.hpp"
#include "vl_agent/state/config.hpp"
#include "vl_agent/state/enrollment.hpp"
#include "vl_agent/state/trust.hpp"
#include "vl_protocol/messages/branding.hpp"
#include "vl_protocol/messages/features.hpp"
#include "vl_protocol/trustpins.hpp"

namespace {

// Text that a reader refuses ends the case without a check; accepted text is written out, read
// again and compared, and a difference aborts through require. round_trip does this for the record
// types that share the generic JSON field functions, while the other stores go through their own
// readers and writers.
template <class T>
void round_trip(std::string_view text, const char* property) {
  auto record = vl_protocol::fields::object_from_json<T>(text);
  if (!record) return;
  auto again = vl_protocol::fields::object_from_json<T>(vl_protocol::fields::to_pretty_json(*record));
  vl_fuzz::require(again && *again == *record, property);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Without a first byte there is nothing to pick by, and size - 1 would wrap around.
  if (size == 0) return 0;
  const auto text = vl_fuzz::text_of(data + 1, size - 1);
  // The remainder is 0 to 6, so default takes only 6: a first byte of 13 lands there, 14 in case
  // 0.
  switch (data[0] % 7) {
    case 0:
      round_trip<vl_agent::config::AgentConfig>(text, "config.json reads back");
      break;
    case 1:
      round_trip<vl_agent::trust::TrustFile>(text, "trust.json reads back");
      break;
    case 2:
      round_trip<vl_agent::enrollment::Enrollment>(text, "enrollment.json reads back");
      break;
    case 3:
      // The second result is compared whole, so a failed second read also breaks the property.
      if (auto record = vl_agent::cmdpass::parse_record(text))
        vl_fuzz::require(vl_agent::cmdpass::parse_record(vl_agent::cmdpass::to_json(*record)) == record,
                         "a password record reads back");
      break;
    case 4: {
      // No refusal is tested here: whatever text comes in, the resulting pins must survive the
      // round trip.
      const auto pins = vl_protocol::trustpins::read_learned(text);
      vl_fuzz::require(vl_protocol::trustpins::read_learned(vl_protocol::trustpins::to_json(pins)) == pins,
                       "learned pins read back");
      (void)vl_protocol::trustpins::merge(pins, {}, {}, 1'700'000'000);
      break;
    }
    case 5:
      if (auto branding = vl_protocol::messages::Branding::from_json(text)) {
        auto again = vl_protocol::messages::Branding::from_json(branding->to_json());
        vl_fuzz::require(again && *again == *branding, "branding.json reads back");
      }
      break;
    default:
      if (auto features = vl_protocol::messages::Features::from_json(text)) {
        auto again = vl_protocol::messages::Features::from_json(features->to_json());
        vl_fuzz::require(again && *again == *features, "the policy file reads back");
      }
      break;
  }
  return 0;
}
