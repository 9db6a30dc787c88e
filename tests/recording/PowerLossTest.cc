// Durability modes against a power loss: the seam's power-loss model keeps
// of each file only what a flush put on stable storage, and of each name
// only what a flush of its directory did. After the loss, the durable mark
// the record kept (the record as flushed, too) must be covered: recovery
// after the restart (the record names another boot) succeeds, closing the
// recording at what the files hold, and every byte up to the mark is
// there, identical. Without a durable mode nothing is promised, and the
// mark says so.
#include <memory>
#include <string>
#include <vector>

#include "MemMappedFileIO/RecordingReader.h"
#include "MemMappedFileIO/platform/Testing.h"
#include "RecordingTestSupport.h"

namespace {

using namespace recording_test;
using seam::PowerLossLeaves;

constexpr std::int64_t kLimit = 2 * kG;
constexpr std::int64_t kBlock = 3001;

// When the power goes, relative to what the recorder was asked.
enum class Moment {
  kWhileAppending,    // appends went on since the last flush the mode made
  kAfterSync,         // right after a Sync, with nothing appended since
  kAfterSyncAndMore,  // a Sync, then appends across rollovers
  kAfterClose,        // the recording closed
};

struct Case {
  const char* name;
  Durability mode;
  Moment moment;
  bool flusherThread = false;
};

class PowerLossTest : public RecordingTest {
 protected:
  // Appends `bytes` more of `data` in blocks, from `*at` on.
  static void AppendUpTo(Recorder* r, const std::vector<unsigned char>& data, std::int64_t* at,
                         std::int64_t bytes) {
    const std::int64_t end = *at + bytes;
    while (*at < end) {
      const std::int64_t n = std::min(kBlock, end - *at);
      ASSERT_EQ(r->Append(data.data() + *at, n), 0);
      *at += n;
    }
  }

  void Run(const Case& c, PowerLossLeaves leaves, std::uint64_t cutAt, std::uint64_t* flushes);

  // The stream bytes the mark of `info` promises: every segment before the
  // durable one whole (by the record's table) and the mark's bytes of it.
  static std::int64_t Promised(const RecordInfo& info) {
    if (info.durableCounter < 0) return 0;
    std::int64_t bytes = info.durableBytes;
    for (std::int32_t c = 0; c < info.durableCounter; ++c) {
      EXPECT_LT(static_cast<std::size_t>(c), info.segmentLengths.size());
      if (static_cast<std::size_t>(c) >= info.segmentLengths.size()) return -1;
      EXPECT_GE(info.segmentLengths[static_cast<std::size_t>(c)], 0);
      bytes += info.segmentLengths[static_cast<std::size_t>(c)];
    }
    return bytes;
  }
};

// One case of a recording: appends and flushes as the case asks, with
// the power going just before the `cutAt`th flush (0: after everything);
// then the checks after the loss. `flushes` is set to the flushes the run
// made.
void PowerLossTest::Run(const Case& c, PowerLossLeaves leaves, std::uint64_t cutAt,
                        std::uint64_t* flushes) {
  const auto data = Pattern(static_cast<std::size_t>(5 * kLimit), 26);
  for (const std::string& name : mmf_test::ListDir(dir())) std::filesystem::remove(dir() / name);
  seam::ScopedSeam guard;
  ASSERT_TRUE(seam::StartPowerLossModel(dir().string()));
  seam::CutPowerAtFlush(cutAt);

  rec::RecorderOptions o = Options(kLimit, kG);
  o.durability = c.mode;
  // Only Sync and Close flush in the periodic mode here, unless the case
  // asks for its thread: then it wakes for every growth step appended and
  // runs beside the appends.
  o.flushInterval = std::chrono::hours(1);
  o.flushBytes = c.flusherThread ? kG : std::int64_t{1} << 40;
  auto r = std::make_unique<Recorder>();
  ASSERT_EQ(r->Open(N(), o), Result::kOk);
  std::int64_t at = 0;
  // Two segment limits and a half: across rollovers, into the third segment or later.
  AppendUpTo(r.get(), data, &at, 2 * kLimit + kG / 2);
  // What the mode has promised by the end, at least.
  std::int64_t atLeast = 0;
  const auto segmentMode = [&] {
    // Every segment before the live one.
    if (c.mode == Durability::kSegment) atLeast = at - r->WritePosition();
  };
  segmentMode();
  if (c.moment == Moment::kAfterSync || c.moment == Moment::kAfterSyncAndMore) {
    ASSERT_EQ(r->Sync(), Result::kOk);
    atLeast = at;
  }
  if (c.moment != Moment::kAfterSync) {
    // Two segments more, across rollovers.
    AppendUpTo(r.get(), data, &at, 2 * kLimit);
    segmentMode();
  }
  if (c.moment == Moment::kAfterClose) {
    ASSERT_EQ(r->Close(), Result::kOk);
    if (c.mode != Durability::kNone) atLeast = at;
  }
  const std::int64_t appended = at;
  const bool cutBefore = seam::PowerCut();
  // The power goes now, if it has not yet; what the recorder does after it
  // (its close) is lost with it.
  seam::CutPower();
  r.reset();
  *flushes = seam::FlushesSeen();
  std::vector<std::string> removed;
  ASSERT_TRUE(seam::RestoreAfterPowerLoss(leaves, &removed));
  // Before the last flush of the run nothing is known of the promise but
  // that the record keeps it.
  if (cutBefore) atLeast = 0;

  RecordInfo info;
  const Result read = rec::ReadRecord(N(), &info);
  if (atLeast == 0 && read == Result::kNoRecord) {
    // The record's name never reached the disk: nothing was promised.
    EXPECT_FALSE(removed.empty());
    return;
  }
  ASSERT_EQ(read, Result::kOk);
  const std::int64_t promised = Promised(info);
  EXPECT_GE(promised, atLeast);
  EXPECT_LE(promised, appended);
  if (c.mode == Durability::kNone && c.moment != Moment::kAfterSync &&
      c.moment != Moment::kAfterSyncAndMore) {
    // Nothing promised, and (the segments gone or cut) much lost.
    EXPECT_EQ(info.durableCounter, -1);
    EXPECT_EQ(info.durableBytes, 0);
  }

  // The system restarted: the record names another boot than this one's.
  {
    std::FILE* f = std::fopen(rec::RecordPath(N()).c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fseek(f, 48, SEEK_SET), 0);
    ASSERT_EQ(std::fwrite("00000000-0000-0000-0000-000000000000", 1, 36, f), 36u);
    ASSERT_EQ(std::fclose(f), 0);
  }
  // Whatever the loss took past the mark, recovery closes the recording at
  // what the files hold, and says what it lost.
  rec::RecoveryReport report;
  rec::Error error;
  ASSERT_EQ(rec::Recover(N(), &report, &error), Result::kOk) << report.summary;
  EXPECT_TRUE(report.systemRestarted);
  EXPECT_GE(report.total, promised);
  EXPECT_EQ(report.total + report.bytesLost, info.total) << report.summary;
  rec::Reader reader;
  const Result opened = reader.Open(N());
  // With nothing promised an earlier segment may be gone or short too: a
  // gap the reader names, never a silent skip.
  if (promised == 0 && opened == Result::kMissingSegment) return;
  ASSERT_EQ(opened, Result::kOk) << reader.LastError().message;
  const std::vector<unsigned char> stream = ReadAll(&reader);
  ASSERT_EQ(static_cast<std::int64_t>(stream.size()), report.total);
  ASSERT_GE(static_cast<std::int64_t>(stream.size()), promised);
  EXPECT_TRUE(std::equal(stream.begin(), stream.begin() + promised, data.begin()))
      << "the first " << promised << " bytes differ";
}

// Every mode, the power going before each of its flushes in turn and after
// the last: the mark the record kept is covered, and `none` keeps none.
class PowerLossPointTest : public PowerLossTest, public ::testing::WithParamInterface<Case> {};

TEST_P(PowerLossPointTest, WhatTheDurableMarkPromisesSurvivesEveryFlushPoint) {
  const Case& c = GetParam();
  for (const PowerLossLeaves leaves :
       {PowerLossLeaves::kCutToTheFlushedLength, PowerLossLeaves::kZerosPastTheFlushedLength}) {
    const std::string name = leaves == PowerLossLeaves::kCutToTheFlushedLength ? "cut" : "zeros";
    std::uint64_t flushes = 0;
    {
      SCOPED_TRACE(name + ", the power going after the end");
      Run(c, leaves, 0, &flushes);
    }
    for (std::uint64_t n = 1; n <= flushes; ++n) {
      SCOPED_TRACE(name + ", the power going before flush " + std::to_string(n));
      std::uint64_t ignored = 0;
      Run(c, leaves, n, &ignored);
      if (HasFatalFailure()) return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, PowerLossPointTest,
    ::testing::Values(Case{"None", Durability::kNone, Moment::kWhileAppending},
                      Case{"NoneClosed", Durability::kNone, Moment::kAfterClose},
                      Case{"NoneSync", Durability::kNone, Moment::kAfterSync},
                      Case{"NoneSyncAndMore", Durability::kNone, Moment::kAfterSyncAndMore},
                      Case{"Segment", Durability::kSegment, Moment::kWhileAppending},
                      Case{"SegmentSync", Durability::kSegment, Moment::kAfterSync},
                      Case{"SegmentSyncAndMore", Durability::kSegment, Moment::kAfterSyncAndMore},
                      Case{"SegmentClosed", Durability::kSegment, Moment::kAfterClose},
                      Case{"Periodic", Durability::kPeriodic, Moment::kWhileAppending},
                      Case{"PeriodicSync", Durability::kPeriodic, Moment::kAfterSync},
                      Case{"PeriodicSyncAndMore", Durability::kPeriodic, Moment::kAfterSyncAndMore},
                      Case{"PeriodicClosed", Durability::kPeriodic, Moment::kAfterClose}),
    [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

// The periodic mode's thread flushing beside the appends: after its close
// everything it marked is on the disk.
TEST_F(PowerLossTest, PeriodicFlusherThreadMarksOnlyWhatItFlushed) {
  const Case c{"PeriodicThreadClosed", Durability::kPeriodic, Moment::kAfterClose, true};
  for (const PowerLossLeaves leaves :
       {PowerLossLeaves::kCutToTheFlushedLength, PowerLossLeaves::kZerosPastTheFlushedLength}) {
    std::uint64_t flushes = 0;
    Run(c, leaves, 0, &flushes);
    EXPECT_GT(flushes, 4u);
  }
}

}  // namespace
