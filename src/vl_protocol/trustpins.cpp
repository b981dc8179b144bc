/*
 * Keeps a short, ageing list of learned pins beside a hand-written trust text and joins the two
 * into the entries to trust. Both texts arrive as arguments and new text is returned, so nothing
 * is remembered between calls. merge and add_manual look entries up in the form norm gives them,
 * which lets different spellings of one fingerprint count as the same. merge renews and cuts the
 * list, and active applies the age limit again on reading, so a pin expires even when no merge
 * takes place.
 */
#include "vl_protocol/trustpins.hpp"

#include <algorithm>
#include <unordered_set>

#include "vl_protocol/ascii.hpp"
#include "vl_protocol/dial/trust.hpp"
#include "vl_protocol/fingerprint.hpp"
#include "vl_protocol/json.hpp"
#include "vl_protocol/utf8.hpp"

namespace vl_protocol::trustpins {

namespace {

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Stored times come from a file: an age beyond 64 bits is old when the time
// lies in the past and fresh when it lies in the future.
bool too_old(std::int64_t added, std::int64_t at) {
  std::int64_t age = 0;
  if (__builtin_sub_overflow(at, added, &age)) return added < at;
  // An age of exactly the limit still counts as young, and so does a negative age from a time in
  // the future.
  return age > kMaxPinAgeSecs;
}

std::vector<std::string> normed(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(norm(e));
  return out;
}

}  // namespace

std::int64_t unix_seconds(std::chrono::system_clock::time_point t) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

std::int64_t now() {
  return unix_seconds(std::chrono::system_clock::now());
}

// The scheme must be written out, as it is in hub_url's result; a bare host name gives false.
bool may_learn(std::string_view server_address, bool registered) {
  return registered && ascii::starts_with_ignore_case(utf8::trim(server_address), "wss://");
}

// Never fails: text that is neither a pin nor a fingerprint comes back trimmed. A result therefore
// says nothing about validity, which merge and add_manual test separately.
std::string norm(std::string_view entry) {
  entry = utf8::trim(entry);
  if (auto pin = fingerprint::parse_spki_pin(entry)) return "spki:" + fingerprint::format_fingerprint(*pin);
  if (entry.find("-----BEGIN") != std::string_view::npos) return std::string(entry);
  if (auto fp = fingerprint::parse_fingerprint(entry)) return fingerprint::format_fingerprint(*fp);
  return std::string(entry);
}

// Unreadable text counts as no pins at all, so the next merge starts afresh from what is
// announced.
std::vector<LearnedPin> read_learned(std::string_view text) {
  auto v = json::parse(text);
  if (!v || !v->is_array()) return {};
  auto pins = fields::ListCodec<fields::RecordCodec<LearnedPin>>::read(*v);
  if (!pins) return {};
  return std::move(pins).value();
}

std::string to_json(const std::vector<LearnedPin>& pins) {
  std::string out;
  fields::ListCodec<fields::RecordCodec<LearnedPin>>::write(out, pins);
  return out;
}

std::vector<LearnedPin> merge(const std::vector<LearnedPin>& old,
                              const std::vector<std::string>& manual_entries,
                              const std::vector<std::string>& announced, std::int64_t at) {
  // Hash sets keep a hub frame of a quarter million pins linear.
  const std::vector<std::string> known_list = normed(manual_entries);
  // These views point into known_list, which must stay alive and unchanged while known is in use.
  const std::unordered_set<std::string_view> known(known_list.begin(), known_list.end());
  std::vector<LearnedPin> result;
  std::unordered_set<std::string> taken;
  // Announced pins all share one time and keep their order, so no announced
  // pin past the kept number could survive the cut below.
  for (const auto& pin : announced) {
    if (result.size() == kMaxLearnedPins) break;
    // Tested before norm, so an oversized text costs no parsing.
    if (pin.size() > kMaxAnnouncedPinBytes) continue;
    std::string n = norm(pin);
    if (known.contains(n) || taken.contains(n) || !dial::valid_trust_entry(pin)) continue;
    // Copies n before the next line moves it away.
    taken.insert(n);
    result.push_back({std::move(n), at});
  }
  for (const auto& p : old) {
    if (too_old(p.added, at)) continue;
    // A pin announced again is already in taken with the time at, so its older copy is dropped and
    // its age starts anew.
    if (known.contains(p.pin) || taken.contains(p.pin)) continue;
    if (!dial::valid_trust_entry(p.pin)) continue;
    taken.insert(p.pin);
    result.push_back(p);
  }
  // Being stable, the sort keeps the order of pins with equal times. With 3 announced pins and 7
  // older ones, the cut below drops the two oldest.
  std::stable_sort(result.begin(), result.end(),
                   [](const LearnedPin& a, const LearnedPin& b) { return a.added > b.added; });
  if (result.size() > kMaxLearnedPins) result.resize(kMaxLearnedPins);
  return result;
}

std::string merge_json(std::string_view learned_text, std::string_view manual_text,
                       const std::vector<std::string>& first, const std::vector<std::string>& second,
                       std::int64_t at) {
  // The order matters at the limit: when first fills all eight places, nothing from second is
  // kept.
  std::vector<std::string> announced = first;
  announced.insert(announced.end(), second.begin(), second.end());
  return to_json(merge(read_learned(learned_text), dial::split_trust_text(manual_text), announced, at));
}

std::vector<std::string> active(const std::vector<LearnedPin>& pins, std::int64_t at) {
  std::vector<std::string> out;
  for (const auto& p : pins)
    if (!too_old(p.added, at)) out.push_back(p.pin);
  return out;
}

std::vector<std::string> trust_entries(std::string_view manual_text, std::string_view learned_text,
                                       std::int64_t at) {
  std::vector<std::string> entries = dial::split_trust_text(manual_text);
  for (auto& pin : active(read_learned(learned_text), at))
    if (!contains(entries, pin)) entries.push_back(std::move(pin));
  // Runs after the join so that it covers manual and learned entries alike. Matching only the end
  // of the PEM header line catches it whatever key type is named before it.
  std::erase_if(entries,
                [](const std::string& e) { return e.find("PRIVATE KEY-----") != std::string::npos; });
  return entries;
}

std::string add_manual(std::string_view manual_text, const std::vector<std::string>& entries) {
  const std::vector<std::string> known = normed(dial::split_trust_text(manual_text));
  // Trailing white space goes first, so one newline is enough to join the next entry; it is lost
  // even when nothing is added.
  std::string result(utf8::trim_end(manual_text));
  for (const auto& entry : entries) {
    if (contains(known, norm(entry)) || !dial::valid_trust_entry(entry)) continue;
    if (!result.empty()) result.push_back('\n');
    // Appended in the spelling given, only trimmed, not in norm's form.
    result += utf8::trim(entry);
  }
  return result;
}

}  // namespace vl_protocol::trustpins
