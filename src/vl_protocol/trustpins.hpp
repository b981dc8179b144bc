// The rules behind the agent's extra trust: the manual trust text (one entry a
// line) and the pins learned from the hub over verified wss connections
// (kept 60 days, at most 8). The trust store keeps both texts and passes them
// in with the current time. Pure functions; any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vl_protocol/fields.hpp"

namespace vl_protocol::trustpins {

// Enough for a hub that rotates its certificate now and then; bounds the file.
inline constexpr std::size_t kMaxLearnedPins = 8;
// A pin the hub stopped announcing is dropped after 60 days.
inline constexpr std::int64_t kMaxPinAgeSecs = 5'184'000;
// Longer announced texts are ignored: a PEM certificate chain fits well within it.
inline constexpr std::size_t kMaxAnnouncedPinBytes = 16'384;

struct LearnedPin {
  std::string pin;         // canonical entry text (norm)
  std::int64_t added = 0;  // Unix seconds of the last announcement
  bool operator==(const LearnedPin&) const = default;
};

// Unix seconds now; 0 when the clock is before 1970.
std::int64_t now();
std::int64_t unix_seconds(std::chrono::system_clock::time_point t);

// True when the hub acknowledged the registration and the address is a wss one.
bool may_learn(std::string_view server_address, bool registered);

// The canonical text of an entry: "spki:" and hex pairs for a key pin, hex
// pairs for a fingerprint, a PEM text or anything else trimmed.
std::string norm(std::string_view entry);

// The learned-pins text read back; empty when it is not a valid list.
std::vector<LearnedPin> read_learned(std::string_view text);
std::string to_json(const std::vector<LearnedPin>& pins);

// Announced pins first (fresh time), then the old ones still young enough,
// none already trusted by hand, newest first, at most kMaxLearnedPins.
std::vector<LearnedPin> merge(const std::vector<LearnedPin>& old,
                              const std::vector<std::string>& manual_entries,
                              const std::vector<std::string>& announced, std::int64_t at);
std::string merge_json(std::string_view learned_text, std::string_view manual_text,
                       const std::vector<std::string>& first, const std::vector<std::string>& second,
                       std::int64_t at);

// The pin texts no older than kMaxPinAgeSecs, in stored order.
std::vector<std::string> active(const std::vector<LearnedPin>& pins, std::int64_t at);

// What the trust store installs: the manual entries, then the active learned
// pins not already among them; no entry holding a private key.
std::vector<std::string> trust_entries(std::string_view manual_text, std::string_view learned_text,
                                       std::int64_t at);

// The manual text with each new, valid entry not yet known appended on its own line.
std::string add_manual(std::string_view manual_text, const std::vector<std::string>& entries);

}  // namespace vl_protocol::trustpins

namespace vl_protocol::fields {
template <>
struct Record<trustpins::LearnedPin> {
  using M = trustpins::LearnedPin;
  static constexpr std::string_view name = "LearnedPin";
  static constexpr auto fields = std::make_tuple(req("pin", &M::pin), req("added", &M::added));
};
}  // namespace vl_protocol::fields
