// UTC date and time values and their RFC 3339 text, shared by the messages, the stores and the audit log.
// Works on plain text: JSON callers pass the decoded string content and quote the output themselves.
// Pure functions; any thread.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "vl_protocol/result.hpp"

namespace vl_protocol::time {

// An instant in UTC on the proleptic Gregorian calendar. Plain seconds are used instead of a
// std::chrono duration because nanosecond durations end in 2262, long before year 9999.
struct Timestamp {
  std::int64_t seconds = 0;  // since 1970-01-01T00:00:00Z, floor-aligned (negative before it)
  std::uint32_t nanos = 0;   // always below 1,000,000,000

  auto operator<=>(const Timestamp&) const = default;
};

inline constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

// The lenient reader's failure texts, as session peers report them.
inline constexpr std::string_view kOutOfRange = "input is out of range";
inline constexpr std::string_view kInvalid = "input contains invalid characters";
inline constexpr std::string_view kTooShort = "premature end of input";
inline constexpr std::string_view kTooLong = "trailing input";

// A UTC instant broken into calendar fields.
struct CivilTime {
  std::int64_t year = 1970;
  unsigned month = 1;  // 1..12
  unsigned day = 1;    // 1..31
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
  std::uint32_t nanos = 0;

  bool operator==(const CivilTime&) const = default;
};

// Days from 1970-01-01 to the given date; valid for any |year| up to 2^40.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);

// Valid for every Timestamp.
CivilTime to_civil(Timestamp t);

// Appends YYYY-MM-DDThh:mm:ss[.fff|.ffffff|.fffffffff]Z: the fraction is left out for a whole second,
// else has the fewest of 3, 6 or 9 digits that hold the nanoseconds exactly. A year outside 0..9999 is
// written with its sign and at least four digits.
void append_rfc3339(std::string& out, Timestamp t);
std::string format_rfc3339(Timestamp t);

// The UTC date as YYYYMMDD (the year by the same rule as above), for per-day file names.
std::string utc_date_compact(Timestamp t);

// Control-channel reader: four-digit year, two-digit fields, mandatory seconds and offset
// ("Z", "UTC" or +hh[:]mm up to 23:59), White_Space allowed before each field and separator and
// around the offset. A second of 60 (leap second) reads as the first second of the next minute.
// Failure texts are diagnostics only.
Result<Timestamp> parse_rfc3339_strict(std::string_view text);

// Session-record reader: like the strict one but a year of 1-4 digits or a sign and any digits,
// fields of 1-2 digits, an offset colon that may be a blank or left out, and U+2212 as a minus.
// Fails with one of the k* texts above; a day past the end of its month is out of range.
Result<Timestamp> parse_rfc3339_lenient(std::string_view text);

Timestamp from_system_clock(std::chrono::system_clock::time_point tp);

}  // namespace vl_protocol::time
