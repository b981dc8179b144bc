/*
 * Converts between RFC 3339 text, seconds since 1970 and calendar fields, using integer arithmetic
 * throughout. Parsing moves a cursor-based Reader over the text to fill Fields, turns those into
 * seconds with days_from_civil, then passes the result back through to_civil to confirm that its
 * UTC year is still an accepted one. Formatting goes the other way, from to_civil to zero-padded
 * appends. Strict and lenient parsing share one path and differ by a flag held in the Reader. Both
 * calendar functions count years from 1 March, which puts the leap day at the very end of a year.
 */
#include "vl_protocol/time.hpp"

#include <array>
#include <charconv>
#include <cstddef>
#include <limits>
#include <optional>

#include "vl_protocol/utf8.hpp"

namespace vl_protocol::time {
namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;
// Unix day number of 0000-03-01, the start of the 400-year era arithmetic.
constexpr std::int64_t kEraEpochOffset = 719'468;
// 400 * 365 days plus 97 leap days; the Gregorian calendar repeats exactly after this span.
constexpr std::int64_t kDaysPerEra = 146'097;
// A parsed year must keep days_from_civil(...) * kSecondsPerDay far inside int64.
constexpr std::int64_t kMaxParsedYearMagnitude = std::numeric_limits<std::int32_t>::max();
constexpr std::size_t kFractionDigits = 9;
constexpr std::string_view kUnicodeMinus = "\xE2\x88\x92";  // U+2212

// Rounds toward minus infinity where C++ division rounds toward zero, so years and days before an
// era's start fall in the era below: floor_div(-1, 400) is -1, not 0. b must not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if (a % b != 0 && ((a < 0) != (b < 0))) --q;
  return q;
}

bool is_leap_year(std::int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// m must be 1..12 because it indexes the table unchecked; the Reader has range-checked the month
// before it calls this.
unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr std::array<unsigned, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap_year(y) ? 29 : kDays[m - 1];
}

// Pads up to width but never cuts: 7 at width 2 gives "07", while 12345 at width 4 stays whole.
// The largest uint64 has 20 digits, so to_chars cannot run out of room in buf.
void append_padded(std::string& out, std::uint64_t value, int width) {
  std::array<char, 24> buf{};
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value);
  const auto len = static_cast<int>(res.ptr - buf.data());
  if (len < width) out.append(static_cast<std::size_t>(width - len), '0');
  out.append(buf.data(), res.ptr);
}

// Year -5 becomes "-0005" and 12345 becomes "+12345". The lenient reader takes such signed years
// back; the strict one wants four digits at once and refuses them.
void append_year(std::string& out, std::int64_t year) {
  if (year >= 0 && year <= 9999) {
    append_padded(out, static_cast<std::uint64_t>(year), 4);
    return;
  }
  out.push_back(year < 0 ? '-' : '+');
  // Negating in unsigned arithmetic also works for the smallest int64, whose signed negation would
  // overflow.
  const std::uint64_t magnitude =
      year < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(year) : static_cast<std::uint64_t>(year);
  append_padded(out, magnitude, 4);
}

enum class Failure { kOutOfRange, kInvalid, kTooShort, kTooLong };

std::string_view failure_text(Failure f) {
  switch (f) {
    case Failure::kOutOfRange:
      return kOutOfRange;
    case Failure::kInvalid:
      return kInvalid;
    case Failure::kTooShort:
      return kTooShort;
    case Failure::kTooLong:
      return kTooLong;
  }
  return kInvalid;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The values as written, still in the text's local time. second may be 60, and offset_seconds is
// positive when local time is ahead of UTC.
struct Fields {
  std::int64_t year = 0;
  std::int64_t month = 0;
  std::int64_t day = 0;
  std::int64_t hour = 0;
  std::int64_t minute = 0;
  std::int64_t second = 0;
  std::uint32_t nanos = 0;
  std::int64_t offset_seconds = 0;
};

// One pass over the text. Each step reports the first fault it meets, in reading order, so the
// lenient reader's texts follow where the input first goes wrong; calendar checks come last.
class Reader {
 public:
  Reader(std::string_view text, bool lenient) : text_(text), lenient_(lenient) {}

  // Stops at the first failure and leaves f partly filled, so f has meaning only when nullopt
  // comes back.
  std::optional<Failure> read(Fields& f) {
    if (auto e = read_year(f.year)) return e;
    if (auto e = separator('-')) return e;
    if (auto e = field(f.month, 1, 12)) return e;
    if (auto e = separator('-')) return e;
    if (auto e = field(f.day, 1, 31)) return e;
    if (at_end()) return Failure::kTooShort;
    const char t = peek();
    // No white space is skipped before this test, because a blank is itself a date-time separator.
    // After "2024-01-02 T03" has used the blank here, the hour field meets the T and fails.
    if (t != 'T' && t != 't' && t != ' ') return Failure::kInvalid;
    ++pos_;
    if (auto e = field(f.hour, 0, 23)) return e;
    if (auto e = separator(':')) return e;
    if (auto e = field(f.minute, 0, 59)) return e;
    if (auto e = separator(':')) return e;
    // 60 is a leap second; it is taken as the first second of the next minute.
    if (auto e = field(f.second, 0, 60)) return e;
    if (!at_end() && peek() == '.') {
      ++pos_;
      if (auto e = read_fraction(f.nanos)) return e;
    }
    skip_white_space();
    if (auto e = read_offset(f.offset_seconds)) return e;
    skip_white_space();
    if (!at_end()) return Failure::kTooLong;
    // Needs the year and month together: 2023-02-29 passes the 1..31 check above and is refused
    // here.
    if (f.day > days_in_month(f.year, static_cast<unsigned>(f.month))) return Failure::kOutOfRange;
    // read_offset lets hours up to 99 through, so the bound is set here: +23:59 is 86,340 seconds
    // and passes, +24:00 is 86,400 and fails.
    if (f.offset_seconds <= -kSecondsPerDay || f.offset_seconds >= kSecondsPerDay)
      return Failure::kOutOfRange;
    return std::nullopt;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  // Unchecked index: callers test at_end() first.
  char peek() const { return text_[pos_]; }
  std::string_view rest() const { return text_.substr(pos_); }

  // Decodes whole characters because Unicode white space can take several bytes. Invalid UTF-8
  // ends the loop and is left for the next step to refuse.
  void skip_white_space() {
    while (!at_end()) {
      const auto d = utf8::decode(rest());
      if (!d || !utf8::is_white_space(d->code_point)) return;
      pos_ += d->length;
    }
  }

  // Between min_digits and max_digits ASCII digits.
  std::optional<Failure> number(std::size_t min_digits, std::size_t max_digits, std::int64_t& value) {
    const std::string_view r = rest();
    // Length is tested before any digit, so a lone "x" where two digits are needed is too short,
    // not invalid.
    if (r.size() < min_digits) return Failure::kTooShort;
    value = 0;
    std::size_t i = 0;
    for (; i < r.size() && i < max_digits; ++i) {
      if (!is_digit(r[i])) break;
      value = value * 10 + (r[i] - '0');
      // Tested after each digit, so value stays within about ten times the limit and cannot
      // overflow, however many digits follow. Nine fraction digits reach at most 999,999,999, so
      // only a signed year can fail here.
      if (value > kMaxParsedYearMagnitude) return Failure::kOutOfRange;
    }
    if (i < min_digits) return Failure::kInvalid;
    pos_ += i;
    return std::nullopt;
  }

  std::optional<Failure> read_year(std::int64_t& year) {
    skip_white_space();
    if (lenient_ && !at_end() && (peek() == '-' || peek() == '+')) {
      const bool negative = peek() == '-';
      ++pos_;
      // A signed year has no digit limit, only the value limit in number, so leading zeros are
      // harmless.
      if (auto e = number(1, std::numeric_limits<std::size_t>::max(), year)) return e;
      if (negative) year = -year;
      return std::nullopt;
    }
    // An unsigned year takes at most four digits; in "12345-01-01" the 5 is left over and fails
    // the separator step.
    return number(lenient_ ? 1 : 4, 4, year);
  }

  // The lenient reader takes "7" and "07" alike. A third digit is not consumed here, so the step
  // that follows refuses it.
  std::optional<Failure> field(std::int64_t& value, std::int64_t lo, std::int64_t hi) {
    skip_white_space();
    if (auto e = number(lenient_ ? 1 : 2, 2, value)) return e;
    if (value < lo || value > hi) return Failure::kOutOfRange;
    return std::nullopt;
  }

  std::optional<Failure> separator(char c) {
    skip_white_space();
    if (at_end()) return Failure::kTooShort;
    if (peek() != c) return Failure::kInvalid;
    ++pos_;
    return std::nullopt;
  }

  // Digits past the ninth are read and dropped.
  std::optional<Failure> read_fraction(std::uint32_t& nanos) {
    const std::size_t start = pos_;
    std::int64_t value = 0;
    if (auto e = number(1, kFractionDigits, value)) return e;
    // Scales to nanoseconds by the number of digits read: ".25" gives 25 from two digits, and
    // seven multiplications by ten make 250,000,000.
    for (std::size_t i = pos_ - start; i < kFractionDigits; ++i) value *= 10;
    nanos = static_cast<std::uint32_t>(value);
    while (!at_end() && is_digit(peek())) ++pos_;
    return std::nullopt;
  }

  std::optional<Failure> read_offset(std::int64_t& offset_seconds) {
    offset_seconds = 0;
    const std::string_view r = rest();
    // Setting bit 0x20 folds ASCII letters to lower case, so "UTC" matches in any case; the size
    // test guards the three indexes.
    if (r.size() >= 3 && (r[0] | 0x20) == 'u' && (r[1] | 0x20) == 't' && (r[2] | 0x20) == 'c') {
      pos_ += 3;
      return std::nullopt;
    }
    if (at_end()) return Failure::kTooShort;
    if (peek() == 'Z' || peek() == 'z') {
      ++pos_;
      return std::nullopt;
    }
    bool negative = false;
    if (peek() == '+' || peek() == '-') {
      negative = peek() == '-';
      ++pos_;
    } else if (lenient_ && r.starts_with(kUnicodeMinus)) {
      negative = true;
      pos_ += kUnicodeMinus.size();
    } else {
      return Failure::kInvalid;
    }
    if (rest().size() < 2) return Failure::kTooShort;
    if (!is_digit(text_[pos_]) || !is_digit(text_[pos_ + 1])) return Failure::kInvalid;
    const int hours = (text_[pos_] - '0') * 10 + (text_[pos_ + 1] - '0');
    pos_ += 2;
    if (!at_end() && peek() == ':') {
      ++pos_;
    } else if (lenient_ && !at_end()) {
      // Exactly one blank may stand in for the colon: "+01 30" reads, while a second blank fails
      // the digit test below.
      const auto d = utf8::decode(rest());
      if (d && utf8::is_white_space(d->code_point)) pos_ += d->length;
    }
    if (rest().size() < 2) return Failure::kTooShort;
    const char m1 = text_[pos_];
    const char m2 = text_[pos_ + 1];
    if (!is_digit(m1) || !is_digit(m2)) return Failure::kInvalid;
    // The tens digit alone decides: anything from 60 to 99 minutes is out of range.
    if (m1 > '5') return Failure::kOutOfRange;
    const int minutes = (m1 - '0') * 10 + (m2 - '0');
    pos_ += 2;
    // parse subtracts this value. +01:30 gives 5,400, so 00:30 local time becomes 23:00 UTC on the
    // day before.
    offset_seconds = (negative ? -1 : 1) * (hours * 3600 + minutes * 60);
    return std::nullopt;
  }

  std::string_view text_;
  bool lenient_;
  std::size_t pos_ = 0;
};

Result<Timestamp> parse(std::string_view text, bool lenient) {
  Fields f;
  if (auto e = Reader(text, lenient).read(f)) return err(std::string(failure_text(*e)));
  const std::int64_t days =
      days_from_civil(f.year, static_cast<unsigned>(f.month), static_cast<unsigned>(f.day));
  // The sum carries by itself: 23:59:60 adds up to 86,400 seconds, which is midnight of the next
  // day.
  const std::int64_t seconds =
      days * kSecondsPerDay + f.hour * 3600 + f.minute * 60 + f.second - f.offset_seconds;
  const Timestamp t{seconds, f.nanos};
  // The offset or a leap second can carry the instant past the years this
  // reader accepts; such a time could not be written back and read again.
  const std::int64_t utc_year = to_civil(t).year;
  // The strict reader refuses 0000-01-01T00:00:00+01:00, because its UTC instant lies in year -1;
  // the lenient one accepts it.
  const bool readable = lenient
                            ? (utc_year >= -kMaxParsedYearMagnitude && utc_year <= kMaxParsedYearMagnitude)
                            : (utc_year >= 0 && utc_year <= 9999);
  if (!readable) return err(std::string(kOutOfRange));
  return t;
}

}  // namespace

// Treats January and February as months 10 and 11 of the year before. For 1970-01-01: y is 1969,
// era 4, yoe 369, mp 10, doy 306 and doe 135,080; 4 * 146,097 + 135,080 - 719,468 is 0.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  const std::int64_t y = month <= 2 ? year - 1 : year;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = month > 2 ? month - 3 : month + 9;
  // Months from March on repeat a 31, 30, 31, 30, 31 pattern of 153 days. The integer division
  // turns mp 0, 1, 2, 3, 4, 5 into 0, 31, 61, 92, 122, 153 days before the month.
  const std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * kDaysPerEra + doe - kEraEpochOffset;
}

CivilTime to_civil(Timestamp t) {
  // Truncate and then correct, so that the most negative seconds do not overflow.
  std::int64_t days = t.seconds / kSecondsPerDay;
  std::int64_t second_of_day = t.seconds % kSecondsPerDay;
  // Second -1 first gives day 0 and remainder -1; the correction makes that day -1 and 86,399, or
  // 1969-12-31T23:59:59.
  if (second_of_day < 0) {
    second_of_day += kSecondsPerDay;
    --days;
  }
  const std::int64_t z = days + kEraEpochOffset;
  const std::int64_t era = floor_div(z, kDaysPerEra);
  const std::int64_t doe = z - era * kDaysPerEra;
  // Removes the leap days before dividing by 365. The last term matters only on day 146,096, the
  // era's closing leap day, which would otherwise come out as year 400 instead of 399.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Inverts the month formula of days_from_civil: doy 306 gives mp 10, which is January.
  const std::int64_t mp = (5 * doy + 2) / 153;
  CivilTime c;
  c.day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February were counted with the year before, so they get it back here.
  c.year = yoe + era * 400 + (c.month <= 2 ? 1 : 0);
  c.hour = static_cast<unsigned>(second_of_day / 3600);
  c.minute = static_cast<unsigned>(second_of_day / 60 % 60);
  c.second = static_cast<unsigned>(second_of_day % 60);
  c.nanos = t.nanos;
  return c;
}

void append_rfc3339(std::string& out, Timestamp t) {
  const CivilTime c = to_civil(t);
  append_year(out, c.year);
  out.push_back('-');
  append_padded(out, c.month, 2);
  out.push_back('-');
  append_padded(out, c.day, 2);
  out.push_back('T');
  append_padded(out, c.hour, 2);
  out.push_back(':');
  append_padded(out, c.minute, 2);
  out.push_back(':');
  append_padded(out, c.second, 2);
  const std::uint32_t n = c.nanos;
  if (n != 0) {
    out.push_back('.');
    // The coarsest unit is tried first: 500,000,000 writes ".500", 1,500,000 writes ".001500" and
    // 1 writes ".000000001".
    if (n % 1'000'000 == 0) {
      append_padded(out, n / 1'000'000, 3);
    } else if (n % 1'000 == 0) {
      append_padded(out, n / 1'000, 6);
    } else {
      append_padded(out, n, 9);
    }
  }
  out.push_back('Z');
}

std::string format_rfc3339(Timestamp t) {
  std::string out;
  append_rfc3339(out, t);
  return out;
}

std::string utc_date_compact(Timestamp t) {
  const CivilTime c = to_civil(t);
  std::string out;
  append_year(out, c.year);
  append_padded(out, c.month, 2);
  append_padded(out, c.day, 2);
  return out;
}

Result<Timestamp> parse_rfc3339_strict(std::string_view text) {
  return parse(text, false);
}

Result<Timestamp> parse_rfc3339_lenient(std::string_view text) {
  return parse(text, true);
}

Timestamp from_system_clock(std::chrono::system_clock::time_point tp) {
  const auto since_epoch = tp.time_since_epoch();
  // Floor rather than truncation keeps the remainder non-negative before 1970: -0.25 s becomes
  // second -1 with 750,000,000 nanos.
  const auto whole = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - whole);
  return Timestamp{whole.count(), static_cast<std::uint32_t>(nanos.count())};
}

}  // namespace vl_protocol::time
