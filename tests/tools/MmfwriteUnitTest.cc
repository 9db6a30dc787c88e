// mmfwrite's size and duration grammar, its JSON strings, its segment plan
// (checked against the real writer) and its on-close command runner.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "Closer.h"
#include "Format.h"
#include "Json.h"
#include "MemMappedFileIO/MemMapFileIO.h"
#include "Plan.h"
#include "Rotation.h"
#include "Summary.h"
#include "support/TestSupport.h"

namespace mmf_test {
namespace {

using mmfwrite::ParseSize;

constexpr std::int64_t kKi = 1024;
constexpr std::int64_t kMi = kKi * kKi;
constexpr std::int64_t kGi = kMi * kKi;

TEST(ParseSizeTest, BinaryDecimalAndFractionalUnits) {
  const struct {
    const char* text;
    std::optional<std::int64_t> value;
  } cases[] = {
      {"0", 0},
      {"1", 1},
      {"65536", 65536},
      {"007", 7},  // decimal, not octal
      {"10B", 10},
      {"64K", 64 * kKi},
      {"64k", 64 * kKi},
      {"64KiB", 64 * kKi},
      {"64kB", 64000},
      {"64KB", 64000},
      {"1M", kMi},
      {"1MiB", kMi},
      {"1MB", 1000000},
      {"3g", 3 * kGi},
      {"3GiB", 3 * kGi},
      {"3GB", 3000000000},
      {"2T", 2 * kGi * kKi},
      {"2TiB", 2 * kGi * kKi},
      {"2TB", 2000000000000},
      {"1.5G", 3 * kGi / 2},
      {"0.5K", 512},
      {"2.5MB", 2500000},
      {"1.25KiB", 1280},
      {"1.000", 1},
      {"9223372036854775807", INT64_MAX},
      {"8388607T", std::int64_t{8388607} << 40},
      // A fraction that gives no whole number of bytes.
      {"1.3K", std::nullopt},
      {"0.5", std::nullopt},
      {"1.0000001KB", std::nullopt},
      // Overflow, in the digits or through the unit.
      {"9223372036854775808", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"8388608T", std::nullopt},
      {"9223372036854775.808kB", std::nullopt},
      // Not a size.
      {"", std::nullopt},
      {"K", std::nullopt},
      {".5K", std::nullopt},
      {"1.K", std::nullopt},
      {"1..5K", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 K", std::nullopt},
      {"1Kb", std::nullopt},  // bits are not bytes
      {"1kib", std::nullopt},
      {"1KiBs", std::nullopt},
      {"0x10", std::nullopt},
      {"1P", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseSize(c.text), c.value) << "'" << c.text << "'";
  }
}

TEST(ParseDurationTest, UnitsAndBounds) {
  using std::chrono::milliseconds;
  const struct {
    const char* text;
    std::optional<milliseconds> value;
  } cases[] = {
      {"90", milliseconds(90000)},
      {"90s", milliseconds(90000)},
      {"250ms", milliseconds(250)},
      {"1.5s", milliseconds(1500)},
      {"5m", milliseconds(300000)},
      {"5min", milliseconds(300000)},
      {"1h", milliseconds(3600000)},
      {"0.5h", milliseconds(1800000)},
      {"1d", milliseconds(86400000)},
      {"366d", milliseconds(std::int64_t{366} * 86400000)},
      {"0", std::nullopt},
      {"0s", std::nullopt},
      {"0.5ms", std::nullopt},
      {"367d", std::nullopt},
      {"", std::nullopt},
      {"s", std::nullopt},
      {"-1s", std::nullopt},
      {"1w", std::nullopt},
      {"1 s", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mmfwrite::ParseDuration(c.text), c.value) << "'" << c.text << "'";
  }
}

TEST(FormatTest, BinaryUnits) {
  EXPECT_EQ(mmfwrite::FormatBytes(0), "0 B");
  EXPECT_EQ(mmfwrite::FormatBytes(1023), "1023 B");
  EXPECT_EQ(mmfwrite::FormatBytes(1024), "1.0 KiB");
  EXPECT_EQ(mmfwrite::FormatBytes(3 << 29), "1.5 GiB");
  EXPECT_EQ(mmfwrite::FormatBytes(INT64_MAX), "8.0 EiB");
  EXPECT_EQ(mmfwrite::FormatRate(1 << 20, 0.5), "2.0 MiB/s");
  EXPECT_EQ(mmfwrite::FormatRate(1, 0.0), "-");
}

TEST(JsonStringTest, EscapesAndReplacesBadUtf8) {
  EXPECT_EQ(mmfwrite::JsonString("/d/run.dat"), "\"/d/run.dat\"");
  EXPECT_EQ(mmfwrite::JsonString("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(mmfwrite::JsonString(std::string("\n\t\x01", 3)), "\"\\u000a\\u0009\\u0001\"");
  EXPECT_EQ(mmfwrite::JsonString("\xC3\xA9t\xC3\xA9"), "\"\xC3\xA9t\xC3\xA9\"");
  EXPECT_EQ(mmfwrite::JsonString("\xF0\x9F\x98\x80"), "\"\xF0\x9F\x98\x80\"");
  // Truncated, overlong, an encoded surrogate, a stray continuation byte.
  EXPECT_EQ(mmfwrite::JsonString("a\xC3"), "\"a\xEF\xBF\xBD\"");
  EXPECT_EQ(mmfwrite::JsonString("\xC0\xAF"), "\"\xEF\xBF\xBD\xEF\xBF\xBD\"");
  EXPECT_EQ(mmfwrite::JsonString("\xED\xA0\x80"), "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"");
  EXPECT_EQ(mmfwrite::JsonString("\x80"), "\"\xEF\xBF\xBD\"");
}

// --- The JSON summary --------------------------------------------------------

// A segment's times as the record holds them: ISO 8601 to the nanosecond
// and the count of nanoseconds, null where the record has none (no record,
// a counter it does not reach, a time not written).
TEST(SummaryJsonTest, SegmentTimesFromTheRecordOrNull) {
  MemMappedFileIO::recording::RecordInfo info;
  info.segmentFirstTimes = {1798106400123456789, 0};
  info.segmentLastTimes = {1798106401000000000, 0};
  const std::string none =
      ", \"first_time\": null, \"first_time_ns\": null, \"last_time\": null, "
      "\"last_time_ns\": null";
  EXPECT_EQ(mmfwrite::SegmentTimesJson(&info, 0),
            ", \"first_time\": \"2026-12-24T10:00:00.123456789Z\", "
            "\"first_time_ns\": 1798106400123456789, "
            "\"last_time\": \"2026-12-24T10:00:01.000000000Z\", "
            "\"last_time_ns\": 1798106401000000000");
  EXPECT_EQ(mmfwrite::SegmentTimesJson(&info, 1), none);
  EXPECT_EQ(mmfwrite::SegmentTimesJson(&info, 2), none);
  EXPECT_EQ(mmfwrite::SegmentTimesJson(&info, -1), none);
  EXPECT_EQ(mmfwrite::SegmentTimesJson(nullptr, 0), none);
}

// The summary lists the segments this run made (not one it could not
// create), each with its size and whether retention removed it, and says
// how the run ended; the names are JSON strings.
TEST(SummaryJsonTest, TheSegmentsMadeAndHowTheRunEnded) {
  using ::testing::HasSubstr;
  using ::testing::Not;
  mmfwrite::Options options;
  options.stem = "/nonexistent/\"run\"";
  options.extension = "dat";
  options.maximumFileSize = 1 << 20;
  options.plan.step = 1 << 16;
  std::vector<mmfwrite::Segment> segments(3);
  segments[0] = {0, "/nonexistent/run.dat", 1000, true, true};
  segments[1] = {1, "/nonexistent/run1.dat", 24, true, false};
  segments[2] = {2, "/nonexistent/run2.dat", -1, false, false};
  const std::string json =
      mmfwrite::SummaryJson(options, segments, 1024, 2.0, 143, "SIGTERM", "stopped by SIGTERM", 1);
  EXPECT_THAT(json, HasSubstr("\"stem\": \"/nonexistent/\\\"run\\\"\",\n"));
  EXPECT_THAT(json, HasSubstr("{\"path\": \"/nonexistent/run.dat\", \"size\": 1000, "
                              "\"removed\": true, \"first_time\": null"));
  EXPECT_THAT(json, HasSubstr("{\"path\": \"/nonexistent/run1.dat\", \"size\": 24, "
                              "\"removed\": false, \"first_time\": null"));
  EXPECT_THAT(json, Not(HasSubstr("run2.dat")));
  EXPECT_THAT(json, HasSubstr("\"segment_count\": 2,\n"));
  EXPECT_THAT(json, HasSubstr("\"total_bytes\": 1024,\n"));
  EXPECT_THAT(json, HasSubstr("\"bytes_per_second\": 512,\n"));
  EXPECT_THAT(json, HasSubstr("\"on_close_failures\": 1,\n"));
  EXPECT_THAT(json, HasSubstr("\"exit_cause\": \"SIGTERM\",\n"));
  EXPECT_THAT(json, HasSubstr("\"message\": \"stopped by SIGTERM\",\n"));
  EXPECT_THAT(json, HasSubstr("\"exit_status\": 143\n}\n"));
}

// --- The segment plan -------------------------------------------------------

struct PlanCase {
  const char* what;
  std::int64_t limit;
  std::optional<std::int64_t> step;
  std::int64_t expectedStep;
  std::int64_t expectedSegment;
  const char* warning;  // a part of the one warning expected, or null for none
};

class PlanTest : public TempDirTest, public ::testing::WithParamInterface<PlanCase> {};

// The plan's figures, and the writer filled in blocks as mmfwrite sends
// them (at most one step, at most 4 MiB) makes a segment of exactly the
// size the plan names before it starts the next.
TEST_P(PlanTest, WriterMakesThePlannedSegments) {
  const PlanCase& c = GetParam();
  const std::int64_t g = MemMappedFileIO::MemMapFileIO::GetSystemAllocationGranularity();
  ASSERT_EQ(g, 65536) << "the table assumes 64 KiB granules";
  mmfwrite::SegmentPlan plan;
  ASSERT_EQ(mmfwrite::PlanSegments(c.limit, c.step, g, &plan), std::nullopt);
  EXPECT_EQ(plan.step, c.expectedStep);
  EXPECT_EQ(plan.segmentSize, c.expectedSegment);
  EXPECT_EQ(plan.step % g, 0);
  const auto warned = [&plan](const std::string& part) {
    for (const std::string& w : plan.warnings) {
      if (w.find(part) != std::string::npos) return true;
    }
    return false;
  };
  if (c.warning == nullptr) {
    EXPECT_TRUE(plan.warnings.empty()) << plan.warnings.front();
  } else {
    EXPECT_TRUE(warned(c.warning)) << c.warning;
  }
  // A segment smaller than the limit is always announced with its size.
  if (plan.segmentSize != c.limit) {
    EXPECT_TRUE(warned("segments will be " + std::to_string(c.expectedSegment) + " bytes"));
  }
  // Large plans are checked on their figures alone, to keep the test fast.
  if (plan.segmentSize > 128 * kMi) return;

  const std::int64_t block = std::min<std::int64_t>(plan.step, 4 * kMi);
  const std::int64_t total = plan.segmentSize + 1;
  const std::string stem = Path("run");
  MemMappedFileIO::MemMapFileIO writer(c.limit, plan.step);
  writer.OpenWriterW(ToU16(stem).c_str(), u"dat", false);
  const std::vector<unsigned char> data(static_cast<std::size_t>(block), 0xA5);
  for (std::int64_t done = 0; done < total;) {
    const std::int64_t n = std::min(block, total - done);
    ASSERT_EQ(writer.Append(data.data(), n), 0);
    done += n;
  }
  writer.Close();
  EXPECT_EQ(FileLength(stem + ".dat"), plan.segmentSize);
  EXPECT_EQ(FileLength(stem + "1.dat"), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlanTest,
    ::testing::Values(
        // The limit itself when it is at most 16 MiB.
        PlanCase{"TwoGranules", 128 * kKi, std::nullopt, 128 * kKi, 128 * kKi, nullptr},
        PlanCase{"SixteenMiB", 16 * kMi, std::nullopt, 16 * kMi, 16 * kMi, nullptr},
        // 100 MiB is 1600 granules: 200 granules (12.5 MiB) divide it.
        PlanCase{"HundredMiB", 100 * kMi, std::nullopt, 200 * 64 * kKi, 100 * kMi, nullptr},
        PlanCase{"OneGiB", kGi, std::nullopt, 16 * kMi, kGi, nullptr},
        // 1601 granules: a prime, so single granules.
        PlanCase{"PrimeNumberOfGranules", 1601 * 64 * kKi, std::nullopt, 64 * kKi, 1601 * 64 * kKi,
                 nullptr},
        // Not whole granules: the segments end at the last whole granule.
        PlanCase{"ThousandKiB", 1000 * kKi, std::nullopt, 15 * 64 * kKi, 15 * 64 * kKi,
                 "not a whole number of allocation granules"},
        PlanCase{"HundredMB", 100000000, std::nullopt, 61 * 64 * kKi, 1525 * 64 * kKi,
                 "not a whole number of allocation granules"},
        // The user's step.
        PlanCase{"StepDividesTheLimit", 100 * kMi, 4 * kMi, 4 * kMi, 100 * kMi, nullptr},
        PlanCase{"StepDoesNotDivide", 100 * kMi, 64 * kMi, 64 * kMi, 64 * kMi,
                 "does not divide --max-size"},
        PlanCase{"StepNotWholeGranules", 1 * kMi, 200000, 196608, 983040,
                 "rounded to whole allocation granules"},
        PlanCase{"StepBelowOneGranule", 1 * kMi, 1000, 64 * kKi, kMi,
                 "rounded to whole allocation granules"}),
    [](const auto& p) { return std::string(p.param.what); });

TEST(PlanRefusalTest, LimitsTheWriterCannotServe) {
  const std::int64_t g = 65536;
  mmfwrite::SegmentPlan plan;
  for (const std::int64_t limit : {std::int64_t{1}, g, 2 * g - 1, 100 * kKi}) {
    const auto error = mmfwrite::PlanSegments(limit, std::nullopt, g, &plan);
    ASSERT_TRUE(error.has_value()) << limit;
    EXPECT_NE(error->find("--max-size"), std::string::npos) << *error;
    EXPECT_NE(error->find("two allocation granules"), std::string::npos) << *error;
  }
  const auto error = mmfwrite::PlanSegments(kMi, 2 * kMi, g, &plan);
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->find("less than the growth step"), std::string::npos) << *error;
  EXPECT_EQ(mmfwrite::PlanSegments(2 * g, std::nullopt, g, &plan), std::nullopt);
}

// --- Rotation on the clock ------------------------------------------------

using mmfwrite::WallTime;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// "YYYY-MM-DD HH:MM:SS" in UTC, plus `extra`.
WallTime Utc(const char* text, milliseconds extra = milliseconds(0)) {
  std::tm tm{};
  EXPECT_NE(strptime(text, "%Y-%m-%d %H:%M:%S", &tm), nullptr) << text;
  return WallTime(seconds(timegm(&tm))) + extra;
}

std::string UtcText(WallTime t) {
  const std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&s, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

// Sets TZ for the test (POSIX rules, so that no zone file is needed) and
// puts the caller's back.
class ClockZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void Zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// Central Europe: summer time from the last Sunday of March, 02:00 -> 03:00,
// to the last Sunday of October, 03:00 -> 02:00 (2026: 29 March and 25
// October, both at 01:00 UTC).
constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";

TEST_F(ClockZoneTest, NextBoundaryIsOnTheLocalClock) {
  const struct {
    const char* label;
    const char* zone;
    seconds period;
    WallTime after;
    const char* next;  // UTC
  } cases[] = {
      {"WithinTheHour", "UTC0", hours(1), Utc("2026-06-01 10:15:00"), "2026-06-01 11:00:00"},
      {"OnABoundaryTheNextOne", "UTC0", hours(1), Utc("2026-06-01 11:00:00"),
       "2026-06-01 12:00:00"},
      {"FractionBeforeIt", "UTC0", minutes(10), Utc("2026-06-01 10:59:59", milliseconds(999)),
       "2026-06-01 11:00:00"},
      {"FractionAfterIt", "UTC0", minutes(10), Utc("2026-06-01 11:00:00", milliseconds(1)),
       "2026-06-01 11:10:00"},
      // 7 minutes do not divide a day: 23:55 is the day's last boundary.
      {"ShortLastIntervalOfTheDay", "UTC0", minutes(7), Utc("2026-06-01 23:55:00"),
       "2026-06-02 00:00:00"},
      {"ThenFromMidnight", "UTC0", minutes(7), Utc("2026-06-02 00:00:00"), "2026-06-02 00:07:00"},
      {"Daily", "UTC0", hours(24), Utc("2026-06-01 10:15:00"), "2026-06-02 00:00:00"},
      {"EverySecond", "UTC0", seconds(1), Utc("2026-06-01 10:15:00", milliseconds(500)),
       "2026-06-01 10:15:01"},
      // Local, not UTC: India's hours begin at half past the UTC hour.
      {"HalfHourOffset", "IST-5:30", hours(1), Utc("2026-06-01 10:15:00"), "2026-06-01 10:30:00"},
      {"QuarterHourOffset", "NPT-5:45", hours(1), Utc("2026-06-01 10:00:00"),
       "2026-06-01 10:15:00"},
      {"WestOfUtc", "EST5", hours(24), Utc("2026-06-01 03:00:00"), "2026-06-01 05:00:00"},
      // Spring: 02:00 CET is 03:00 CEST; the hour in between never shows.
      {"SpringHourly", kCentralEurope, hours(1), Utc("2026-03-29 00:30:00"), "2026-03-29 01:00:00"},
      {"SpringSkippedTenMinutes", kCentralEurope, minutes(10), Utc("2026-03-29 00:55:00"),
       "2026-03-29 01:00:00"},
      {"SpringAfterTheJump", kCentralEurope, hours(1), Utc("2026-03-29 01:00:00"),
       "2026-03-29 02:00:00"},
      {"SpringDayOf23Hours", kCentralEurope, hours(24), Utc("2026-03-28 23:00:00"),
       "2026-03-29 22:00:00"},
      // Autumn: 03:00 CEST is 02:00 CET; the clock reads 02:00 twice.
      {"AutumnHourly", kCentralEurope, hours(1), Utc("2026-10-25 00:30:00"), "2026-10-25 01:00:00"},
      {"AutumnRepeatedHour", kCentralEurope, hours(1), Utc("2026-10-25 01:00:00"),
       "2026-10-25 02:00:00"},
      {"AutumnDayOf25Hours", kCentralEurope, hours(24), Utc("2026-10-24 22:00:00"),
       "2026-10-25 23:00:00"},
      // 02:40 CEST: 03:00 CEST never shows (the clock goes back to 02:00
      // CET first); the next multiple of 45 minutes it reads is 02:15 CET.
      {"AutumnJumpOffTheMultiples", kCentralEurope, minutes(45), Utc("2026-10-25 00:40:00"),
       "2026-10-25 01:15:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Zone(c.zone);
    EXPECT_EQ(UtcText(mmfwrite::NextClockBoundary(c.after, c.period)), c.next);
  }
}

// The schedule reads its clocks once per block: unaligned, a segment ends
// once it has held data for the period; aligned, with the first block at or
// after the boundary that follows its first byte.
TEST_F(ClockZoneTest, ScheduleEndsSegmentsByItsClocks) {
  Zone("UTC0");
  std::chrono::steady_clock::time_point steady{};
  WallTime wall = Utc("2026-06-01 10:59:59", milliseconds(900));
  mmfwrite::RotationSchedule every(
      seconds(90), false, [&] { return steady; }, [&] { return wall; });
  mmfwrite::RotationSchedule aligned(
      minutes(1), true, [&] { return steady; }, [&] { return wall; });
  const auto block = [&](mmfwrite::RotationSchedule& s) {
    s.Tick();
    return s.Due();
  };
  every.Tick();
  every.Started();
  aligned.Tick();
  aligned.Started();
  EXPECT_EQ(UtcText(aligned.boundary()), "2026-06-01 11:00:00");

  // 99 ms later, on both clocks.
  steady += milliseconds(99);
  wall += milliseconds(99);
  EXPECT_FALSE(block(every));
  EXPECT_FALSE(block(aligned));
  // The boundary: the aligned segment ends, the other one goes on.
  steady += milliseconds(1);
  wall += milliseconds(1);
  EXPECT_FALSE(block(every));
  EXPECT_TRUE(block(aligned));
  aligned.Started();
  EXPECT_EQ(UtcText(aligned.boundary()), "2026-06-01 11:01:00");
  // The wall clock set back (by NTP, say) does not end it early.
  wall -= minutes(5);
  EXPECT_FALSE(block(aligned));
  wall += minutes(5);
  steady += seconds(90) - milliseconds(100);
  EXPECT_TRUE(block(every));
  // Input that pauses past several boundaries: the first block after them
  // ends the segment, and the next one ends at the boundary after that
  // block.
  wall += minutes(10);
  EXPECT_TRUE(block(aligned));
  aligned.Started();
  EXPECT_EQ(UtcText(aligned.boundary()), "2026-06-01 11:11:00");
}

// --- The on-close runner ---------------------------------------------------

using RunOnCloseTest = TempDirTest;

TEST_F(RunOnCloseTest, OutcomesAndTheCommandsView) {
  EXPECT_EQ(mmfwrite::RunOnClose("true", "x"), "");
  EXPECT_EQ(mmfwrite::RunOnClose("exit 3", "x"), "exit status 3");
  EXPECT_EQ(mmfwrite::RunOnClose("kill -9 $$", "x"), "killed by signal 9");
  // $1 is the path exactly (blanks and quotes included), $0 the tool,
  // standard input is empty, and the command has a process group of its own.
  const std::string out = Path("seen");
  const std::string path = Path("a b'c.dat");
  EXPECT_EQ(mmfwrite::RunOnClose("{ printf '%s|%s|' \"$0\" \"$1\"; cat; "
                                 "[ \"$(cut -d' ' -f5 /proc/$$/stat)\" = \"$$\" ] && echo own; "
                                 "} > '" +
                                     out + "'",
                                 path),
            "");
  const std::vector<unsigned char> bytes = ReadFile(out);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "mmfwrite|" + path + "|own\n");
}

// A relative path reaches the command with ./ in front, so that a name
// starting with '-' is never taken for an option ("rm $1", "gzip $1").
TEST_F(RunOnCloseTest, RelativePathsStartWithDotSlash) {
  const std::string out = Path("seen");
  for (const auto& [given, seen] :
       std::vector<std::pair<std::string, std::string>>{{"-x.dat", "./-x.dat"},
                                                        {"run.dat", "./run.dat"},
                                                        {"d/-r.dat", "./d/-r.dat"},
                                                        {"./run.dat", "./run.dat"},
                                                        {Path("-x.dat"), Path("-x.dat")}}) {
    EXPECT_EQ(mmfwrite::RunOnClose("printf '%s' \"$1\" > '" + out + "'", given), "");
    const std::vector<unsigned char> bytes = ReadFile(out);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), seen) << given;
  }
}

}  // namespace
}  // namespace mmf_test
