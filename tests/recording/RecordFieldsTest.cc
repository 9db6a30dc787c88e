// What a record of format version 3 holds beside the data's end: the hook
// mode and output pattern fixed when the recording starts, each segment's
// hook state word noted by the hook runner, and the times the recorder
// writes as segments receive their bytes (the first and last byte's, and
// the sparse points in between).
#include <time.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "MemMappedFileIO/RecordingReader.h"
#include "MemMappedFileIO/SegmentLife.h"
#include "MemMappedFileIO/platform/Testing.h"
#include "RecordingTestSupport.h"

namespace {

using namespace recording_test;
using rec::TimePoint;

class RecordFieldsTest : public RecordingTest {};

// The hook options are checked at Open; what is taken goes into the header
// as given and reads back.
struct HookCase {
  const char* name;
  HookMode mode;
  std::string pattern;
  Result open;
};

void PrintTo(const HookCase& c, std::ostream* os) { *os << c.name; }

class HookOptionsTest : public RecordFieldsTest, public ::testing::WithParamInterface<HookCase> {};

TEST_P(HookOptionsTest, AreCheckedAndKeptInTheHeader) {
  const HookCase& c = GetParam();
  const Names names = N();
  rec::RecorderOptions options = Options(kG, kG);
  options.hookMode = c.mode;
  options.hookOutputPattern = c.pattern;
  Recorder r;
  ASSERT_EQ(r.Open(names, options), c.open) << r.LastError().message;
  if (c.open != Result::kOk) {
    EXPECT_FALSE(fs::exists(rec::RecordPath(names)));
    return;
  }
  ASSERT_EQ(r.Close(), Result::kOk);
  const rec::RecordInfo info = Info(names);
  EXPECT_EQ(info.version, 3u);
  EXPECT_EQ(info.hookMode, c.mode);
  EXPECT_EQ(info.hookOutputPattern, c.pattern);
}

INSTANTIATE_TEST_SUITE_P(
    Hook, HookOptionsTest,
    ::testing::Values(
        HookCase{"None", HookMode::kNone, "", Result::kOk},
        HookCase{"OnClose", HookMode::kOnClose, "", Result::kOk},
        HookCase{"Pattern", HookMode::kOutputPattern, "{}.gz", Result::kOk},
        HookCase{"PatternOfTheLongestLength", HookMode::kOutputPattern,
                 std::string(253, 'p') + "{}", Result::kOk},
        HookCase{"Zstd", HookMode::kZstd, "", Result::kOk},
        HookCase{"PatternTooLong", HookMode::kOutputPattern, std::string(254, 'p') + "{}",
                 Result::kInvalidArgument},
        HookCase{"PatternWithoutThePath", HookMode::kOutputPattern, "out.gz",
                 Result::kInvalidArgument},
        HookCase{"PatternEmpty", HookMode::kOutputPattern, "", Result::kInvalidArgument},
        HookCase{"PatternWithANul", HookMode::kOutputPattern, std::string("{}\0.gz", 6),
                 Result::kInvalidArgument},
        HookCase{"PatternWithoutItsMode", HookMode::kOnClose, "{}.gz", Result::kInvalidArgument},
        HookCase{"ModeUnknown", static_cast<HookMode>(4), "", Result::kInvalidArgument}),
    [](const auto& param) { return std::string(param.param.name); });

// The hook runner's word goes into the entry of the segment it names, live
// recorder or not, and nowhere else: lengths, CRCs and the stream stay as
// they were. Records of earlier versions have no place for it.
TEST_F(RecordFieldsTest, TheHookStateGoesIntoItsSegmentsEntryOnly) {
  const Names names = N();
  const Bytes data = Pattern(static_cast<std::size_t>(3 * kG / 2), 3);
  Recorder r;
  ASSERT_EQ(r.Open(names, Options(kG, kG)), Result::kOk);
  ASSERT_EQ(r.Append(data.data(), static_cast<std::int64_t>(data.size())), 0);
  const std::uint32_t moved = rec::kHookDone | rec::kHookOutputMoved;
  rec::Error error;
  ASSERT_EQ(rec::SetSegmentHookState(names, 0, rec::kHookPending, &error), Result::kOk)
      << error.message;
  ASSERT_EQ(r.Close(), Result::kOk) << r.LastError().message;
  ASSERT_EQ(rec::SetSegmentHookState(names, 0, moved, &error), Result::kOk) << error.message;
  ASSERT_EQ(rec::SetSegmentHookState(names, 1, rec::kHookFailed, &error), Result::kOk);
  const rec::RecordInfo info = Info(names);
  EXPECT_EQ(info.segmentHookStates, (std::vector<std::uint32_t>{moved, rec::kHookFailed}));
  EXPECT_EQ(info.segmentLengths, std::vector<std::int64_t>{kG});
  rec::Reader reader;
  ASSERT_EQ(reader.Open(names), Result::kOk) << reader.LastError().message;
  rec::VerifyReport report;
  ASSERT_EQ(reader.Verify(&report), Result::kOk) << reader.LastError().message;
  EXPECT_EQ(report.checked, 2);

  EXPECT_EQ(rec::SetSegmentHookState(names, 2, rec::kHookDone, &error), Result::kInvalidArgument);
  EXPECT_EQ(rec::SetSegmentHookState(names, -1, rec::kHookDone, &error), Result::kInvalidArgument);
  EXPECT_EQ(rec::SetSegmentHookState(N("none"), 0, rec::kHookDone, &error), Result::kNoRecord);
  fs::create_directory(dir() / "v2");
  for (const char* name : {"run.dat", "run1.dat", "run2.dat", "run.dat.mmfrec"}) {
    fs::copy_file(fs::path(MMF_VERSION2_FIXTURE) / name, dir() / "v2" / name);
  }
  const Names v2{Path("v2/run"), "dat", false};
  const Bytes before = mmf_test::ReadFile(rec::RecordPath(v2));
  EXPECT_EQ(rec::SetSegmentHookState(v2, 0, rec::kHookDone, &error), Result::kBadRecord);
  EXPECT_EQ(mmf_test::ReadFile(rec::RecordPath(v2)), before);
  EXPECT_EQ(Info(v2).segmentHookStates, (std::vector<std::uint32_t>{0, 0, 0}));
}

// A hook state is noted only where the segment's life allows it: a word
// that is no hook state (an unknown stage, a flag this version does not
// know, a moved segment whose hook did not finish) and any note on a
// retired segment are refused, the record left as it was; the hook
// runner's own notes, a crash's pending one among them, go in.
TEST_F(RecordFieldsTest, AHookStateIsNotedOnlyWhereTheSegmentsLifeAllowsIt) {
  const Names names = N();
  const Bytes data = Pattern(static_cast<std::size_t>(3 * kG), 4);
  rec::RecorderOptions options = Options(kG, kG);
  options.hookMode = HookMode::kOnClose;
  Recorder r;
  ASSERT_EQ(r.Open(names, options), Result::kOk);
  for (std::int64_t at = 0; at < 3 * kG; at += kG) {  // a segment each
    ASSERT_EQ(r.Append(data.data() + at, kG), 0);
  }
  ASSERT_EQ(r.Close(), Result::kOk) << r.LastError().message;
  ASSERT_EQ(rec::RetireSegment(names, 0), Result::kOk);
  struct Note {
    std::int32_t counter;
    std::uint32_t word;
    Result result;
  };
  const Note notes[] = {
      {1, 7, Result::kInvalidArgument},
      {1, rec::kHookFailed | rec::kHookOutputMoved, Result::kInvalidArgument},
      {1, rec::kHookPending | rec::kHookOutputMoved, Result::kInvalidArgument},
      {1, rec::kHookDone | 0x200, Result::kInvalidArgument},
      {0, rec::kHookDone, Result::kInvalidArgument},
      {0, rec::kHookPending, Result::kInvalidArgument},
      {1, rec::kHookPending, Result::kOk},
      {1, rec::kHookDone | rec::kHookOutputMoved, Result::kOk},
      {2, rec::kHookFailed, Result::kOk},
      {1, rec::kHookPending, Result::kOk},
      {2, rec::kHookNone, Result::kOk},
  };
  for (const Note& n : notes) {
    SCOPED_TRACE(::testing::Message() << "segment " << n.counter << ", word " << n.word);
    const Bytes before = mmf_test::ReadFile(rec::RecordPath(names));
    rec::Error error;
    EXPECT_EQ(rec::SetSegmentHookState(names, n.counter, n.word, &error), n.result)
        << error.message;
    if (n.result != Result::kOk) {
      EXPECT_EQ(mmf_test::ReadFile(rec::RecordPath(names)), before);
      EXPECT_NE(error.message.find("not"), std::string::npos) << error.message;
    } else {
      EXPECT_EQ(Info(names).segmentHookStates[static_cast<std::size_t>(n.counter)], n.word);
    }
  }
  const rec::RecordInfo info = Info(names);
  EXPECT_TRUE(rec::LifeOf(info, 0).Retired());
  EXPECT_EQ(rec::LifeOf(info, 1).hook, rec::HookStage::kPending);
  EXPECT_TRUE(rec::LifeOf(info, 1).HookOwed(HookMode::kOnClose));
  EXPECT_FALSE(rec::LifeOf(info, 0).HookOwed(HookMode::kOnClose));
}

// ---- the times --------------------------------------------------------------

constexpr std::int64_t kSecond = 1000000000;
constexpr std::int64_t kStart = 1767225600 * kSecond;  // 2026-01-01

// The wall clock the recorder reads, set by the test; the reads of other
// threads than the test's counted.
std::atomic<std::int64_t> g_clock{kStart};
std::atomic<std::uint64_t> g_otherClockReads{0};
std::thread::id g_testThread;

int TestClock(clockid_t, timespec* time) {
  const std::int64_t now = g_clock.load();
  time->tv_sec = static_cast<time_t>(now / kSecond);
  time->tv_nsec = static_cast<long>(now % kSecond);
  if (std::this_thread::get_id() != g_testThread) {
    g_otherClockReads.fetch_add(1);
    g_otherClockReads.notify_all();
  }
  return 0;
}

class TimesTest : public RecordFieldsTest {
 protected:
  void SetUp() override {
    RecordFieldsTest::SetUp();
    g_clock = kStart;
    g_testThread = std::this_thread::get_id();
    seam::Syscalls().clock_gettime = TestClock;
  }

  static rec::RecorderOptions Segments(std::int64_t steps, bool checksums) {
    rec::RecorderOptions o = Options(steps * kG, kG);
    o.checksums = checksums;
    return o;
  }

  // Appends `bytes` at `time`.
  static void AppendAt(Recorder* r, std::int64_t time, std::int64_t bytes) {
    g_clock = time;
    const Bytes data = Pattern(static_cast<std::size_t>(bytes), static_cast<unsigned>(time));
    ASSERT_EQ(r->Append(data.data(), bytes), 0);
  }

  seam::ScopedSeam seam_;
};

// A point marks a growth step once a second passed since the last one:
// any step while a segment has no more steps than points, else every k-th
// step; the first is (first-byte time, 0). Appends of one step each, the
// clock moving on by `tick` before each.
struct PointsCase {
  const char* name;
  std::int64_t steps;  // steps in a segment, all appended
  std::int64_t tick;
  std::uint32_t timePoints;           // P of the record
  std::vector<std::int64_t> atSteps;  // the points, in steps from the start
};

void PrintTo(const PointsCase& c, std::ostream* os) { *os << c.name; }

class PointsTest : public TimesTest, public ::testing::WithParamInterface<PointsCase> {};

TEST_P(PointsTest, MarkTheGrowthStepsASecondApartAtMost) {
  const PointsCase& c = GetParam();
  const Names names = N();
  Recorder r;
  ASSERT_EQ(r.Open(names, Segments(c.steps, false)), Result::kOk) << r.LastError().message;
  for (std::int64_t i = 1; i <= c.steps; ++i) AppendAt(&r, kStart + i * c.tick, kG);
  const std::int64_t closedAt = kStart + (c.steps + 1) * c.tick;
  g_clock = closedAt;
  ASSERT_EQ(r.Close(), Result::kOk) << r.LastError().message;
  const rec::RecordInfo info = Info(names);
  EXPECT_EQ(info.timePointsPerSegment, c.timePoints);
  std::vector<TimePoint> expected;
  for (const std::int64_t step : c.atSteps) {
    // The append that began at that step wrote it.
    expected.push_back(TimePoint{kStart + (step + 1) * c.tick, step * kG});
  }
  ASSERT_EQ(info.segmentTimePoints.size(), 1u);
  EXPECT_EQ(info.segmentTimePoints[0], expected);
  EXPECT_EQ(info.segmentFirstTimes[0], kStart + c.tick);
  EXPECT_GE(info.segmentLastTimes[0], kStart + c.steps * c.tick);
  EXPECT_LE(info.segmentLastTimes[0], closedAt);
}

std::vector<std::int64_t> EveryOther(std::int64_t below) {
  std::vector<std::int64_t> steps;
  for (std::int64_t s = 0; s < below; s += 2) steps.push_back(s);
  return steps;
}

INSTANTIATE_TEST_SUITE_P(Times, PointsTest,
                         ::testing::Values(PointsCase{"EveryStep", 4, 2 * kSecond, 4, {0, 1, 2, 3}},
                                           PointsCase{"ASecondApart", 4, kSecond, 4, {0, 1, 2, 3}},
                                           PointsCase{
                                               "NotWithinASecond", 6, 4 * kSecond / 10, 6, {0, 3}},
                                           PointsCase{"OneStepOnePoint", 1, kSecond, 1, {0}},
                                           PointsCase{"EveryOtherStepPastTheLimit", 100,
                                                      2 * kSecond, 64, EveryOther(100)}),
                         [](const auto& param) { return std::string(param.param.name); });

// A segment's last byte: the time of the append that wrote it, exact when
// the recorder read the clock at that append (its first byte, a point, a
// step it checked), else the checksum thread's first look at the total it
// made, else (no checksum thread) the time the segment was finished: the
// append that rolled over, Rotate or Close. The writer puts an append into
// one segment: a rollover comes with the append after the one that filled
// the segment.
TEST_F(TimesTest, TheLastByteTimeIsTheLastAppendsAsNearlyAsKnown) {
  const Names names = N();
  const auto at = [](std::int64_t seconds) { return kStart + seconds * kSecond; };
  // Segments of two steps of two granules: the writer moves on once less
  // than a granule is left.
  rec::RecorderOptions options = Options(4 * kG, 2 * kG);
  options.checksums = false;
  Recorder r;
  ASSERT_EQ(r.Open(names, options), Result::kOk);
  AppendAt(&r, at(1), 4 * kG);  // segment 0, full; read at its first byte
  AppendAt(&r, at(2), 10);      // segment 1
  AppendAt(&r, at(3), 2 * kG);  // read at the step: its second and last point
  AppendAt(&r, at(4), kG);      // no read; less than a granule left
  AppendAt(&r, at(5), 10);      // segment 2
  AppendAt(&r, at(6), 10);      // no read
  g_clock = at(7);
  ASSERT_EQ(r.Rotate(), Result::kOk);
  AppendAt(&r, at(8), 10);  // segment 3
  g_clock = at(9);
  ASSERT_EQ(r.Close(), Result::kOk) << r.LastError().message;
  const rec::RecordInfo info = Info(names);
  EXPECT_EQ(info.segmentFirstTimes, (std::vector<std::int64_t>{at(1), at(2), at(5), at(8)}));
  EXPECT_EQ(info.segmentLastTimes, (std::vector<std::int64_t>{at(1), at(5), at(7), at(8)}));
  EXPECT_EQ(info.segmentTimePoints[1], (std::vector<TimePoint>{{at(2), 0}, {at(3), 10}}));

  // The checksum thread reads the clock when it sees the total change:
  // once at its start, then at each append here.
  const Names sampled = N("sampled");
  const auto looked = [](std::uint64_t n) {
    for (std::uint64_t seen = g_otherClockReads.load(); seen < n; seen = g_otherClockReads.load()) {
      g_otherClockReads.wait(seen);
    }
  };
  g_otherClockReads = 0;
  options.checksums = true;
  ASSERT_EQ(r.Open(sampled, options), Result::kOk);
  looked(1);
  AppendAt(&r, at(20), 10);  // read at its first byte
  looked(2);
  AppendAt(&r, at(21), 10);  // no read but the checksum thread's
  looked(3);
  g_clock = at(22);
  ASSERT_EQ(r.Close(), Result::kOk) << r.LastError().message;
  EXPECT_EQ(Info(sampled).segmentLastTimes, std::vector<std::int64_t>{at(21)});
}

// A point that cannot be written is reported at the close, as a table
// entry would be; the segment keeps the points before it, the stream and
// the later segments' times are whole.
seam::SyscallTable g_real;

ssize_t SecondPointFails(int fd, const void* buf, size_t count, off_t offset) {
  // Segments of four steps: 112-byte entries, point 1 of segment 0 at
  // 4096 + 48 + 16.
  if (count == 16 && offset == 4096 + 48 + 16) {
    errno = ENOSPC;
    return -1;
  }
  return g_real.pwrite(fd, buf, count, offset);
}

TEST_F(TimesTest, APointThatCannotBeWrittenIsReportedAtTheClose) {
  const Names names = N();
  Recorder r;
  ASSERT_EQ(r.Open(names, Segments(4, false)), Result::kOk);
  g_real = seam::Syscalls();
  seam::Syscalls().pwrite = SecondPointFails;
  Bytes all;
  for (std::int64_t i = 1; i <= 6; ++i) {
    AppendAt(&r, kStart + 2 * i * kSecond, kG);
    const Bytes data =
        Pattern(static_cast<std::size_t>(kG), static_cast<unsigned>(kStart + 2 * i * kSecond));
    all.insert(all.end(), data.begin(), data.end());
  }
  EXPECT_EQ(r.Close(), Result::kIoError);
  EXPECT_EQ(r.LastError().path, rec::RecordPath(names));
  EXPECT_EQ(r.LastError().error, ENOSPC);
  EXPECT_NE(r.LastError().message.find("cannot write the segment table"), std::string::npos)
      << r.LastError().message;
  seam::Syscalls().pwrite = g_real.pwrite;
  const rec::RecordInfo info = Info(names);
  EXPECT_EQ(info.state, rec::RecordState::kClosed);
  EXPECT_EQ(info.segmentTimePoints[0], (std::vector<TimePoint>{{kStart + 2 * kSecond, 0}}));
  EXPECT_EQ(info.segmentTimePoints[1].size(), 2u);
  EXPECT_EQ(info.segmentLastTimes[1], kStart + 12 * kSecond);
  rec::Reader reader;
  ASSERT_EQ(reader.Open(names), Result::kOk) << reader.LastError().message;
  Bytes read(all.size() + 1);
  std::int64_t got = 0;
  for (std::int64_t n;
       (n = reader.Read(read.data() + got, static_cast<std::int64_t>(read.size()) - got)) > 0;)
    got += n;
  read.resize(static_cast<std::size_t>(got));
  EXPECT_EQ(read, all);
}

// A recorder killed mid-segment leaves the live segment's first-byte time
// and points in the record; recovery keeps them and leaves its last-byte
// time unknown (the bytes after the last commit are not known to exist).
TEST_F(TimesTest, ARecordingRecoveredKeepsItsTimes) {
  const Names names = N();
  const mmf_test::ChildResult child = mmf_test::RunInChild([&] {
    Recorder r;
    if (r.Open(names, Segments(4, false)) != Result::kOk) return 2;
    for (std::int64_t i = 1; i <= 6; ++i) {
      g_clock = kStart + 2 * i * kSecond;
      const Bytes data = Pattern(static_cast<std::size_t>(kG), 1);
      if (r.Append(data.data(), kG) != 0) return 3;
    }
    ::_exit(0);
  });
  ASSERT_TRUE(child.exited && child.exitCode == 0) << child.exitCode;
  const std::vector<TimePoint> live{{kStart + 10 * kSecond, 0}, {kStart + 12 * kSecond, kG}};
  rec::RecordInfo info = Info(names);
  ASSERT_EQ(info.counter, 1);
  EXPECT_EQ(info.segmentFirstTimes,
            (std::vector<std::int64_t>{kStart + 2 * kSecond, kStart + 10 * kSecond}));
  EXPECT_EQ(info.segmentLastTimes, (std::vector<std::int64_t>{kStart + 8 * kSecond, 0}));
  EXPECT_EQ(info.segmentTimePoints[1], live);
  rec::RecoveryReport report;
  ASSERT_EQ(rec::Recover(names, &report), Result::kOk) << report.summary;
  info = Info(names);
  EXPECT_EQ(info.state, rec::RecordState::kClosed);
  EXPECT_EQ(info.segmentFirstTimes,
            (std::vector<std::int64_t>{kStart + 2 * kSecond, kStart + 10 * kSecond}));
  EXPECT_EQ(info.segmentLastTimes, (std::vector<std::int64_t>{kStart + 8 * kSecond, 0}));
  EXPECT_EQ(info.segmentTimePoints[1], live);
  EXPECT_EQ(info.segmentTimePoints[0].size(), 4u);
}

// The record's times are untrusted as the rest: what the reader takes of
// a crafted entry. Segment 0 of four steps, points at each step as the
// recorder wrote them; each row changes a field of its entry.
struct CraftedTimesCase {
  const char* name;
  std::function<void(Bytes*)> craft;
  std::size_t points;  // the written points that are taken
  bool firstKnown;
  bool lastKnown;
};

void PrintTo(const CraftedTimesCase& c, std::ostream* os) { *os << c.name; }

class CraftedTimesTest : public TimesTest,
                         public ::testing::WithParamInterface<CraftedTimesCase> {};

template <typename T>
void Put(Bytes* b, std::size_t at, T value) {
  std::memcpy(b->data() + at, &value, sizeof value);
}
template <typename T>
T Get(const Bytes& b, std::size_t at) {
  T value;
  std::memcpy(&value, b.data() + at, sizeof value);
  return value;
}

constexpr std::size_t kEntry0 = 4096;
constexpr std::size_t PointAt(std::size_t k) { return kEntry0 + 48 + 16 * k; }

TEST_P(CraftedTimesTest, TakesWhatFits) {
  const CraftedTimesCase& c = GetParam();
  const Names names = N();
  Recorder r;
  ASSERT_EQ(r.Open(names, Segments(4, false)), Result::kOk);
  for (std::int64_t i = 1; i <= 5; ++i) AppendAt(&r, kStart + 2 * i * kSecond, kG);
  ASSERT_EQ(r.Close(), Result::kOk);
  const rec::RecordInfo written = Info(names);
  ASSERT_EQ(written.segmentTimePoints[0].size(), 4u);
  Bytes record = mmf_test::ReadFile(rec::RecordPath(names));
  c.craft(&record);
  fs::remove(rec::RecordPath(names));
  WriteFile("run.dat.mmfrec", record);
  const rec::RecordInfo info = Info(names);
  EXPECT_EQ(info.total, written.total);
  const auto& all = written.segmentTimePoints[0];
  EXPECT_EQ(
      info.segmentTimePoints[0],
      std::vector<TimePoint>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(c.points)));
  EXPECT_EQ(info.segmentFirstTimes[0], c.firstKnown ? written.segmentFirstTimes[0] : 0);
  EXPECT_EQ(info.segmentLastTimes[0], c.lastKnown ? written.segmentLastTimes[0] : 0);
  EXPECT_EQ(info.segmentTimePoints[1], written.segmentTimePoints[1]);
}

INSTANTIATE_TEST_SUITE_P(
    Times, CraftedTimesTest,
    ::testing::Values(
        CraftedTimesCase{"AsWritten", [](Bytes*) {}, 4, true, true},
        CraftedTimesCase{"CountPastTheEntry",
                         [](Bytes* b) { Put<std::uint32_t>(b, kEntry0 + 32, 0xffffffffu); }, 4,
                         true, true},
        CraftedTimesCase{"CountLower", [](Bytes* b) { Put<std::uint32_t>(b, kEntry0 + 32, 2); }, 2,
                         true, true},
        CraftedTimesCase{
            "TimeNotAscending",
            [](Bytes* b) { Put<std::int64_t>(b, PointAt(2), Get<std::int64_t>(*b, PointAt(1))); },
            2, true, true},
        CraftedTimesCase{"OffsetNotAscending",
                         [](Bytes* b) {
                           Put<std::int64_t>(b, PointAt(2) + 8,
                                             Get<std::int64_t>(*b, PointAt(1) + 8) - 1);
                         },
                         2, true, true},
        CraftedTimesCase{"OffsetPastTheSegment",
                         [](Bytes* b) { Put<std::int64_t>(b, PointAt(3) + 8, 4 * kG); }, 3, true,
                         true},
        CraftedTimesCase{"FirstPointNotAtTheStart",
                         [](Bytes* b) { Put<std::int64_t>(b, PointAt(0) + 8, 5); }, 0, true, true},
        CraftedTimesCase{"FirstTimeUnknown",
                         [](Bytes* b) { Put<std::int64_t>(b, kEntry0 + 16, 0); }, 0, false, true},
        CraftedTimesCase{"FirstTimeNegative",
                         [](Bytes* b) { Put<std::int64_t>(b, kEntry0 + 16, -5); }, 0, false, true},
        CraftedTimesCase{"LastBeforeTheLastPoint",
                         [](Bytes* b) {
                           Put<std::int64_t>(b, kEntry0 + 24,
                                             Get<std::int64_t>(*b, PointAt(3)) - 1);
                         },
                         4, true, false}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
