/*
 * Converts between instants and RFC 3339 text in UTC with 64-bit proleptic Gregorian day
 * arithmetic. Formatting splits a time into days and seconds of day and maps the days to a date;
 * outside kMinYear to kMaxYear it returns nothing or clamps. Parsing reads the year, the fixed
 * fields, an optional fraction and the offset, checks the ranges and goes back through
 * days_from_civil.
 */
#include "util/rfc3339.hpp"

#include <fmt/format.h>

#include <charconv>

namespace halvern::util {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 to the proleptic Gregorian date (H. Hinnant's civil_from_days), on 64 bits
// so that the full range of years fits.
CivilDate civil_from_days(std::int64_t days) {
  // Years in this computation start in March, so the leap day falls last in each year; 146097 is
  // the day count of 400 Gregorian years (400 × 365 + 97).
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t doe = days - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const unsigned day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  // For example, 1970-01-01 counts as month 11 of year 1969 and yields 0 days.
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t yoe = year - era * 400;
  const std::int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::string year_text(std::int64_t year) {
  // Years above 9999 get a plus sign, and negative years a minus with at least four digits: 10000
  // gives "+10000" and -5 gives "-0005".
  if (year > 9999) return fmt::format("+{}", year);
  if (year < 0) return fmt::format("-{:04}", -year);
  return fmt::format("{:04}", year);
}

std::optional<std::string> format_parts(std::int64_t seconds, std::int64_t nanos) {
  std::int64_t days = seconds / kSecondsPerDay;
  // Negative times are floored: -1 gives day -1 with 86399 seconds, which is 23:59:59 on the day
  // before.
  std::int64_t secs_of_day = seconds % kSecondsPerDay;
  if (secs_of_day < 0) {
    secs_of_day += kSecondsPerDay;
    --days;
  }
  const CivilDate date = civil_from_days(days);
  // Returns nothing outside the writable years; each caller decides whether to pass that on or to
  // clamp.
  if (date.year < kMinYear || date.year > kMaxYear) return std::nullopt;
  std::string fraction;
  // Uses the shortest of 3, 6 or 9 digits that loses nothing: 500000000 gives .500, 250000 gives
  // .000250 and 1500 gives .000001500. Zero prints no fraction.
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      fraction = fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      fraction = fmt::format(".{:06}", nanos / 1'000);
    } else {
      fraction = fmt::format(".{:09}", nanos);
    }
  }
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", year_text(date.year), date.month,
                     date.day, secs_of_day / 3600, secs_of_day / 60 % 60, secs_of_day % 60, fraction);
}

int days_in_month(std::int64_t year, unsigned month) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be 1 to 12 because it indexes kDays; the parser checks this before it calls.
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  return month == 2 && leap ? 29 : kDays[month - 1];
}

bool read_digits(std::string_view text, std::size_t pos, std::size_t count, int& out) {
  if (pos + count > text.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

std::optional<std::string> format_rfc3339_seconds(std::int64_t unix_seconds) {
  // Far outside the supported years the day count alone already tells; this also keeps the
  // arithmetic below clear of overflow.
  constexpr std::int64_t kLimit = 300000LL * 366 * kSecondsPerDay;
  if (unix_seconds > kLimit || unix_seconds < -kLimit) return std::nullopt;
  return format_parts(unix_seconds, 0);
}

std::string format_rfc3339(UtcInstant instant) {
  // The first and the last second of the writable years.
  static const std::int64_t kFirst = days_from_civil(kMinYear, 1, 1) * kSecondsPerDay;
  static const std::int64_t kLast = days_from_civil(kMaxYear, 12, 31) * kSecondsPerDay + kSecondsPerDay - 1;
  const auto since_epoch = instant.time_since_epoch().count();
  auto seconds = since_epoch / 1'000'000'000;
  // Counts are in nanoseconds, and a negative remainder is borrowed from the seconds: -1 ns
  // becomes second -1 with 999999999 ns.
  auto nanos = since_epoch % 1'000'000'000;
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --seconds;
  }
  // Out-of-range instants clamp to the first or last writable nanosecond instead of failing, so
  // the optional dereferenced here holds a value.
  if (seconds < kFirst) return *format_parts(kFirst, 0);
  if (seconds > kLast) return *format_parts(kLast, 999'999'999);
  return *format_parts(static_cast<std::int64_t>(seconds), static_cast<std::int64_t>(nanos));
}

std::optional<UtcInstant> parse_rfc3339(std::string_view text) {
  // The year: four digits, or a plus sign and five or more as format_parts writes a later year.
  std::int64_t year = 0;
  std::size_t at = 0;
  if (!text.empty() && text.front() == '+') {
    at = 1;
    // At most seven year digits are read, at indices 1 to 7. An eighth digit is left in rest,
    // where the check for '-' rejects it.
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at <= 7) {
      year = year * 10 + (text[at] - '0');
      ++at;
    }
    // A plus sign needs at least five digits and a year above 9999, matching what year_text
    // writes, so "+09999" is refused.
    if (at - 1 < 5 || year <= 9999 || year > kMaxYear) return std::nullopt;
  } else {
    int four;
    if (!read_digits(text, 0, 4, four)) return std::nullopt;
    year = four;
    at = 4;
  }
  const std::string_view rest = text.substr(at);
  int month, day, hour, minute, second;
  // Sixteen is the fixed "-MM-DDTHH:MM:SS" part plus at least one offset character.
  if (rest.size() < 16) return std::nullopt;
  if (rest[0] != '-' || !read_digits(rest, 1, 2, month) || rest[3] != '-' || !read_digits(rest, 4, 2, day) ||
      (rest[6] != 'T' && rest[6] != 't') || !read_digits(rest, 7, 2, hour) || rest[9] != ':' ||
      !read_digits(rest, 10, 2, minute) || rest[12] != ':' || !read_digits(rest, 13, 2, second)) {
    return std::nullopt;
  }
  std::size_t pos = 15;
  std::int64_t nanos = 0;
  if (pos < rest.size() && rest[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    while (pos < rest.size() && rest[pos] >= '0' && rest[pos] <= '9') {
      if (digits < 9) nanos = nanos * 10 + (rest[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0 || digits > 9) return std::nullopt;
    for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
  }
  int offset_minutes = 0;
  if (pos < rest.size() && (rest[pos] == 'Z' || rest[pos] == 'z')) {
    ++pos;
  } else if (pos < rest.size() && (rest[pos] == '+' || rest[pos] == '-')) {
    int oh, om;
    if (!read_digits(rest, pos + 1, 2, oh) || pos + 3 >= rest.size() || rest[pos + 3] != ':' ||
        !read_digits(rest, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // For example, "-05:30" gives -330 minutes, which the subtraction below adds back to reach
    // UTC.
    offset_minutes = (oh * 60 + om) * (rest[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != rest.size()) return std::nullopt;
  // The month is range-checked before days_in_month indexes its table with it. Second 60 is
  // accepted and counts as the first second of the next minute.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, static_cast<unsigned>(month)) ||
      hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  // For example, 2000-03-01T00:00:00+01:00 is day 11017, so seconds comes to 951868800 - 3600.
  const std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // Whole seconds on 64 bits reach far beyond every year above; only the nanoseconds need 128.
  const std::int64_t seconds =
      days * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset_minutes * 60;
  return UtcInstant(UtcInstant::duration(static_cast<__int128>(seconds) * 1'000'000'000 + nanos));
}

}  // namespace halvern::util
