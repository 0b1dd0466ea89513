#pragma once
// RFC 3339 text for UTC instants, in the one form the program writes:
//   YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]+00:00
// The fraction appears only when the sub-second part is not zero, with the fewest of 3, 6 or 9
// digits that hold it exactly; the offset is always "+00:00", never "Z". Years after 9999 are
// written with a plus sign and all their digits, and read back in that form.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvern::util {

// Nanoseconds on 128 bits: 64 bits of nanoseconds end in April 2262, and an expiry later than that
// must still compare as later than the clock. Compares with `system_clock::now()` as it is.
using UtcInstant = std::chrono::sys_time<std::chrono::duration<__int128, std::nano>>;

// Years this module can write; a quarter of a million years either side of 1970.
inline constexpr std::int64_t kMinYear = -262143;
inline constexpr std::int64_t kMaxYear = 262142;

// Whole seconds since 1970-01-01T00:00:00Z; nullopt when the date falls outside the years above.
std::optional<std::string> format_rfc3339_seconds(std::int64_t unix_seconds);

// Any instant within the years above (nanosecond precision); one outside them is written as the
// nearest of the two ends.
std::string format_rfc3339(UtcInstant instant);

// Reads RFC 3339 text with any offset ("Z" or ±HH:MM) and an optional fraction of up to 9 digits;
// also a year after 9999 as it is written here ("+10000-01-01T00:00:00+00:00").
std::optional<UtcInstant> parse_rfc3339(std::string_view text);

}  // namespace halvern::util
