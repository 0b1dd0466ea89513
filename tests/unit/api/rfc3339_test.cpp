/*
 * Tests the RFC 3339 functions in util. format_rfc3339 writes a UtcInstant, and
 * format_rfc3339_seconds writes whole int64 seconds or returns an empty result outside its range.
 * parse_rfc3339 reads text back into an instant, with any offset or Z. Output always ends in
 * +00:00. A fraction appears only when non-zero, in 3, 6 or 9 digits. Years past 9999 carry a
 * leading + and the last accepted second falls in year 262142.
 */
#include "util/rfc3339.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace halvern::util {
namespace {

using namespace std::chrono;

// The fraction uses the shortest group that holds it: 120 ms gives .120, 1 µs gives .000001 and 5
// ns gives .000000005. The instant -1 ns falls in the previous second, at .999999999.
TEST(Rfc3339Format, FractionOnlyWhenNeededInThreeSixOrNineDigits) {
  const auto base = UtcInstant(seconds(1700000000));
  EXPECT_EQ(format_rfc3339(base), "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(format_rfc3339(base + milliseconds(120)), "2023-11-14T22:13:20.120+00:00");
  EXPECT_EQ(format_rfc3339(base + microseconds(1)), "2023-11-14T22:13:20.000001+00:00");
  EXPECT_EQ(format_rfc3339(base + nanoseconds(5)), "2023-11-14T22:13:20.000000005+00:00");
  EXPECT_EQ(format_rfc3339(UtcInstant(nanoseconds(-1))), "1969-12-31T23:59:59.999999999+00:00");
}

// 8210266876799 is the last accepted second, and one more is rejected. The int64 extremes are
// rejected too.
TEST(Rfc3339Format, WholeSecondsAcrossTheRange) {
  EXPECT_EQ(format_rfc3339_seconds(951782400), "2000-02-29T00:00:00+00:00");
  EXPECT_EQ(format_rfc3339_seconds(253402300800), "+10000-01-01T00:00:00+00:00");
  EXPECT_TRUE(format_rfc3339_seconds(8210266876799));  // 262142-12-31T23:59:59
  EXPECT_FALSE(format_rfc3339_seconds(8210266876800));
  EXPECT_FALSE(format_rfc3339_seconds(INT64_MAX));
  EXPECT_FALSE(format_rfc3339_seconds(INT64_MIN));
}

// +03:00 is subtracted, so 01:13:20+03:00 equals 22:13:20Z. A space for T, a day past the month's
// end and trailing text all fail.
TEST(Rfc3339Parse, ReadsWhatIsWrittenAndOtherOffsets) {
  const auto instant = UtcInstant(seconds(1700000000) + microseconds(250));
  EXPECT_EQ(parse_rfc3339(format_rfc3339(instant)), instant);
  EXPECT_EQ(parse_rfc3339("2023-11-14T22:13:20Z"), UtcInstant(seconds(1700000000)));
  EXPECT_EQ(parse_rfc3339("2023-11-15T01:13:20+03:00"), UtcInstant(seconds(1700000000)));
  EXPECT_FALSE(parse_rfc3339("2023-11-14 22:13:20"));
  EXPECT_FALSE(parse_rfc3339("2023-02-30T00:00:00+00:00"));
  EXPECT_FALSE(parse_rfc3339("2023-11-14T22:13:20+00:00x"));
}

// Expiries are written in whole seconds and compared with the clock: every year that can be written
// must read back as the same instant, in order, and a far one must lie after now.
TEST(Rfc3339Parse, EveryWrittenYearReadsBackInOrder) {
  const struct {
    std::int64_t seconds;
    const char* text;
  } cases[] = {
      {-62135596800, "0001-01-01T00:00:00+00:00"},
      {-1, "1969-12-31T23:59:59+00:00"},
      {1700000000, "2023-11-14T22:13:20+00:00"},
      {9223372036, "2262-04-11T23:47:16+00:00"},  // the last whole second of 64-bit nanoseconds
      {9223372037, "2262-04-11T23:47:17+00:00"},
      {32503680000, "3000-01-01T00:00:00+00:00"},
      {253402300799, "9999-12-31T23:59:59+00:00"},
      {253402300800, "+10000-01-01T00:00:00+00:00"},
      {8210266876799, "+262142-12-31T23:59:59+00:00"},
  };
  // Holds the previous row's result, so each year must read as strictly later than the one before.
  std::optional<UtcInstant> previous;
  for (const auto& c : cases) {
    ASSERT_EQ(format_rfc3339_seconds(c.seconds), c.text);
    const auto read = parse_rfc3339(c.text);
    ASSERT_TRUE(read) << c.text;
    EXPECT_EQ(*read, UtcInstant(seconds(c.seconds))) << c.text;
    if (previous) {
      EXPECT_GT(*read, *previous) << c.text;
    }
    // Rows beyond 2000000000 seconds must lie after system_clock::now(), so a far expiry read back
    // is never taken as past.
    if (c.seconds > 2000000000) {
      EXPECT_LT(system_clock::now(), *read) << c.text;
    }
    previous = read;
  }
  // A half-second parses and is written back with three fraction digits. A leading + is rejected
  // for a four-digit year, and year 262143 is out of range. 2100 is not a leap year; 2400 is.
  EXPECT_EQ(format_rfc3339(*parse_rfc3339("9999-12-31T23:59:59.5Z")), "9999-12-31T23:59:59.500+00:00");
  EXPECT_FALSE(parse_rfc3339("+9999-12-31T23:59:59+00:00"));
  EXPECT_FALSE(parse_rfc3339("+262143-01-01T00:00:00+00:00"));
  EXPECT_FALSE(parse_rfc3339("2100-02-29T00:00:00+00:00"));
  EXPECT_TRUE(parse_rfc3339("2400-02-29T00:00:00+00:00"));
}

}  // namespace
}  // namespace halvern::util
