#include "util/rfc3339.hpp"

#include <gtest/gtest.h>

namespace halvern::util {
namespace {

using namespace std::chrono;

TEST(Rfc3339Format, FractionOnlyWhenNeededInThreeSixOrNineDigits) {
  const auto base = UtcInstant(seconds(1700000000));
  EXPECT_EQ(format_rfc3339(base), "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(format_rfc3339(base + milliseconds(120)), "2023-11-14T22:13:20.120+00:00");
  EXPECT_EQ(format_rfc3339(base + microseconds(1)), "2023-11-14T22:13:20.000001+00:00");
  EXPECT_EQ(format_rfc3339(base + nanoseconds(5)), "2023-11-14T22:13:20.000000005+00:00");
  EXPECT_EQ(format_rfc3339(UtcInstant(nanoseconds(-1))), "1969-12-31T23:59:59.999999999+00:00");
}

TEST(Rfc3339Format, WholeSecondsAcrossTheRange) {
  EXPECT_EQ(format_rfc3339_seconds(951782400), "2000-02-29T00:00:00+00:00");
  EXPECT_EQ(format_rfc3339_seconds(253402300800), "+10000-01-01T00:00:00+00:00");
  EXPECT_TRUE(format_rfc3339_seconds(8210266876799));  // 262142-12-31T23:59:59
  EXPECT_FALSE(format_rfc3339_seconds(8210266876800));
  EXPECT_FALSE(format_rfc3339_seconds(INT64_MAX));
  EXPECT_FALSE(format_rfc3339_seconds(INT64_MIN));
}

TEST(Rfc3339Parse, ReadsWhatIsWrittenAndOtherOffsets) {
  const auto instant = UtcInstant(seconds(1700000000) + microseconds(250));
  EXPECT_EQ(parse_rfc3339(format_rfc3339(instant)), instant);
  EXPECT_EQ(parse_rfc3339("2023-11-14T22:13:20Z"), UtcInstant(seconds(1700000000)));
  EXPECT_EQ(parse_rfc3339("2023-11-15T01:13:20+03:00"), UtcInstant(seconds(1700000000)));
  EXPECT_FALSE(parse_rfc3339("2023-11-14 22:13:20"));
  EXPECT_FALSE(parse_rfc3339("2023-02-30T00:00:00+00:00"));
  EXPECT_FALSE(parse_rfc3339("2023-11-14T22:13:20+00:00x"));
}

}  // namespace
}  // namespace halvern::util
