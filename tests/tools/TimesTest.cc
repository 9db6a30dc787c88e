// Points in time as mmfcat --since and --until take them, and as the tools
// print them.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <optional>
#include <string>

#include "Times.h"

namespace {

// Checks the conversion between time texts and signed 64-bit nanosecond counts since 1970 UTC, in
// both directions. A table first feeds ParseTime accepted and refused texts against a fixed
// current time, so results don't depend on the clock. FormatTime is then checked on chosen values
// and by parsing its output back. A final sweep compares both with the C library's calendar, day
// by day.
constexpr std::int64_t kS = 1000000000;
// 2026-12-24T10:00:00Z.
constexpr std::int64_t kEve = 1798106400 * kS;
// One hour after kEve, so "-1h" must give exactly kEve.
constexpr std::int64_t kNow = kEve + 3600 * kS;

TEST(ParseTimeTest, ZonedCalendarTimesEpochSecondsAndTimesBeforeNow) {
  const struct {
    const char* text;
    // An empty optional means the text must be refused, which keeps a refusal distinct from the
    // valid result 0 of "@0".
    std::optional<std::int64_t> value;
  } cases[] = {
      {"2026-12-24T10:00:00Z", kEve},
      {"2026-12-24t10:00:00z", kEve},
      {"2026-12-24 10:00:00Z", kEve},
      {"2026-12-24T10:00Z", kEve},
      {"2026-12-24T11:00:00+01:00", kEve},
      {"2026-12-24T11:30:00+0130", kEve},
      {"2026-12-24T05:00:00-05", kEve},
      {"2026-12-24T10:00:00.25Z", kEve + kS / 4},
      {"2026-12-24T10:00:00.000000001Z", kEve + 1},
      {"2026-12-24T09:59:60Z", kEve},  // a leap second: the second after :59
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59Z", -kS},
      {"2028-02-29T00:00:00Z", 1835395200 * kS},
      {"2262-04-11T23:47:15Z", 9223372035 * kS},
      {"2262-04-11T23:47:16Z", std::nullopt},
      {"@1798106400", kEve},
      {"@1798106400.5", kEve + kS / 2},
      {"@0", 0},
      {"now", kNow},
      {"-1h", kEve},
      {"-90s", kNow - 90 * kS},
      {"-90", kNow - 90 * kS},
      {"-15m", kNow - 900 * kS},
      {"-500ms", kNow - kS / 2},
      {"-2d", kNow - 2 * 86400 * kS},
      // Refused: no zone, out of range, not a time.
      {"2026-12-24T10:00:00", std::nullopt},
      {"2026-12-24", std::nullopt},
      {"2026-12-24T10:00:00+1", std::nullopt},
      {"2026-12-24T10:00:00+24:00", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-02-29T00:00:00Z", std::nullopt},
      {"2026-12-24T24:00:00Z", std::nullopt},
      {"2026-12-24T10:60:00Z", std::nullopt},
      {"2026-12-24T10:00:00.Z", std::nullopt},
      {"2026-12-24T10:00:00.1234567891Z", std::nullopt},
      {"2026-12-24T10:00:00Z ", std::nullopt},
      {"26-12-24T10:00:00Z", std::nullopt},
      {"2262-04-12T00:00:00Z", std::nullopt},
      {"1600-01-01T00:00:00Z", std::nullopt},
      {"@", std::nullopt},
      {"@-1", std::nullopt},
      {"@99999999999", std::nullopt},
      {"@1.", std::nullopt},
      {"-", std::nullopt},
      {"-1w", std::nullopt},
      {"-0s", std::nullopt},
      {"+1h", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // The quotes in the message make an empty text or a trailing space visible.
    EXPECT_EQ(mmfwrite::ParseTime(c.text, kNow), c.value) << "'" << c.text << "'";
  }
}

TEST(FormatTimeTest, IsoUtcWithTheFractionTruncatedAndReadsBack) {
  EXPECT_EQ(mmfwrite::FormatTime(kEve, 0), "2026-12-24T10:00:00Z");
  // Truncated, not rounded: 123999999 ns at three digits is .123, not .124.
  EXPECT_EQ(mmfwrite::FormatTime(kEve + 123999999, 3), "2026-12-24T10:00:00.123Z");
  EXPECT_EQ(mmfwrite::FormatTime(kEve + 1, 9), "2026-12-24T10:00:00.000000001Z");
  // Before 1970 the fraction still counts forward from the earlier second: -1 ns is second -1 plus
  // 999999999 ns, hence 23:59:59.999.
  EXPECT_EQ(mmfwrite::FormatTime(-1, 3), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(mmfwrite::FormatTime(1835395200 * kS, 0), "2028-02-29T00:00:00Z");
  // Nine digits keep every nanosecond, so the round trip must be exact, also for a negative time
  // with a fraction and close to the top of the range.
  for (const std::int64_t t : {kEve + 987654321, std::int64_t{0}, -kS / 3, INT64_MAX - kS}) {
    EXPECT_EQ(mmfwrite::ParseTime(mmfwrite::FormatTime(t, 9), kNow), t) << t;
  }
}

// Every day the tools' times reach (1678 to 2261), at a time of day that
// moves through the day, against the C library's calendar (gmtime_r): the
// text FormatTime writes, and ParseTime reading it back; and each day's
// last second rolling over into the next day.
TEST(FormatTimeTest, EveryDayAgreesWithTheCLibrary) {
  constexpr std::int64_t kDay = 86400;
  // INT64_MAX / kS is 9223372036 s, or 106751 whole days, so the sweep runs from day -106750 to
  // 106750. The day left out at each end keeps seconds * kS from overflowing.
  const std::int64_t first = -(INT64_MAX / kS) / kDay + 1;
  const std::int64_t last = (INT64_MAX / kS) / kDay - 1;
  int failures = 0;
  for (std::int64_t day = first; day <= last && failures < 5; ++day) {
    // The remainder takes the sign of day: day 1 gives 02:11:59 on 1970-01-02, but day -1 gives
    // -94319 s, on 1969-12-30. Expected texts therefore come from tm, not from day.
    const std::int64_t seconds = day * kDay + (day * 7919) % kDay;
    const std::time_t clock = static_cast<std::time_t>(seconds);
    std::tm tm{};
    ASSERT_NE(gmtime_r(&clock, &tm), nullptr);
    char expected[40];
    std::snprintf(expected, sizeof expected, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    const std::string text = mmfwrite::FormatTime(seconds * kS, 0);
    const std::optional<std::int64_t> back = mmfwrite::ParseTime(text, kNow);
    std::tm end = tm;
    end.tm_hour = 23;
    end.tm_min = 59;
    end.tm_sec = 60;  // a leap second reads as the next day's first
    // timegm normalizes second 60 into the next midnight and rewrites its argument, so it works on
    // a copy; tm still supplies the date for endText.
    const std::int64_t next = static_cast<std::int64_t>(timegm(&end));
    char endText[40];
    std::snprintf(endText, sizeof endText, "%04d-%02d-%02dT23:59:60Z", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday);
    // An empty optional differs from any number, so a refused text counts as a failure too.
    if (text != expected || back != seconds * kS ||
        (day < last && mmfwrite::ParseTime(endText, kNow) != next * kS)) {
      // The loop stops after five failures, so one calendar error can't flood the output with
      // thousands of days.
      ++failures;
      ADD_FAILURE() << "day " << day << ": " << text << " (C library: " << expected << ")";
    }
  }
}

}  // namespace
