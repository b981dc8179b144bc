/*
 * Checks the conversions between a Timestamp, calendar fields and RFC 3339 text. The writer is
 * pinned to exact strings first, and the reader tables build on it: a parsed instant is written
 * back with format_rfc3339 and compared as text, so a writer fault also shows up there. The strict
 * reader takes years 0000 to 9999 and is tested for success or failure, while the lenient one
 * takes signed years and must return the exact error text. The last test compares instants
 * directly after a write and a read.
 */
#include "vl_protocol/time.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

namespace vl_protocol::time {
namespace {

constexpr std::int64_t kMar5th2024At140709 = 1'709'647'629;  // 2024-03-05T14:07:09Z
constexpr std::int64_t kYear0Start = -62'167'219'200;        // 0000-01-01T00:00:00Z
// The first second that needs a signed year in the written text. Together with kYear0Start it
// bounds what the strict reader accepts.
constexpr std::int64_t kYear10000Start = 253'402'300'800;    // +10000-01-01T00:00:00Z

TEST(Time, WriterUsesFewestExactFractionDigitsAndSignedYears) {
  struct Case {
    Timestamp t;
    std::string text;
  };
  // The fraction has 0, 3, 6 or 9 digits, the fewest that lose nothing: 250'000'000 ns gives .250,
  // 1'000 ns gives .000001 and 1 ns needs all nine. Nanoseconds count forward from the second even
  // before the epoch, so {-1, 500'000'000} is half a second before 1970. Years outside 0 to 9999
  // get a sign.
  const Case cases[] = {
      {{kMar5th2024At140709, 0}, "2024-03-05T14:07:09Z"},
      {{kMar5th2024At140709, 250'000'000}, "2024-03-05T14:07:09.250Z"},
      {{kMar5th2024At140709, 123'456'000}, "2024-03-05T14:07:09.123456Z"},
      {{kMar5th2024At140709, 1}, "2024-03-05T14:07:09.000000001Z"},
      {{kMar5th2024At140709, 1'000}, "2024-03-05T14:07:09.000001Z"},
      {{kMar5th2024At140709, 999'999'999}, "2024-03-05T14:07:09.999999999Z"},
      {{0, 0}, "1970-01-01T00:00:00Z"},
      {{-1, 500'000'000}, "1969-12-31T23:59:59.500Z"},
      {{1'709'164'800, 0}, "2024-02-29T00:00:00Z"},
      {{kYear0Start, 0}, "0000-01-01T00:00:00Z"},
      {{kYear0Start - 1, 0}, "-0001-12-31T23:59:59Z"},
      {{kYear10000Start - 1, 999'999'999}, "9999-12-31T23:59:59.999999999Z"},
      {{kYear10000Start, 0}, "+10000-01-01T00:00:00Z"},
      // The whole representable range, with the well-known end points of 64-bit seconds.
      {{std::numeric_limits<std::int64_t>::max(), 0}, "+292277026596-12-04T15:30:07Z"},
      {{std::numeric_limits<std::int64_t>::min(), 0}, "-292277022657-01-27T08:29:52Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339(c.t), c.text);
    // The text already in the string must survive, since the function appends.
    std::string out = "ts=";
    append_rfc3339(out, c.t);
    EXPECT_EQ(out, "ts=" + c.text);
  }
}

TEST(Time, CivilConversionIsConsistentDayByDay) {
  // Every day of about 800 years around the epoch, plus both ends of the range.
  CivilTime previous = to_civil(Timestamp{-150'001 * 86'400LL, 0});
  for (std::int64_t day = -150'000; day <= 150'000; ++day) {
    // Uses the last second of the day to catch division that rounds toward zero. For day -1 the
    // sum is -86'400 + 86'399 = -1, which must land on 1969-12-31 at 23:59:59, while -1 / 86'400
    // truncates to day 0.
    const CivilTime c = to_civil(Timestamp{day * 86'400 + 86'399, 7});
    ASSERT_EQ(days_from_civil(c.year, c.month, c.day), day);
    ASSERT_EQ(c.hour, 23u);
    ASSERT_EQ(c.second, 59u);
    ASSERT_EQ(c.nanos, 7u);
    // A date may follow the previous one in three ways: next day, first of the next month, or 1
    // January after a December. Anything else means a skipped or repeated date.
    const bool next_day = c.year == previous.year && c.month == previous.month && c.day == previous.day + 1;
    const bool next_month = c.year == previous.year && c.month == previous.month + 1 && c.day == 1;
    const bool next_year = c.year == previous.year + 1 && c.month == 1 && c.day == 1 && previous.month == 12;
    ASSERT_TRUE(next_day || next_month || next_year) << day;
    previous = c;
  }
  for (const std::int64_t s :
       {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()}) {
    const CivilTime c = to_civil(Timestamp{s, 0});
    // Floor division, because C++ truncates toward zero. The minimum leaves a remainder of
    // -55'808, so the quotient -106'751'991'167'300 has to drop by one more day.
    const std::int64_t day = s / 86'400 - (s % 86'400 < 0 ? 1 : 0);
    EXPECT_EQ(days_from_civil(c.year, c.month, c.day), day);
  }
}

TEST(Time, UtcDateCompactAndSystemClock) {
  // 2025-01-02T03:04:05Z; the time of day is discarded.
  EXPECT_EQ(utc_date_compact(Timestamp{1'735'787'045, 0}), "20250102");
  EXPECT_EQ(utc_date_compact(Timestamp{1'735'775'999, 999'999'999}), "20250101");  // last instant of the day
  EXPECT_EQ(utc_date_compact(Timestamp{-1, 0}), "19691231");

  using std::chrono::system_clock;
  EXPECT_EQ(from_system_clock(system_clock::time_point{std::chrono::milliseconds(1'500)}),
            (Timestamp{1, 500'000'000}));
  // One nanosecond before the epoch becomes second -1 plus 999'999'999, because the nanosecond
  // part can't be negative.
  EXPECT_EQ(from_system_clock(system_clock::time_point{std::chrono::nanoseconds(-1)}),
            (Timestamp{-1, 999'999'999}));
  const auto now = from_system_clock(system_clock::now());
  // A rough check of the real clock: it passes on a machine whose date is later than November
  // 2023.
  EXPECT_GT(now.seconds, 1'700'000'000);
  EXPECT_LT(now.nanos, kNanosPerSecond);
}

// Expected: the instant written back by the writer, or nullopt for a failure.
struct StrictCase {
  // May hold bytes that aren't ASCII or valid UTF-8. Some literals in the tables are split after a
  // \x escape because the escape takes in all hex digits that follow: "\xA0" directly before "02T"
  // would be read as one longer escape.
  std::string input;
  std::optional<std::string> written;
};

TEST(Time, StrictReader) {
  const std::string z = "2024-01-02T03:04:05Z";
  // An offset is subtracted to reach UTC: 03:04:05+23:59 on 2 January is 03:05:05 on 1 January.
  // The year limit applies to the result, so 00:59:59+00:59 on the first day of year 0 passes,
  // while 00:00:00+00:01 falls into year -1 and fails. Century years are leap years only when
  // divisible by 400, hence 2000-02-29 passes and 1900-02-29 doesn't. Month, day, hour, minute and
  // second need two digits each.
  const StrictCase cases[] = {
      {"2024-01-02T03:04:05Z", z},
      {"2024-01-02t03:04:05z", z},
      {"2024-01-02 03:04:05 UTC", z},
      {"2024-01-02 03:04:05uTc", z},
      {"2024-01-02T03:04:05+02:00", "2024-01-02T01:04:05Z"},
      {"2024-01-02T03:04:05+0200", "2024-01-02T01:04:05Z"},
      {"2024-01-02T03:04:05-01:30", "2024-01-02T04:34:05Z"},
      {"2024-01-02T03:04:05+23:59", "2024-01-01T03:05:05Z"},
      {"2024-01-02T03:04:05.5Z", "2024-01-02T03:04:05.500Z"},
      {"2024-01-02T03:04:05.123456Z", "2024-01-02T03:04:05.123456Z"},
      {"2024-01-02T03:04:05.000000001Z", "2024-01-02T03:04:05.000000001Z"},
      {"2024-01-02T03:04:05.1234567891234Z", "2024-01-02T03:04:05.123456789Z"},  // past 9 digits dropped
      // White_Space before each number and separator, right after the T, before and after the offset.
      {"\xE3\x80\x80 2024 - 01 -\xC2\xA0"
       "02T\t03 :04: 05.5 +02:00 \xE2\x80\x83",
       "2024-01-02T01:04:05.500Z"},
      {"2024-01-02  03:04:05Z", z},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
      {"0000-01-01T00:59:59+00:59", "0000-01-01T00:00:59Z"},
      // An offset or leap second that carries the instant past 0000..9999 could not be written back.
      {"0000-01-01T00:00:00+00:01", std::nullopt},
      {"0000-01-01T00:00:00+01:00", std::nullopt},
      {"9999-12-31T23:59:59-00:01", std::nullopt},
      {"9999-12-31T23:59:59-01:00", std::nullopt},
      {"9999-12-31T23:59:60Z", std::nullopt},
      // A leap second reads as the first second of the next minute.
      {"2016-12-31T23:59:60Z", "2017-01-01T00:00:00Z"},
      {"2016-12-31T23:59:60.25Z", "2017-01-01T00:00:00.250Z"},
      // Failures.
      {"", std::nullopt},
      {"2024-01-02T03:04Z", std::nullopt},    // no seconds
      {"2024-01-02T03:04:05", std::nullopt},  // no offset
      {"2024-01-02T03:04:05 ", std::nullopt},
      {"2024-1-02T03:04:05Z", std::nullopt},  // one-digit month
      {"2024-01-02T3:04:05Z", std::nullopt},
      {"24-01-02T03:04:05Z", std::nullopt},  // short year
      {"20245-01-02T03:04:05Z", std::nullopt},
      {"-0001-01-02T03:04:05Z", std::nullopt},  // signed years only on the lenient reader
      {"+10000-01-02T03:04:05Z", std::nullopt},
      {"2024-01-02T03:04:05+02 00", std::nullopt},
      {"2024-01-02T03:04:05\xE2\x88\x92"
       "02:00",
       std::nullopt},  // U+2212
      {"2024-01-02T03:04:05+2:00", std::nullopt},
      {"2024-01-02T03:04:05+02:0", std::nullopt},
      {"2024-01-02T03:04:05+24:00", std::nullopt},
      {"2024-01-02T03:04:05+02:60", std::nullopt},
      {"2024-02-30T00:00:00Z", std::nullopt},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"1900-02-29T00:00:00Z", std::nullopt},
      {"2024-04-31T00:00:00Z", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-00-01T00:00:00Z", std::nullopt},
      {"2024-01-00T00:00:00Z", std::nullopt},
      {"2024-01-02T24:00:00Z", std::nullopt},
      {"2024-01-02T23:60:00Z", std::nullopt},
      {"2024-01-02T23:59:61Z", std::nullopt},
      {"2024-01-02T03:04:05.Z", std::nullopt},
      {"2024-01-02T03:04:05 .5Z", std::nullopt},
      {"2024-01-02 T03:04:05Z", std::nullopt},  // no blank before the T
      {"2024-01-02T03:04:05Z x", std::nullopt},
      {"2024-01-02T03:04:05ZZ", std::nullopt},
      {"2024-01-02T03:04:05Z\xFF", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto r = parse_rfc3339_strict(c.input);
    if (c.written) {
      // The streamed operands are evaluated only when the assertion fails, so error() is called
      // only on an error here, and *r below only on a value.
      ASSERT_TRUE(r) << c.input << ": " << r.error();
      EXPECT_EQ(format_rfc3339(*r), *c.written) << c.input;
    } else {
      // Any failure will do; its text isn't compared for this reader.
      EXPECT_FALSE(r) << c.input << " read as " << format_rfc3339(*r);
    }
  }
}

// Expected: the written-back instant, or the exact failure text.
struct LenientCase {
  std::string input;
  std::string expected;
};

// The lenient reader reports four kinds of failure, and the table fixes which one wins when an
// input has several faults.
TEST(Time, LenientReader) {
  const std::string z = "2024-01-02T03:04:05Z";
  const std::string range(kOutOfRange);
  const std::string invalid(kInvalid);
  // Trailing underscore because `short` is a keyword.
  const std::string short_(kTooShort);
  const std::string trailing(kTooLong);
  // A short year is taken literally, so 24 is year 24, and more than four digits need a sign. Text
  // that stops early is too short, while a wrong character in the same place is invalid: "03:04"
  // against "03:04Z". Month 13 is refused as soon as it is read, so "2024-13-01X" is out of range
  // despite the X. 30 February is found only after the whole text is read, so trailing input is
  // reported first.
  const LenientCase cases[] = {
      {"2024-01-02T03:04:05Z", z},
      {"2024-01-02t03:04:05z", z},
      {"2024-01-02 03:04:05 UTC", z},
      {"2024-01-02 03:04:05 utc \n", z},
      {"2024-01-02 03:04:05+02:00", "2024-01-02T01:04:05Z"},
      {"2024-01-02T03:04:05+0200", "2024-01-02T01:04:05Z"},
      {"2024-01-02T03:04:05+02 00", "2024-01-02T01:04:05Z"},
      {"2024-01-02T03:04:05\xE2\x88\x92"
       "01:30",
       "2024-01-02T04:34:05Z"},  // U+2212
      {"2024-01-02T03:04:05-0130", "2024-01-02T04:34:05Z"},
      {"2024-1-2T3:4:5Z", z},
      {"24-01-02T03:04:05Z", "0024-01-02T03:04:05Z"},
      {"0-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
      {"-1-12-31T23:59:59Z", "-0001-12-31T23:59:59Z"},
      {"-0001-12-31T23:59:59Z", "-0001-12-31T23:59:59Z"},
      {"+10000-01-01T00:00:00Z", "+10000-01-01T00:00:00Z"},
      {"+0002024-01-02T03:04:05Z", z},
      {"0000-01-01T00:00:00+00:01", "-0001-12-31T23:59:00Z"},
      {"9999-12-31T23:59:59-00:01", "+10000-01-01T00:00:59Z"},
      {"2024-01-02T03:04:05.250000Z", "2024-01-02T03:04:05.250Z"},
      {"2024-01-02T03:04:05.000000001Z", "2024-01-02T03:04:05.000000001Z"},
      {"2024-01-02T03:04:05.1234567891234Z", "2024-01-02T03:04:05.123456789Z"},
      {"\xE3\x80\x80 2024 - 01 -\xC2\xA0"
       "02T\t03 :04: 05.5 +02:00 \xE2\x80\x83",
       "2024-01-02T01:04:05.500Z"},
      {"2016-12-31T23:59:60Z", "2017-01-01T00:00:00Z"},  // leap second: next minute's first second
      // Out of range: field values beyond their range, and (as chrono-style parsers report it)
      // a day past the end of its month; also offsets of 24 hours or more.
      {"2024-13-01T00:00:00Z", range},
      {"2024-00-01T00:00:00Z", range},
      {"2024-01-32T00:00:00Z", range},
      {"2024-02-30T00:00:00Z", range},
      {"2023-02-29T00:00:00Z", range},
      {"2024-01-02T24:00:00Z", range},
      {"2024-01-02T23:60:00Z", range},
      {"2024-01-02T23:59:61Z", range},
      {"2024-01-02T03:04:05+24:00", range},
      {"2024-01-02T03:04:05+02:60", range},
      {"+99999999999-01-01T00:00:00Z", range},
      // At the reader's year limits, the offset must not carry the instant past them.
      {"+2147483647-12-31T23:59:59Z", "+2147483647-12-31T23:59:59Z"},
      {"-2147483647-01-01T00:00:00Z", "-2147483647-01-01T00:00:00Z"},
      {"+2147483647-12-31T23:59:59-01:00", range},
      {"+2147483647-12-31T23:59:60Z", range},
      {"-2147483647-01-01T00:00:00+01:00", range},
      {"-99999999999999999999999-01-01T00:00:00Z", range},
      // A range fault is reported where it is read, before later syntax faults.
      {"2024-13-01X", range},
      // Invalid characters: a non-digit where a digit or a separator belongs.
      {"2024-01-02X03:04:05Z", invalid},
      {"20245-01-02T03:04:05Z", invalid},
      {"2024-011-02T03:04:05Z", invalid},
      {"2024-01-02T03:04Z", invalid},  // no seconds
      {"2024-01-02T03:04:05.Z", invalid},
      {"2024-01-02T03:04:05Q", invalid},
      {"2024-01-02T03:04:05+2:00", invalid},
      {"2024-01-02T03:04:05+02:x0", invalid},
      {"2024-01-02T03:04:05+02::00", invalid},
      {"2024-01-02 T03:04:05Z", invalid},
      {"\xFF"
       "2024-01-02T03:04:05Z",
       invalid},
      {"x", invalid},
      // Premature end.
      {"", short_},
      {"   ", short_},
      {"2024", short_},
      {"2024-01-02", short_},
      {"2024-01-02T03:04", short_},
      {"2024-01-02T03:04:05", short_},  // no offset
      {"2024-01-02T03:04:05.", short_},
      {"2024-01-02T03:04:05+02", short_},
      {"2024-01-02T03:04:05+02:0", short_},
      {"2024-01-02T03:04:05\xE2\x88\x92", short_},
      {"-", short_},
      // Trailing input, reported before calendar checks.
      {"2024-01-02T03:04:05Z x", trailing},
      {"2024-01-02T03:04:05 UTC Z", trailing},
      {"2024-01-02T03:04:05+02:000", trailing},
      {"2024-02-30T03:04:05Z x", trailing},
  };
  for (const auto& c : cases) {
    const auto r = parse_rfc3339_lenient(c.input);
    // Success and failure both reduce to one string, so a single comparison covers the two kinds
    // of row.
    EXPECT_EQ(r ? format_rfc3339(*r) : r.error(), c.expected) << c.input;
  }
}

TEST(Time, WrittenTextReadsBackToTheSameInstant) {
  // Includes instants before the epoch and on both sides of the strict reader's year limits. The
  // last entry lies about 5'010 years before the start of year 1; its LL keeps the product from
  // overflowing 32 bits.
  const Timestamp stamps[] = {
      {0, 0},
      {-1, 999'999'999},
      {kMar5th2024At140709, 250'000'000},
      {kMar5th2024At140709, 123'456'000},
      {kMar5th2024At140709, 1},
      {kYear0Start, 0},
      {kYear10000Start - 1, 999'999'999},
      {kYear0Start - 1, 5},           // year -1: lenient only
      {kYear10000Start, 40'000'000},  // year 10000: lenient only
      {-62'135'596'800 - 86'400 * 366LL * 5000, 0},
  };
  for (const auto& t : stamps) {
    const std::string text = format_rfc3339(t);
    const auto lenient = parse_rfc3339_lenient(text);
    ASSERT_TRUE(lenient) << text << ": " << lenient.error();
    // Compares the Timestamp itself, not text, so a fault that the writer and reader share can't
    // hide behind equal strings.
    EXPECT_EQ(*lenient, t) << text;
    const CivilTime c = to_civil(t);
    const auto strict = parse_rfc3339_strict(text);
    // The writer adds a sign outside these years, and the strict reader refuses signed years. The
    // calendar year therefore decides whether the strict result must equal the instant or be a
    // failure.
    if (c.year >= 0 && c.year <= 9999) {
      ASSERT_TRUE(strict) << text << ": " << strict.error();
      EXPECT_EQ(*strict, t) << text;
    } else {
      EXPECT_FALSE(strict) << text;
    }
  }
}

}  // namespace
}  // namespace vl_protocol::time
