// Points in time on the command line (mmfcat --since, --until) and in the
// tools' reports: nanoseconds since the Unix epoch, wall clock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mmfwrite {

// Parses a point in time:
//   2026-12-24T10:00:00Z            RFC 3339 / ISO 8601, with a zone: Z, or
//   2026-12-24T10:00:00.25+01:00    +hh:mm, +hhmm or +hh (or -); T, t or
//   2026-12-24 10:00Z               a blank between date and time; the
//                                   seconds and a fraction (up to 9 digits)
//                                   may be left out
//   @1798106400, @1798106400.5      seconds since the Unix epoch
//   -1h, -90s, -15m, -2d, -500ms    now minus a duration (ms, s, m or min,
//                                   h, d; up to a year)
//   now
// `now` is the current time in ns since the epoch. Returns nothing for
// anything else: a time without a zone, a date or time out of range, one
// outside what 64 bits of nanoseconds hold (the years 1678 to 2261).
std::optional<std::int64_t> ParseTime(std::string_view text, std::int64_t now);

// `ns` (since the epoch) as ISO 8601 UTC with `digits` (0 to 9) of the
// second's fraction, truncated: "2026-12-24T10:00:00.123Z".
std::string FormatTime(std::int64_t ns, int digits);

}  // namespace mmfwrite
