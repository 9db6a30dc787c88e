// Continuing a recording: a second run's segments follow the first run's
// last one, the stream reads back as both runs' bytes, a dead run is
// recovered first, and whatever does not fit the recording leaves it as it
// was.
#include <sys/stat.h>

#include <filesystem>

#include "MemMappedFileIO/RecordingReader.h"
#include "MemMappedFileIO/platform/Testing.h"
#include "RecordingTestSupport.h"

namespace {

using namespace recording_test;
using rec::ContinueReport;

class ContinueTest : public RecordingTest {
 protected:
  // The appends of these tests, and so where their segments end.
  static constexpr std::size_t kPiece = 50000;

  static Bytes Concat(const Bytes& a, const Bytes& b) {
    Bytes all = a;
    all.insert(all.end(), b.begin(), b.end());
    return all;
  }
};

// Two runs, one stream: the second run starts at the counter after the
// first run's last segment, leaves that segment's bytes as they were, and
// the record's totals and table cover both runs.
TEST_F(ContinueTest, ASecondRunFollowsTheLastSegment) {
  for (const bool enumerate : {false, true}) {
    SCOPED_TRACE(enumerate ? "enumerated" : "plain");
    const Names names = N(enumerate);
    const rec::RecorderOptions options = Options(2 * kG, kG);
    const Bytes first = Pattern(300000, 1);  // segments 0, 1, 2
    Record(names, first, options, kPiece);
    const Bytes lastBefore = mmf_test::ReadFile(rec::SegmentPath(names, 2));

    const Bytes second = Pattern(200000, 2);
    Recorder r;
    ContinueReport report;
    ASSERT_EQ(r.Continue(names, options, &report), Result::kOk) << r.LastError().message;
    EXPECT_FALSE(report.started);
    EXPECT_FALSE(report.recovered);
    EXPECT_EQ(report.firstCounter, 3);
    EXPECT_EQ(report.totalBefore, 300000);
    EXPECT_EQ(r.CurrentSegmentCounter(), 3);
    RecordInfo live = Info(names);
    EXPECT_EQ(live.state, RecordState::kLive);
    EXPECT_TRUE(live.locked);
    EXPECT_EQ(live.counter, 3);
    EXPECT_EQ(live.total, 300000);
    AppendAll(&r, second, kPiece);
    EXPECT_EQ(r.TotalAccepted(), 200000);
    EXPECT_EQ(r.RecordingTotal(), 500000);
    EXPECT_EQ(Info(names).total, 500000);
    ASSERT_EQ(r.Close(), Result::kOk) << r.LastError().message;

    EXPECT_EQ(mmf_test::ReadFile(rec::SegmentPath(names, 2)), lastBefore);
    const RecordInfo info = Info(names);
    EXPECT_EQ(info.state, RecordState::kClosed);
    EXPECT_EQ(info.total, 500000);
    EXPECT_EQ(info.counter, 4);
    rec::VerifyReport verify;
    EXPECT_TRUE(ReadBack(names, &verify) == Concat(first, second));
    EXPECT_EQ(verify.checked, 5);
    EXPECT_TRUE(verify.unchecked.empty());
    EXPECT_EQ(rec::RemoveRecordingFiles(names), Result::kOk);
  }
}

// Without a record there is nothing to carry on: a new recording starts.
TEST_F(ContinueTest, WithoutARecordStartsANewRecording) {
  const Names names = N();
  Recorder r;
  ContinueReport report;
  ASSERT_EQ(r.Continue(names, Options(2 * kG, kG), &report), Result::kOk) << r.LastError().message;
  EXPECT_TRUE(report.started);
  EXPECT_EQ(report.firstCounter, 0);
  EXPECT_EQ(r.CurrentSegmentCounter(), 0);
  const Bytes data = Pattern(1000, 3);
  AppendAll(&r, data, kPiece);
  ASSERT_EQ(r.Close(), Result::kOk);
  EXPECT_TRUE(ReadBack(names) == data);
}

// A live recorder holds the recording: refused, and the live one records
// on undisturbed.
TEST_F(ContinueTest, ALiveRecordersRecordingIsRefused) {
  const Names names = N();
  const Bytes data = Pattern(150000, 4);
  Recorder live;
  ASSERT_EQ(live.Open(names, Options(2 * kG, kG)), Result::kOk);
  AppendAll(&live, data, kPiece);
  Recorder second;
  EXPECT_EQ(second.Continue(names, Options(2 * kG, kG)), Result::kBusy);
  EXPECT_NE(second.LastError().message.find("held by a live recorder"), std::string::npos)
      << second.LastError().message;
  EXPECT_FALSE(second.IsOpen());
  ASSERT_EQ(live.Close(), Result::kOk);
  EXPECT_TRUE(ReadBack(names) == data);
}

// A run that died is recovered first (its zero tail cut), then carried on;
// and a continued run that dies is recovered as any run: the totals of its
// commits count the runs before it.
TEST_F(ContinueTest, ADeadRunIsRecoveredThenContinued) {
  const Names names = N();
  const rec::RecorderOptions options = Options(2 * kG, kG);
  const Bytes first = Pattern(200000, 5);
  const Bytes second = Pattern(150000, 6);
  const Bytes third = Pattern(70000, 7);
  const auto die = [&](bool continuing, const Bytes& data) {
    const mmf_test::ChildResult child = mmf_test::RunInChild([&] {
      Recorder r;
      const Result opened = continuing ? r.Continue(names, options) : r.Open(names, options);
      if (opened != Result::kOk) return 2;
      for (std::size_t at = 0; at < data.size(); at += 30000) {
        const auto n = static_cast<std::int64_t>(std::min<std::size_t>(30000, data.size() - at));
        if (r.Append(data.data() + at, n) != 0) return 3;
      }
      ::_exit(0);  // no Close: as a crash leaves it
    });
    ASSERT_TRUE(child.exited && child.exitCode == 0) << child.exitCode;
  };
  die(false, first);
  const RecordInfo dead = Info(names);
  ASSERT_EQ(dead.state, RecordState::kLive);
  const std::string lastPath = rec::SegmentPath(names, dead.counter);
  ASSERT_GT(FileLength(lastPath), dead.committed);  // the zero tail

  die(true, second);  // recovers the first run, then dies itself
  ASSERT_EQ(Info(names).state, RecordState::kLive);
  EXPECT_EQ(FileLength(lastPath), dead.committed);

  Recorder r;
  ContinueReport report;
  ASSERT_EQ(r.Continue(names, options, &report), Result::kOk) << r.LastError().message;
  EXPECT_TRUE(report.recovered);
  EXPECT_GT(report.recovery.bytesCut, 0) << report.recovery.summary;
  EXPECT_EQ(report.totalBefore, 350000);
  AppendAll(&r, third, kPiece);
  ASSERT_EQ(r.Close(), Result::kOk) << r.LastError().message;
  rec::VerifyReport verify;
  EXPECT_TRUE(ReadBack(names, &verify) == Concat(Concat(first, second), third));
  // The dead run's last segment was summed when this run began, as a
  // finished segment is (those the dead runs had not summed yet are not
  // this run's to sum).
  const RecordInfo info = Info(names);
  for (std::int32_t c = report.firstCounter - 1; c <= info.counter; ++c) {
    EXPECT_NE(info.segmentChecksums[static_cast<std::size_t>(c)], rec::kNoChecksum) << c;
  }
}

// The durability mode is the run's own: the record notes the new one. A
// run that appends nothing leaves the recording as it was, in every mode.
TEST_F(ContinueTest, EachRunHasItsDurabilityAndAnEmptyRunLeavesNoTrace) {
  const Names names = N();
  Bytes all = Pattern(150000, 9);
  Record(names, all, Options(2 * kG, kG), kPiece);
  std::uint32_t seed = 10;
  for (const rec::Durability mode :
       {rec::Durability::kSegment, rec::Durability::kPeriodic, rec::Durability::kNone}) {
    SCOPED_TRACE(static_cast<int>(mode));
    rec::RecorderOptions options = Options(2 * kG, kG);
    options.durability = mode;
    const RecordInfo before = Info(names);
    const std::vector<std::string> files = mmf_test::ListDir(dir());
    {
      Recorder empty;
      ASSERT_EQ(empty.Continue(names, options), Result::kOk) << empty.LastError().message;
      ASSERT_EQ(empty.Close(), Result::kOk) << empty.LastError().message;
    }
    EXPECT_EQ(mmf_test::ListDir(dir()), files);
    const RecordInfo after = Info(names);
    EXPECT_EQ(after.state, RecordState::kClosed);
    EXPECT_EQ(after.counter, before.counter);
    EXPECT_EQ(after.committed, before.committed);
    EXPECT_EQ(after.total, before.total);

    const Bytes more = Pattern(100000, seed++);
    Recorder r;
    ContinueReport report;
    ASSERT_EQ(r.Continue(names, options, &report), Result::kOk) << r.LastError().message;
    EXPECT_EQ(report.firstCounter, before.counter + 1);
    AppendAll(&r, more, kPiece);
    ASSERT_EQ(r.Sync(), Result::kOk) << r.LastError().message;
    ASSERT_EQ(r.Close(), Result::kOk) << r.LastError().message;
    all.insert(all.end(), more.begin(), more.end());
    const RecordInfo info = Info(names);
    EXPECT_EQ(info.durability, mode);
    EXPECT_EQ(info.total, static_cast<std::int64_t>(all.size()));
    // Sync's durable mark is this run's end.
    EXPECT_EQ(info.durableCounter, info.counter);
    EXPECT_EQ(info.durableBytes, info.committed);
    EXPECT_TRUE(ReadBack(names) == all);
  }
}

struct RefusalCase {
  const char* label;
  Result result;
  const char* message;
};

class ContinueRefusalTest : public ContinueTest,
                            public ::testing::WithParamInterface<RefusalCase> {};

// What does not fit the recording is refused with one line; the record,
// every segment and what stands in the way are left as they were, and the
// recording can still be carried on as it should be.
TEST_P(ContinueRefusalTest, LeavesTheRecordingAsItWas) {
  const RefusalCase& c = GetParam();
  const Names names = N();
  const rec::RecorderOptions options = Options(2 * kG, kG);
  const Bytes first = Pattern(300000, 8);  // segments 0, 1, 2
  Record(names, first, options, kPiece);
  rec::RecorderOptions given = options;
  const std::string label = c.label;
  if (label == "SizeLimit") given.maximumFileSize = 4 * kG;
  if (label == "GrowthStep") given = Options(2 * kG, 2 * kG);
  if (label == "HookMode") given.hookMode = rec::HookMode::kZstd;
  if (label == "StrayFilePastTheLast") WriteFile("run7.dat", {'x'});
  if (label == "NextNameTaken") fs::create_directory(Path("run3.dat"));
  if (label == "NextNameALink") fs::create_symlink(Path("elsewhere"), Path("run3.dat"));
  if (label == "FirstSegmentCannotGrow") seam::FailSyscall(seam::Syscall::kFallocate, ENOSPC);
  const Bytes recordBefore = mmf_test::ReadFile(rec::RecordPath(names));
  const std::vector<std::string> filesBefore = mmf_test::ListDir(dir());

  Recorder r;
  EXPECT_EQ(r.Continue(names, given), c.result);
  seam::ClearFaults();
  EXPECT_NE(r.LastError().message.find(c.message), std::string::npos) << r.LastError().message;
  EXPECT_FALSE(r.IsOpen());
  EXPECT_EQ(mmf_test::ListDir(dir()), filesBefore);
  if (label != "FirstSegmentCannotGrow") {
    EXPECT_TRUE(mmf_test::ReadFile(rec::RecordPath(names)) == recordBefore);
  }
  const RecordInfo info = Info(names);
  EXPECT_EQ(info.state, RecordState::kClosed);
  EXPECT_EQ(info.counter, 2);
  EXPECT_EQ(info.total, 300000);
  EXPECT_FALSE(info.locked);
  EXPECT_TRUE(ReadBack(names) == first);
  if (label == "StrayFilePastTheLast") fs::remove(Path("run7.dat"));
  if (label.rfind("NextName", 0) == 0) fs::remove(Path("run3.dat"));
  ASSERT_EQ(r.Continue(names, options), Result::kOk) << r.LastError().message;
  EXPECT_EQ(r.CurrentSegmentCounter(), 3);
  ASSERT_EQ(r.Close(), Result::kOk);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ContinueRefusalTest,
    ::testing::Values(
        RefusalCase{"SizeLimit", Result::kInvalidArgument,
                    "segment size limit is 131072 bytes, not 262144"},
        RefusalCase{"GrowthStep", Result::kInvalidArgument,
                    "growth step is 65536 bytes, not 131072"},
        RefusalCase{"HookMode", Result::kInvalidArgument, "hook mode is none, not zstd"},
        RefusalCase{"StrayFilePastTheLast", Result::kIoError, "run7.dat: exists past"},
        RefusalCase{"NextNameTaken", Result::kIoError, "run3.dat: exists past"},
        RefusalCase{"NextNameALink", Result::kIoError, "run3.dat: exists past"},
        RefusalCase{"FirstSegmentCannotGrow", Result::kIoError,
                    "cannot create the first segment of this run"}),
    [](const auto& p) { return std::string(p.param.label); });

// A continued run whose record cannot be flushed (a durable mode) leaves
// the recording as it was: closed at its last segment, unlocked, no file
// of this run; the next Continue carries it on.
TEST_F(ContinueTest, ARecordThatCannotBeFlushedLeavesTheRecordingAsItWas) {
  const Names names = N();
  const Bytes first = Pattern(200000, 1);
  Record(names, first, Options(2 * kG, kG), kPiece);
  const RecordInfo before = Info(names);
  rec::RecorderOptions options = Options(2 * kG, kG);
  options.durability = rec::Durability::kSegment;
  Recorder r;
  seam::FailSyscall(MemMappedFileIO::platform::Syscall::kFsync, EIO);
  EXPECT_EQ(r.Continue(names, options), Result::kIoError);
  seam::ClearFaults();
  EXPECT_FALSE(r.IsOpen());
  EXPECT_NE(r.LastError().message.find("cannot flush the record"), std::string::npos)
      << r.LastError().message;
  const RecordInfo after = Info(names);
  EXPECT_EQ(after.state, RecordState::kClosed);
  EXPECT_FALSE(after.locked);
  EXPECT_EQ(after.counter, before.counter);
  EXPECT_EQ(after.committed, before.committed);
  EXPECT_EQ(after.total, before.total);
  EXPECT_EQ(FileLength(rec::SegmentPath(names, before.counter + 1)), -1);
  EXPECT_TRUE(ReadBack(names) == first);
  ASSERT_EQ(r.Continue(names, options), Result::kOk) << r.LastError().message;
  EXPECT_EQ(r.CurrentSegmentCounter(), before.counter + 1);
  ASSERT_EQ(r.Close(), Result::kOk);
  EXPECT_TRUE(ReadBack(names) == first);
}

// Records of format versions 1 and 2 are read and recovered as they are,
// never rewritten: carrying one on is refused in one line, and it stays
// readable as it was.
TEST_F(ContinueTest, OlderRecordFormatsAreNotContinued) {
  for (const auto& [version, fixture] : std::vector<std::pair<int, std::string>>{
           {1, MMF_VERSION1_FIXTURE}, {2, MMF_VERSION2_FIXTURE}}) {
    SCOPED_TRACE(version);
    const fs::path copy = dir() / ("v" + std::to_string(version));
    fs::create_directory(copy);
    for (const char* name : {"run.dat", "run1.dat", "run2.dat", "run.dat.mmfrec"}) {
      fs::copy_file(fs::path(fixture) / name, copy / name);
    }
    const Names names{(copy / "run").string(), "dat", false};
    const Bytes stream = ReadBack(names);
    const Bytes record = mmf_test::ReadFile(rec::RecordPath(names));
    const RecordInfo info = Info(names);
    Recorder r;
    EXPECT_EQ(r.Continue(names, Options(info.maximumFileSize, info.growthStep)),
              Result::kBadRecord);
    EXPECT_NE(r.LastError().message.find("record format version " + std::to_string(version) +
                                         ": read and recovered as it is, but never continued"),
              std::string::npos)
        << r.LastError().message;
    EXPECT_TRUE(mmf_test::ReadFile(rec::RecordPath(names)) == record);
    EXPECT_EQ(mmf_test::ListDir(copy).size(), 4u);
    EXPECT_TRUE(ReadBack(names) == stream);
  }
}

}  // namespace

// ---- a continuing run killed at its first segment --------------------------

// A run that continues a recording whose last segment its hook moved, or
// that a hook or retention removed, killed before its own first segment
// holds a byte (before or after that file is made) or after its first
// byte: recovery closes the recording (as it was, or with that byte), and
// the next run continues it.
TEST_F(ContinueTest, ARunKilledAtItsFirstSegmentAfterTheLastWasTakenAwayRecovers) {
  enum class Away { kMovedByItsHook, kRemovedByItsHook, kRemovedByRetention };
  using Kill = FirstSegmentKill;
  for (const Away away :
       {Away::kMovedByItsHook, Away::kRemovedByItsHook, Away::kRemovedByRetention}) {
    for (const Kill kill :
         {Kill::kBeforeTheFileIsMade, Kill::kAfterTheFileIsMade, Kill::kAfterItsFirstByte}) {
      SCOPED_TRACE(testing::Message()
                   << "away " << static_cast<int>(away) << ", kill " << static_cast<int>(kill));
      const fs::path sub = dir() / ("a" + std::to_string(static_cast<int>(away)) + "k" +
                                    std::to_string(static_cast<int>(kill)));
      fs::create_directory(sub);
      const Names names{(sub / "run").string(), "dat", false};
      rec::RecorderOptions options = Options(2 * kG, kG);
      if (away == Away::kMovedByItsHook) {
        options.hookMode = rec::HookMode::kOutputPattern;
        options.hookOutputPattern = "{}.moved";
      } else if (away == Away::kRemovedByItsHook) {
        options.hookMode = rec::HookMode::kOnClose;
      }
      const Bytes first = Pattern(300000, 21);  // segments 0, 1, 2
      Record(names, first, options, kPiece);
      // What the hooks (or retention) did with every segment.
      for (std::int32_t c = 0; c <= 2; ++c) {
        const std::string path = rec::SegmentPath(names, c);
        if (away == Away::kMovedByItsHook) {
          fs::rename(path, path + ".moved");
          ASSERT_EQ(rec::SetSegmentHookState(names, c, rec::kHookDone | rec::kHookOutputMoved),
                    Result::kOk);
        } else if (away == Away::kRemovedByItsHook) {
          fs::remove(path);
          ASSERT_EQ(rec::SetSegmentHookState(names, c, rec::kHookDone), Result::kOk);
        } else {
          ASSERT_EQ(rec::RetireSegment(names, c), Result::kOk);
        }
      }
      const mmf_test::ChildResult child = KillContinuingRun(names, options, kill);
      ASSERT_TRUE(child.exited && child.exitCode == 42) << child.exitCode;
      ASSERT_EQ(Info(names).state, RecordState::kLive);

      rec::RecoveryReport report;
      rec::Error error;
      ASSERT_EQ(rec::Recover(names, &report, &error), Result::kOk) << report.summary;
      const std::int64_t byte = kill == Kill::kAfterItsFirstByte ? 1 : 0;
      RecordInfo info = Info(names);
      EXPECT_EQ(info.state, RecordState::kClosed);
      EXPECT_EQ(info.total, 300000 + byte);
      if (byte == 0) {
        // As it was: no trace of the run that made nothing.
        EXPECT_EQ(info.counter, 2);
        EXPECT_EQ(FileLength(rec::SegmentPath(names, 3)), -1);
        EXPECT_EQ(info.segmentRemoved[2], away == Away::kRemovedByRetention);
      }
      Recorder r;
      ASSERT_EQ(r.Continue(names, options), Result::kOk) << r.LastError().message;
      const Bytes more = Pattern(70000, 22);
      AppendAll(&r, more, kPiece);
      ASSERT_EQ(r.Close(), Result::kOk) << r.LastError().message;
      info = Info(names);
      EXPECT_EQ(info.total, 300000 + byte + 70000);
      if (away == Away::kMovedByItsHook) {
        Bytes expected = first;
        if (byte == 1) expected.push_back('x');
        EXPECT_TRUE(ReadBack(names) == Concat(expected, more));
      }
    }
  }
}
