// Recovery: a recorder that died leaves a live record; recovery trims the
// last segment to the committed bytes, is idempotent and changes no data
// byte, and refuses while a recorder or a writer holds the recording.
// The crash trials kill a recording process with SIGKILL at random points,
// inside growth and rollover too, and check that after recovery the
// segments hold exactly the acknowledged bytes.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string_view>

#include "MemMappedFileIO/RecordingReader.h"
#include "MemMappedFileIO/platform/Testing.h"
#include "RecordingTestSupport.h"

namespace {

using namespace recording_test;
using MemMappedFileIO::MemMapFileIO;
using rec::RecoveryReport;

class RecoverTest : public RecordingTest {
 protected:
  // A child records `sizes` appends of the pattern and exits without
  // closing, as a crash would leave it (the page cache keeps the bytes).
  void RecordAndDie(const Names& names, std::int64_t limit, std::int64_t step,
                    const std::vector<std::int64_t>& sizes,
                    const std::vector<unsigned char>& data) {
    const mmf_test::ChildResult child = mmf_test::RunInChild([&] {
      Recorder r;
      if (r.Replace(names, Options(limit, step)) != Result::kOk) return 2;
      std::int64_t at = 0;
      for (const std::int64_t n : sizes) {
        if (r.Append(data.data() + at, n) != 0) return 3;
        at += n;
      }
      ::_exit(0);
    });
    ASSERT_TRUE(child.exited && child.exitCode == 0) << child.exitCode;
  }
};

TEST_F(RecoverTest, TrimsToTheCommittedBytesOnceAndReportsTheCut) {
  for (const bool enumerate : {false, true}) {
    SCOPED_TRACE(enumerate);
    const Names names = N(enumerate);
    const auto data = Pattern(static_cast<std::size_t>(8 * kG), 11);
    RecordAndDie(names, 3 * kG, kG, {100, 2 * kG, 7, kG + 3}, data);
    const std::int64_t total = 100 + 2 * kG + 7 + kG + 3;
    RecordInfo before;
    ASSERT_EQ(rec::ReadRecord(names, &before), Result::kOk);
    EXPECT_EQ(before.state, rec::RecordState::kLive);
    EXPECT_FALSE(before.locked);
    const std::string last = rec::SegmentPath(names, before.counter);
    const std::int64_t untrimmed = FileLength(last);
    ASSERT_GT(untrimmed, before.committed);  // the zero tail of growth

    RecoveryReport report;
    rec::Error error;
    ASSERT_EQ(rec::Recover(names, &report, &error), Result::kOk) << error.message;
    EXPECT_TRUE(report.hadRecord);
    EXPECT_FALSE(report.wasClosed);
    EXPECT_EQ(report.lastSegment, last);
    EXPECT_EQ(report.lengthBefore, untrimmed);
    EXPECT_EQ(report.committed, before.committed);
    EXPECT_EQ(report.bytesCut, untrimmed - before.committed);
    EXPECT_EQ(report.total, total);
    EXPECT_EQ(report.segments, before.counter + 1);
    EXPECT_NE(report.summary.find("cut"), std::string::npos) << report.summary;
    EXPECT_EQ(Concatenate(names, before.counter),
              std::vector<unsigned char>(data.begin(), data.begin() + total));
    RecordInfo after;
    ASSERT_EQ(rec::ReadRecord(names, &after), Result::kOk);
    EXPECT_EQ(after.state, rec::RecordState::kClosed);
    EXPECT_EQ(after.total, total);

    EXPECT_FALSE(report.systemRestarted);
    // Again: nothing to do, nothing changes.
    RecoveryReport again;
    ASSERT_EQ(rec::Recover(names, &again), Result::kOk);
    EXPECT_TRUE(again.wasClosed);
    EXPECT_EQ(again.bytesCut, 0);
    EXPECT_EQ(FileLength(last), before.committed);
    EXPECT_EQ(rec::RemoveRecordingFiles(names), Result::kOk);
  }
}

TEST_F(RecoverTest, ARecordWrittenBeforeARestartIsRecoveredAndSaysSo) {
  const Names names = N();
  const auto data = Pattern(static_cast<std::size_t>(2 * kG), 8);
  RecordAndDie(names, kG, kG, {kG, 100}, data);
  // Another boot id in the record: as if the system had restarted since.
  {
    std::FILE* f = std::fopen(rec::RecordPath(names).c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fseek(f, 48, SEEK_SET), 0);
    ASSERT_EQ(std::fwrite("00000000-0000-0000-0000-000000000000", 1, 36, f), 36u);
    ASSERT_EQ(std::fclose(f), 0);
  }
  RecoveryReport report;
  ASSERT_EQ(rec::Recover(names, &report), Result::kOk);
  EXPECT_TRUE(report.systemRestarted);
  EXPECT_EQ(report.durableCounter, -1);  // durability none
  EXPECT_NE(report.summary.find("restarted"), std::string::npos) << report.summary;
  EXPECT_EQ(report.total, kG + 100);
}

// After a restart the last segment may hold less than its commit (the
// periodic flusher flushes the segment before the record, and the kernel's
// write-back may write the record first in any mode) or be gone (begun
// after the last flush of its directory). At or above what the durable mark
// promises, recovery closes the recording at what the files hold and says
// what was lost; below it, or on the same system (another process cut the
// file), it refuses. Each case records two segments (the second 6000 bytes),
// dies, and has its last segment cut to `keep` bytes (-1: removed).
struct RestartCase {
  const char* name;
  rec::Durability mode;
  bool syncInLast;  // the Sync at 1000 bytes into segment 1, else at the end of segment 0
  bool restarted;
  std::int64_t keep;
  Result expected;
};

void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.name; }

class RecoverAfterRestartTest : public RecoverTest,
                                public ::testing::WithParamInterface<RestartCase> {};

TEST_P(RecoverAfterRestartTest, ClosesAtWhatTheFilesHoldButNeverBelowTheDurableMark) {
  const RestartCase& c = GetParam();
  const Names names = N();
  constexpr std::int64_t kLast = 6000;
  const auto data = Pattern(static_cast<std::size_t>(3 * kG), 19);
  const mmf_test::ChildResult child = mmf_test::RunInChild([&] {
    rec::RecorderOptions o = Options(2 * kG, kG);
    o.durability = c.mode;
    // Only Sync flushes.
    o.flushInterval = std::chrono::hours(1);
    o.flushBytes = std::int64_t{1} << 40;
    Recorder r;
    if (r.Replace(names, o) != Result::kOk) return 2;
    if (r.Append(data.data(), 2 * kG) != 0) return 3;
    if (c.mode != rec::Durability::kNone && !c.syncInLast && r.Sync() != Result::kOk) return 4;
    if (r.Append(data.data() + 2 * kG, 1000) != 0) return 3;
    if (c.mode != rec::Durability::kNone && c.syncInLast && r.Sync() != Result::kOk) return 4;
    if (r.Append(data.data() + 2 * kG + 1000, kLast - 1000) != 0) return 3;
    ::_exit(0);
  });
  ASSERT_TRUE(child.exited && child.exitCode == 0) << child.exitCode;
  RecordInfo before;
  ASSERT_EQ(rec::ReadRecord(names, &before), Result::kOk);
  ASSERT_EQ(before.counter, 1);
  ASSERT_EQ(before.committed, kLast);
  if (c.mode == rec::Durability::kNone) {
    ASSERT_EQ(before.durableCounter, -1);
  } else if (c.syncInLast) {
    ASSERT_EQ(before.durableCounter, 1);
    ASSERT_EQ(before.durableBytes, 1000);
  } else {
    ASSERT_EQ(before.durableCounter, 0);
  }
  if (c.restarted) {
    std::FILE* f = std::fopen(rec::RecordPath(names).c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fseek(f, 48, SEEK_SET), 0);
    ASSERT_EQ(std::fwrite("00000000-0000-0000-0000-000000000000", 1, 36, f), 36u);
    ASSERT_EQ(std::fclose(f), 0);
  }
  const std::string last = rec::SegmentPath(names, 1);
  if (c.keep < 0) {
    fs::remove(last);
  } else {
    fs::resize_file(last, static_cast<std::uintmax_t>(c.keep));
  }

  RecoveryReport report;
  rec::Error error;
  ASSERT_EQ(rec::Recover(names, &report, &error), c.expected) << report.summary;
  RecordInfo after;
  ASSERT_EQ(rec::ReadRecord(names, &after), Result::kOk);
  if (c.expected != Result::kOk) {
    // Refused: the record is as it was, the file as it was left.
    EXPECT_EQ(after.state, rec::RecordState::kLive);
    EXPECT_EQ(after.committed, kLast);
    EXPECT_EQ(FileLength(last), c.keep);
    EXPECT_NE(report.summary.find("nothing trimmed"), std::string::npos) << report.summary;
    if (c.restarted && c.keep >= 0) {
      EXPECT_NE(error.message.find("durable mark"), std::string::npos) << error.message;
    }
    return;
  }
  const std::int64_t held = c.keep < 0 ? 0 : c.keep;
  const std::int64_t total = 2 * kG + held;
  EXPECT_EQ(report.bytesLost, kLast - held);
  EXPECT_EQ(report.total, total);
  EXPECT_NE(report.summary.find(std::to_string(kLast - held) + " committed bytes past the durable "
                                                               "mark lost"),
            std::string::npos)
      << report.summary;
  EXPECT_EQ(after.state, rec::RecordState::kClosed);
  EXPECT_EQ(after.total, total);
  EXPECT_EQ(after.counter, c.keep < 0 ? 0 : 1);
  EXPECT_EQ(report.segments, after.counter + 1);
  EXPECT_EQ(report.lastSegment, rec::SegmentPath(names, after.counter));
  EXPECT_EQ(report.committed, after.committed);
  EXPECT_EQ(after.committed, c.keep < 0 ? 2 * kG : held);
  // The finished segment 0 is summed; a last segment that lost bytes keeps
  // no CRC (what it holds may be torn), and is not called missing.
  ASSERT_GE(after.segmentChecksums.size(), 1u);
  EXPECT_NE(after.segmentChecksums[0], rec::kNoChecksum);
  EXPECT_EQ(report.leftUnchecked, 0) << report.summary;
  if (c.keep >= 0) {
    ASSERT_GE(after.segmentChecksums.size(), 2u);
    EXPECT_EQ(after.segmentChecksums[1], rec::kNoChecksum);
    EXPECT_NE(report.summary.find("the last segment left unchecked"), std::string::npos)
        << report.summary;
  }

  // Every byte the files hold reads back, plainly, followed and verified.
  const std::vector<unsigned char> expected(data.begin(), data.begin() + total);
  {
    rec::Reader reader;
    ASSERT_EQ(reader.Open(names), Result::kOk) << reader.LastError().message;
    EXPECT_EQ(ReadAll(&reader), expected);
  }
  {
    rec::Reader reader;
    ASSERT_EQ(reader.Follow(names), Result::kOk) << reader.LastError().message;
    EXPECT_EQ(ReadAll(&reader), expected);
  }
  {
    rec::Reader reader;
    ASSERT_EQ(reader.Open(names), Result::kOk) << reader.LastError().message;
    rec::VerifyReport verified;
    EXPECT_EQ(reader.Verify(&verified), Result::kOk) << reader.LastError().message;
    EXPECT_EQ(verified.bad, 0);
  }
  // Recovered once: again changes nothing, and the recording goes on.
  RecoveryReport again;
  ASSERT_EQ(rec::Recover(names, &again), Result::kOk);
  EXPECT_TRUE(again.wasClosed);
  {
    Recorder r;
    ASSERT_EQ(r.Continue(names, Options(2 * kG, kG)), Result::kOk);
    ASSERT_EQ(r.Append(data.data() + total, 100), 0);
    ASSERT_EQ(r.Close(), Result::kOk);
  }
  rec::Reader reader;
  ASSERT_EQ(reader.Open(names), Result::kOk) << reader.LastError().message;
  const std::vector<unsigned char> all = ReadAll(&reader);
  EXPECT_EQ(all, std::vector<unsigned char>(data.begin(), data.begin() + total + 100));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecoverAfterRestartTest,
    ::testing::Values(
        RestartCase{"AboveTheMark", rec::Durability::kPeriodic, true, true, 3000, Result::kOk},
        RestartCase{"AtTheMark", rec::Durability::kPeriodic, true, true, 1000, Result::kOk},
        RestartCase{"BelowTheMark", rec::Durability::kPeriodic, true, true, 500,
                    Result::kMissingSegment},
        RestartCase{"SameSystem", rec::Durability::kPeriodic, true, false, 3000,
                    Result::kMissingSegment},
        RestartCase{"MarkEarlier", rec::Durability::kPeriodic, false, true, 0, Result::kOk},
        RestartCase{"SegmentModeMarkEarlier", rec::Durability::kSegment, false, true, 2500,
                    Result::kOk},
        RestartCase{"NoMark", rec::Durability::kNone, false, true, 1500, Result::kOk},
        RestartCase{"GoneMarkEarlier", rec::Durability::kPeriodic, false, true, -1, Result::kOk},
        RestartCase{"GoneNoMark", rec::Durability::kNone, false, true, -1, Result::kOk},
        RestartCase{"GoneMarkAtIt", rec::Durability::kPeriodic, true, true, -1,
                    Result::kMissingSegment},
        RestartCase{"GoneSameSystem", rec::Durability::kPeriodic, false, false, -1,
                    Result::kMissingSegment}),
    [](const ::testing::TestParamInfo<RestartCase>& p) { return std::string(p.param.name); });

// The name a rollover would have given the next segment (run1.dat) may be
// another recording's segment 0 (stem run1): recovery leaves it alone.
TEST_F(RecoverTest, LeavesTheNextNameAloneWhenAnotherRecordingClaimsIt) {
  const auto data = Pattern(static_cast<std::size_t>(kG), 12);
  RecordAndDie(N(), 4 * kG, kG, {100}, data);
  const Names other{Path("run1"), "dat", false};
  ASSERT_EQ(rec::SegmentPath(other, 0), rec::SegmentPath(N(), 1));
  {
    Recorder r;
    ASSERT_EQ(r.Open(other, Options(4 * kG, kG)), Result::kOk);
    ASSERT_EQ(r.Append(data.data(), 10), 0);
    ASSERT_EQ(r.Close(), Result::kOk);
  }
  RecoveryReport report;
  rec::Error error;
  ASSERT_EQ(rec::Recover(N(), &report, &error), Result::kOk) << error.message;
  EXPECT_TRUE(report.removedSegment.empty()) << report.summary;
  EXPECT_EQ(FileLength(rec::SegmentPath(other, 0)), 10);
  EXPECT_EQ(FileLength(rec::SegmentPath(N(), 0)), 100);
  rec::Reader reader;
  EXPECT_EQ(reader.Open(other), Result::kOk) << reader.LastError().message;
}

TEST_F(RecoverTest, RefusesWhileARecorderOrAWriterHoldsTheRecording) {
  const Names names = N();
  const auto data = Pattern(static_cast<std::size_t>(4 * kG), 5);
  {
    Recorder live;
    ASSERT_EQ(live.Open(names, Options(kG, kG)), Result::kOk);
    ASSERT_EQ(live.Append(data.data(), 100), 0);
    RecoveryReport report;
    rec::Error error;
    EXPECT_EQ(rec::Recover(names, &report, &error), Result::kBusy);
    EXPECT_NE(error.message.find("live recorder"), std::string::npos) << error.message;
    EXPECT_EQ(FileLength(rec::SegmentPath(names, 0)), kG);  // untouched
  }
  // A recorder died on segment 2; a bare writer now holds that segment.
  RecordAndDie(names, kG, kG, {kG, kG, 10}, data);
  RecordInfo info;
  ASSERT_EQ(rec::ReadRecord(names, &info), Result::kOk);
  ASSERT_EQ(info.counter, 2);
  MemMapFileIO writer(kG, kG);
  writer.OpenWriterW(mmf_test::ToU16(names.stem).c_str(), u"dat", false);
  for (const std::int64_t n : {kG, kG, std::int64_t{10}})
    ASSERT_EQ(writer.Append(data.data(), n), 0);
  ASSERT_EQ(writer.CurrentSegmentCounter(), 2);
  RecoveryReport report;
  EXPECT_EQ(rec::Recover(names, &report), Result::kBusy);
  EXPECT_NE(report.summary.find("live writer"), std::string::npos) << report.summary;
  EXPECT_EQ(FileLength(rec::SegmentPath(names, 2)), kG);
  writer.Close();
}

TEST_F(RecoverTest, WithoutARecordNothingIsTrimmedAndTheReportSaysWhy) {
  const Names names = N();
  MemMapFileIO writer(mmf_test::kLarge, kG);
  writer.OpenWriterW(mmf_test::ToU16(names.stem).c_str(), u"dat", false);
  ASSERT_EQ(writer.Append("abc", 3), 0);
  // The writer stays open: its untrimmed segment is what a crash leaves.
  RecoveryReport report;
  rec::Error error;
  EXPECT_EQ(rec::Recover(names, &report, &error), Result::kNoRecord);
  EXPECT_FALSE(report.hadRecord);
  EXPECT_NE(report.summary.find("no record"), std::string::npos) << report.summary;
  EXPECT_NE(report.summary.find("unknown"), std::string::npos) << report.summary;
  EXPECT_EQ(FileLength(rec::SegmentPath(names, 0)), kG);
  writer.Close();
}

TEST_F(RecoverTest, RejectsARecordOfAnotherFormatOrMode) {
  const Names names = N();
  {
    Recorder r;
    ASSERT_EQ(r.Open(names, Options(kG, kG)), Result::kOk);
  }
  // The record of one mode is not read as the other's.
  std::error_code ec;
  fs::copy_file(rec::RecordPath(names), rec::RecordPath(N(true)), ec);
  ASSERT_FALSE(ec);
  RecoveryReport report;
  EXPECT_EQ(rec::Recover(N(true), &report), Result::kBadRecord);
  // Wrong magic, and too short.
  WriteFile("run.dat.mmfrec", std::vector<unsigned char>(4096, 'x'));
  EXPECT_EQ(rec::Recover(names, &report), Result::kBadRecord);
  WriteFile("run.dat.mmfrec", {1, 2, 3});
  rec::Error error;
  EXPECT_EQ(rec::Recover(names, &report, &error), Result::kBadRecord);
  EXPECT_NE(error.message.find("too short"), std::string::npos) << error.message;
}

// ---- kill -9 trials ------------------------------------------------------

// Where the child stops itself to be killed: nowhere (a random instant), or
// inside a growth (before or after the fallocate ran), or inside a rollover
// (after the trim of the finished segment, or after the creation of the
// next one).
enum class Stop { kAnywhere, kGrowthBefore, kGrowthAfter, kRolloverTrimmed, kRolloverCreated };

int g_stopFd = -1;
int g_stopAt = 0;  // the hooked call that stops
int g_calls = 0;
seam::SyscallTable g_real;

[[noreturn]] void Halt() {
  const char mark = 'h';
  (void)::write(g_stopFd, &mark, 1);
  for (;;) ::pause();
}

int HookedFallocateBefore(int fd, int mode, off_t offset, off_t length) {
  if (++g_calls == g_stopAt) Halt();
  return g_real.fallocate(fd, mode, offset, length);
}
int HookedFallocateAfter(int fd, int mode, off_t offset, off_t length) {
  const int rc = g_real.fallocate(fd, mode, offset, length);
  if (++g_calls == g_stopAt) Halt();
  return rc;
}
// Whether descriptor `fd` is open on a record file: the recording layer's
// own calls go through the same table as the writer's and are not counted.
bool IsRecord(int fd) {
  std::error_code ec;
  const fs::path target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  return !ec && target.string().ends_with(".mmfrec");
}
int HookedFtruncate(int fd, off_t length) {
  const int rc = g_real.ftruncate(fd, length);
  if (length > 0 && !IsRecord(fd) && ++g_calls == g_stopAt) Halt();
  return rc;
}
// Counts the writer's segment opens only (read-write, not the record): the
// recording layer's own opens (the record, the boot id, flushes) go through
// the same table.
int HookedOpen(const char* path, int flags, mode_t mode) {
  const int rc = g_real.open(path, flags, mode);
  const std::string_view name(path);
  const bool segment = (flags & O_ACCMODE) == O_RDWR && !name.ends_with(".mmfrec");
  if (segment && ++g_calls == g_stopAt) Halt();
  return rc;
}

struct Totals {
  int trials = 0;
  int byStop[5] = {};
  std::int64_t acknowledged = 0;
  std::int64_t recovered = 0;
  std::int64_t lost = 0;
  std::int64_t cut = 0;
};

TEST_F(RecoverTest, KilledAtRandomPointsRecoversExactlyTheAcknowledgedBytes) {
  struct Config {
    std::int64_t limit, step;
  };
  const Config configs[] = {{4 * kG, kG}, {kG, kG}, {6 * kG, 2 * kG}, {0, kG}, {10 * kG, 3 * kG}};
  constexpr int kTrials = 60;
  constexpr int kAppends = 40;
  Totals totals;
  for (std::uint32_t seed = 1; seed <= kTrials; ++seed) {
    std::mt19937 rng(seed);
    const Config& config = configs[seed % std::size(configs)];
    const Stop stop = static_cast<Stop>(seed % 5);
    const Names names{(dir() / ("t" + std::to_string(seed)) / "run").string(), "dat",
                      (seed / 5) % 2 == 1};
    fs::create_directories(fs::path(names.stem).parent_path());
    std::vector<std::int64_t> sizes;
    std::int64_t sum = 0;
    for (int i = 0; i < kAppends; ++i) {
      const std::int64_t n = rng() % 4 == 0 ? 1 + rng() % (3 * kG) : 1 + rng() % 5000;
      sizes.push_back(n);
      sum += n;
    }
    const auto data = Pattern(static_cast<std::size_t>(sum), seed);
    const int stopAt = 1 + static_cast<int>(rng() % 6);

    int report[2], halted[2];
    ASSERT_EQ(::pipe(report), 0);
    ASSERT_EQ(::pipe(halted), 0);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(report[0]);
      ::close(halted[0]);
      g_stopFd = halted[1];
      g_stopAt = stopAt + (stop == Stop::kRolloverCreated ? 1 : 0);  // the first open is run.dat
      g_real = seam::Syscalls();
      switch (stop) {
        case Stop::kAnywhere:
          break;
        case Stop::kGrowthBefore:
          seam::Syscalls().fallocate = HookedFallocateBefore;
          break;
        case Stop::kGrowthAfter:
          seam::Syscalls().fallocate = HookedFallocateAfter;
          break;
        case Stop::kRolloverTrimmed:
          seam::Syscalls().ftruncate = HookedFtruncate;
          break;
        case Stop::kRolloverCreated:
          seam::Syscalls().open = HookedOpen;
          break;
      }
      Recorder r;
      if (r.Open(names, Options(config.limit, config.step)) != Result::kOk) ::_exit(2);
      std::int64_t at = 0;
      for (int i = 0; i < kAppends; ++i) {
        if (r.Append(data.data() + at, sizes[i]) != 0) ::_exit(3);
        at += sizes[i];
        if (::write(report[1], &i, sizeof i) != sizeof i) ::_exit(4);
      }
      Halt();  // a hook that never fired: killed after the last append
    }
    ::close(report[1]);
    ::close(halted[1]);
    int reported = 0;
    if (stop == Stop::kAnywhere) {
      const int waitFor = static_cast<int>(rng() % (kAppends + 1));
      int index;
      while (reported < waitFor && ::read(report[0], &index, sizeof index) == sizeof index) {
        ++reported;
      }
      const unsigned delayUs = rng() % 3 == 0 ? 0 : rng() % 300;
      if (delayUs > 0) ::usleep(delayUs);
    } else {
      char mark;
      ASSERT_EQ(::read(halted[0], &mark, 1), 1) << "seed " << seed;
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    int index;
    while (::read(report[0], &index, sizeof index) == sizeof index) ++reported;
    ::close(report[0]);
    ::close(halted[0]);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "seed " << seed << ": the recorder ended on its own (status " << status << ")";

    std::int64_t acknowledged = 0;
    for (int i = 0; i < reported; ++i) acknowledged += sizes[i];
    // The append after the last reported one may have returned before the
    // kill without being reported.
    const std::int64_t inFlight = reported < kAppends ? sizes[reported] : 0;

    RecoveryReport rr;
    rec::Error error;
    const Result result = rec::Recover(names, &rr, &error);
    ++totals.trials;
    ++totals.byStop[static_cast<int>(stop)];
    totals.acknowledged += acknowledged;
    if (result == Result::kNoRecord || rr.wasEmpty) {
      // Killed before the record existed, or before its page was written:
      // nothing was acknowledged.
      EXPECT_EQ(acknowledged, 0) << "seed " << seed;
      continue;
    }
    ASSERT_EQ(result, Result::kOk) << "seed " << seed << ": " << error.message;
    const std::int64_t total = rr.total;
    EXPECT_TRUE(total == acknowledged || total == acknowledged + inFlight)
        << "seed " << seed << ": recovered " << total << ", acknowledged " << acknowledged << " (+"
        << inFlight << " in flight)";
    totals.recovered += total;
    totals.cut += rr.bytesCut;
    if (total < acknowledged) totals.lost += acknowledged - total;
    // The segments hold exactly the recovered prefix: no zero tail, no
    // segment past the last.
    const std::int32_t last = rr.segments - 1;
    EXPECT_EQ(Concatenate(names, last),
              std::vector<unsigned char>(data.begin(), data.begin() + total))
        << "seed " << seed;
    EXPECT_EQ(FileLength(rec::SegmentPath(names, last + 1)), -1) << "seed " << seed;
    // Recovery wrote the CRCs the record lacked: every segment checks, but
    // a last one never created (it holds nothing).
    {
      rec::Reader reader;
      rec::VerifyReport verified;
      ASSERT_EQ(reader.Open(names), Result::kOk) << "seed " << seed;
      EXPECT_EQ(reader.Verify(&verified), Result::kOk)
          << "seed " << seed << ": " << reader.LastError().message;
      for (const std::int32_t c : verified.unchecked) {
        EXPECT_TRUE(c == last && rr.committed == 0 && FileLength(rec::SegmentPath(names, c)) == -1)
            << "seed " << seed << ": segment " << c << " unchecked";
      }
    }
    // Idempotent.
    RecoveryReport again;
    ASSERT_EQ(rec::Recover(names, &again), Result::kOk);
    EXPECT_TRUE(again.wasClosed);
    EXPECT_EQ(FileLength(rec::SegmentPath(names, last)), rr.committed);
    fs::remove_all(fs::path(names.stem).parent_path());
  }
  EXPECT_EQ(totals.lost, 0);
  std::printf(
      "crash trials: %d (anywhere %d, in growth %d, in rollover %d); "
      "acknowledged %lld bytes, recovered %lld, lost %lld, zero tail cut %lld\n",
      totals.trials, totals.byStop[0], totals.byStop[1] + totals.byStop[2],
      totals.byStop[3] + totals.byStop[4], static_cast<long long>(totals.acknowledged),
      static_cast<long long>(totals.recovered), static_cast<long long>(totals.lost),
      static_cast<long long>(totals.cut));
}

}  // namespace
