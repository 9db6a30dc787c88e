// Durability modes: where the record's durable mark stands after a
// rollover, a flush interval, a flush byte count and a close; the periodic
// flusher runs beside the appending thread and stops cleanly.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string_view>

#include "MemMappedFileIO/platform/Testing.h"
#include "RecorderTestPeer.h"
#include "RecordingTestSupport.h"

namespace {

using namespace recording_test;

class DurabilityTest : public RecordingTest {
 protected:
  // The record once pass `pass` of the periodic flusher of `r` has ended
  // (see RecorderTestPeer::NextFlushPass).
  RecordInfo AfterFlushPass(const Recorder& r, std::uint64_t pass) {
    EXPECT_TRUE(rec::RecorderTestPeer::WaitForFlushPass(r, pass));
    return Info();
  }
};

TEST_F(DurabilityTest, NoneFlushesNothingAndSegmentModeMarksEachClosedSegment) {
  const auto data = Pattern(static_cast<std::size_t>(4 * kG), 1);
  {
    Recorder r;
    ASSERT_EQ(r.Open(N(), Options(kG, kG)), Result::kOk);
    ASSERT_EQ(r.Append(data.data(), kG), 0);
    ASSERT_EQ(r.Append(data.data(), 10), 0);  // rolls over
    ASSERT_EQ(r.Close(), Result::kOk);
    EXPECT_EQ(Info().durableCounter, -1);
    EXPECT_EQ(Info().durability, Durability::kNone);
  }
  rec::RecorderOptions o = Options(kG, kG);
  o.durability = Durability::kSegment;
  Recorder r;
  ASSERT_EQ(r.Replace(N(), o), Result::kOk);
  EXPECT_EQ(Info().durableCounter, -1);
  ASSERT_EQ(r.Append(data.data(), kG), 0);
  EXPECT_EQ(Info().durableCounter, -1);
  ASSERT_EQ(r.Append(data.data(), 10), 0);  // segment 0 trimmed and closed
  RecordInfo info = Info();
  EXPECT_EQ(info.durableCounter, 0);
  EXPECT_EQ(info.durableBytes, kG);
  ASSERT_EQ(r.Rotate(), Result::kOk);
  EXPECT_EQ(Info().durableCounter, 1);
  EXPECT_EQ(Info().durableBytes, 10);
  ASSERT_EQ(r.Append(data.data(), 5), 0);
  ASSERT_EQ(r.Close(), Result::kOk);
  info = Info();
  EXPECT_EQ(info.durability, Durability::kSegment);
  EXPECT_EQ(info.durableCounter, 2);
  EXPECT_EQ(info.durableBytes, 5);
  EXPECT_EQ(info.total, kG + 15);
}

// Opens of the recording's segments that create nothing (the recording's
// own reopens), counted by the call table while a test replaces its open.
std::atomic<int> g_segmentReopens{0};
char g_segmentPrefix[4096] = {};
int CountSegmentReopens(const char* path, int flags, mode_t mode) {
  const std::string_view name(path);
  if ((flags & O_CREAT) == 0 && name.starts_with(g_segmentPrefix) && !name.ends_with(".mmfrec")) {
    g_segmentReopens.fetch_add(1, std::memory_order_relaxed);
  }
  return ::open(path, flags, mode);
}

// The recorder opens none of its segments again by name: the segment mode
// flushes each finished segment, Sync the live one and Close the last one
// on the descriptors the writer created them on, and the periodic flusher
// and the checksum thread (its live sum and its finished segments) get
// theirs from those too. The marks stand as before.
TEST_F(DurabilityTest, FlushesAndSumsWithoutOpeningASegmentAgainByName) {
  namespace seam = MemMappedFileIO::platform::testing;
  const auto data = Pattern(static_cast<std::size_t>(kG), 2);
  const struct {
    const char* label;
    Durability durability;
    bool checksums;
  } cases[] = {
      {"segment", Durability::kSegment, false},
      {"periodic", Durability::kPeriodic, false},
      {"segment+checksums", Durability::kSegment, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    rec::RecorderOptions o = Options(kG, kG);
    o.durability = c.durability;
    o.checksums = c.checksums;
    Recorder r;
    ASSERT_EQ(r.Replace(N(), o), Result::kOk);
    std::snprintf(g_segmentPrefix, sizeof g_segmentPrefix, "%s", Path("run").c_str());
    g_segmentReopens = 0;
    seam::Syscalls().open = CountSegmentReopens;
    for (int i = 0; i < 4; ++i) ASSERT_EQ(r.Append(data.data(), kG), 0);  // three rollovers
    if (c.durability == Durability::kSegment) {
      EXPECT_EQ(Info().durableCounter, 2);
    }
    ASSERT_EQ(r.Append(data.data(), 7), 0);
    ASSERT_EQ(r.Sync(), Result::kOk);
    EXPECT_EQ(Info().durableCounter, 4);
    EXPECT_EQ(Info().durableBytes, 7);
    ASSERT_EQ(r.Close(), Result::kOk);
    seam::ResetSyscalls();
    EXPECT_EQ(g_segmentReopens.load(), 0);
    EXPECT_EQ(Info().durableCounter, 4);
  }
}

// A segment the recorder flushes on its own descriptor is still its data
// only under its name: removed, or replaced by another file, under the
// recorder, its flush fails naming it, and the mark stays.
TEST_F(DurabilityTest, SegmentGoneFromItsNameFailsTheFlush) {
  const auto data = Pattern(1000, 3);
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced" : "removed");
    rec::RecorderOptions o = Options(kG, kG);
    o.durability = Durability::kSegment;
    Recorder r;
    ASSERT_EQ(r.Replace(N(), o), Result::kOk);
    ASSERT_EQ(r.Append(data.data(), 1000), 0);
    ASSERT_EQ(r.Sync(), Result::kOk);
    const std::string segment = rec::SegmentPath(N(), 0);
    ASSERT_EQ(::unlink(segment.c_str()), 0);
    if (replaced) WriteFile("run.dat", {1, 2, 3});
    EXPECT_EQ(r.Sync(), Result::kIoError);
    EXPECT_EQ(r.LastError().error, ENOENT);
    EXPECT_EQ(r.LastError().path, segment);
    EXPECT_EQ(Info().durableBytes, 1000);
    EXPECT_NE(r.Close(), Result::kOk);
    std::filesystem::remove(segment);
  }
}

TEST_F(DurabilityTest, PeriodicFlushesByTimeAndByBytesWhileAppendsGoOn) {
  const auto data = Pattern(static_cast<std::size_t>(kG), 2);
  {
    // By time: nothing is appended after the first block.
    rec::RecorderOptions o = Options(mmf_test::kLarge, kG);
    o.durability = Durability::kPeriodic;
    o.flushInterval = std::chrono::milliseconds(20);
    o.flushBytes = std::int64_t{1} << 40;
    Recorder r;
    ASSERT_EQ(r.Open(N(), o), Result::kOk);
    ASSERT_EQ(r.Append(data.data(), 1000), 0);
    // A pass that begins after the append: only the interval starts it.
    const RecordInfo info = AfterFlushPass(r, rec::RecorderTestPeer::NextFlushPass(r));
    EXPECT_EQ(info.durableCounter, 0);
    EXPECT_EQ(info.durableBytes, 1000);
    ASSERT_EQ(r.Close(), Result::kOk);
  }
  // By bytes: the interval never comes; appends run on while the flusher
  // works, across rollovers, and Close stops it and marks the end.
  rec::RecorderOptions o = Options(4 * kG, kG);
  o.durability = Durability::kPeriodic;
  o.flushInterval = std::chrono::hours(1);
  o.flushBytes = 2 * kG;
  Recorder r;
  ASSERT_EQ(r.Replace(N(), o), Result::kOk);
  std::int64_t total = 0;
  const std::uint64_t woken = rec::RecorderTestPeer::NextFlushPass(r);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(r.Append(data.data(), kG), 0);
    total += kG;
  }
  // The pass the second block woke saw at least the two blocks.
  const RecordInfo flushed = AfterFlushPass(r, woken);
  EXPECT_EQ(flushed.durableCounter, 0);
  EXPECT_GE(flushed.durableBytes, 2 * kG);
  for (int i = 0; i < 2000; ++i) {
    ASSERT_EQ(r.Append(data.data(), 1 + i % 3000), 0);
    total += 1 + i % 3000;
  }
  ASSERT_GT(r.CurrentSegmentCounter(), 2);
  const std::int32_t last = r.CurrentSegmentCounter();
  const std::int64_t position = r.WritePosition();
  ASSERT_EQ(r.Close(), Result::kOk);
  const RecordInfo info = Info();
  EXPECT_EQ(info.durableCounter, last);
  EXPECT_EQ(info.durableBytes, position);
  EXPECT_EQ(info.total, total);
  EXPECT_EQ(info.state, rec::RecordState::kClosed);
}

}  // namespace

// Sync advances the durable mark to what was appended, in every mode, at
// once (the periodic mode's own flusher goes on afterwards).
TEST_F(DurabilityTest, SyncMarksWhatWasAppendedInEveryMode) {
  const auto data = Pattern(static_cast<std::size_t>(kG), 4);
  for (Durability mode : {Durability::kNone, Durability::kSegment, Durability::kPeriodic}) {
    SCOPED_TRACE(static_cast<int>(mode));
    rec::RecorderOptions o = Options(4 * kG, kG);
    o.durability = mode;
    o.flushInterval = std::chrono::hours(1);  // only Sync flushes here
    Recorder r;
    EXPECT_EQ(r.Sync(), Result::kNotOpen);
    ASSERT_EQ(r.Replace(N(), o), Result::kOk);
    ASSERT_EQ(r.Append(data.data(), 1000), 0);
    ASSERT_EQ(r.Sync(), Result::kOk);
    RecordInfo info = Info();
    EXPECT_EQ(info.durableCounter, 0);
    EXPECT_EQ(info.durableBytes, 1000);
    ASSERT_EQ(r.Append(data.data(), 24), 0);
    ASSERT_EQ(r.Sync(), Result::kOk);
    EXPECT_EQ(Info().durableBytes, 1024);
    ASSERT_EQ(r.Close(), Result::kOk);
    EXPECT_EQ(Info().total, 1024);
  }
}
