// Faults that reach the recording layer through the platform's call table:
// a flush, the segment table, the record's lock and mapping, the reader's
// file events. Each case checks what the user sees: the call's result and
// the error naming the file, the durable mark held back at a failed flush,
// and every acknowledged byte still read back.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

#include "MemMappedFileIO/RecordingReader.h"
#include "MemMappedFileIO/mmf_recording.h"
#include "MemMappedFileIO/platform/Testing.h"
#include "RecordingTestSupport.h"

namespace {

using namespace recording_test;
using MemMappedFileIO::platform::Syscall;

// The file descriptor `fd` is open on, "(deleted)" taken off.
std::string PathOf(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n <= 0) return {};
  std::string path(target, static_cast<std::size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

bool IsRecord(int fd) { return PathOf(fd).ends_with(".mmfrec"); }

// The files fsync was called on, from any thread.
std::mutex g_syncedMutex;
std::set<std::string> g_synced;
seam::SyscallTable g_real;

int RecordingFsync(int fd) {
  {
    std::lock_guard<std::mutex> lock(g_syncedMutex);
    g_synced.insert(PathOf(fd));
  }
  return g_real.fsync(fd);
}

// pwrite failing with EIO on the record only.
ssize_t RecordPwriteFails(int fd, const void* buf, size_t count, off_t offset) {
  if (!IsRecord(fd)) return g_real.pwrite(fd, buf, count, offset);
  errno = EIO;
  return -1;
}

// The whole stream of `names` as a reader gives it.
std::vector<unsigned char> ReadAll(const Names& names) {
  rec::Reader reader;
  EXPECT_EQ(reader.Open(names), Result::kOk) << reader.LastError().message;
  std::vector<unsigned char> out;
  std::vector<unsigned char> buffer(1 << 16);
  for (;;) {
    const std::int64_t n = reader.Read(buffer.data(), static_cast<std::int64_t>(buffer.size()));
    EXPECT_GE(n, 0) << reader.LastError().message;
    if (n <= 0) break;
    out.insert(out.end(), buffer.begin(), buffer.begin() + n);
  }
  return out;
}

class RecordingFaultTest : public RecordingTest {
 protected:
  void SetUp() override {
    RecordingTest::SetUp();
    std::lock_guard<std::mutex> lock(g_syncedMutex);
    g_synced.clear();
  }

  static rec::RecorderOptions Durable(Durability durability) {
    rec::RecorderOptions o = Options(kG, kG);
    o.durability = durability;
    // The periodic flusher is left alone by time and bytes: it flushes
    // when the test says (flushBytes) or at the close.
    o.flushInterval = std::chrono::hours(1);
    o.flushBytes = std::int64_t{1} << 40;
    return o;
  }
  // Durable, with room for all a test appends in segment 0.
  static rec::RecorderOptions OneSegment(Durability durability) {
    rec::RecorderOptions o = Durable(durability);
    o.maximumFileSize = 16 * kG;
    return o;
  }

  // `e` is the failure of `syscall` with `error` on the file `named`, in
  // `what` words.
  static void ExpectNames(const rec::Error& e, const std::string& named, int error,
                          const char* syscall, const char* what) {
    EXPECT_EQ(e.path, named);
    EXPECT_EQ(e.error, error);
    EXPECT_EQ(e.systemCall, syscall);
    EXPECT_NE(e.message.find(named), std::string::npos) << e.message;
    EXPECT_NE(e.message.find(what), std::string::npos) << e.message;
    EXPECT_NE(e.message.find(std::strerror(error)), std::string::npos) << e.message;
  }

  seam::ScopedSeam seam_;
};

// A fault armed after Open, while segments roll over and at the close.
struct RunFault {
  const char* name;
  Durability durability;
  Syscall call;
  int error;
  int nth;               // the call that fails, counted after Open
  bool onRecordOnly;     // a replaced pwrite that fails on the record only
  bool recordNamed;      // the error names the record, else segment 0
  const char* what;      // the error's words
  const char* syscall;   // the call the error names
  std::int32_t durable;  // the durable mark's counter after the close
};

class RunFaultTest : public RecordingFaultTest, public ::testing::WithParamInterface<RunFault> {};

TEST_P(RunFaultTest, IsReportedAtTheCloseHoldsTheDurableMarkAndLosesNothing) {
  const RunFault& c = GetParam();
  const auto data = Pattern(static_cast<std::size_t>(3 * kG + 100), 7);
  Recorder r;
  ASSERT_EQ(r.Open(N(), Durable(c.durability)), Result::kOk) << r.LastError().message;
  if (c.onRecordOnly) {
    g_real = seam::Syscalls();
    seam::Syscalls().pwrite = RecordPwriteFails;
  } else {
    seam::FailSyscall(c.call, c.error, c.nth);
  }
  AppendAll(&r, data);
  EXPECT_EQ(r.Close(), Result::kIoError);
  seam::ClearFaults();
  ExpectNames(r.LastError(), c.recordNamed ? rec::RecordPath(N()) : rec::SegmentPath(N(), 0),
              c.error, c.syscall, c.what);
  const RecordInfo info = Info();
  EXPECT_EQ(info.state, rec::RecordState::kClosed);
  EXPECT_EQ(info.total, static_cast<std::int64_t>(data.size()));
  EXPECT_EQ(info.durableCounter, c.durable);
  EXPECT_EQ(ReadAll(N()), data);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunFaultTest,
    ::testing::Values(
        // Segment 0's fsync at its rollover: the later segments flush, but
        // the mark never passes segment 0.
        RunFault{"SegmentFsync", Durability::kSegment, Syscall::kFsync, EIO, 1, false, false,
                 "cannot flush the segment", "fsync", -1},
        // The fsync of segment 0's directory entry.
        RunFault{"SegmentDirectoryFsync", Durability::kSegment, Syscall::kFsync, EIO, 2, false,
                 false, "cannot flush the segment", "fsync", -1},
        // The record's flush after segment 0's: the mark stored before it
        // stays, and moves no further.
        RunFault{"RecordFdatasync", Durability::kSegment, Syscall::kFdatasync, EIO, 1, false, true,
                 "cannot flush the record", "fdatasync", 0},
        // The periodic mode's first flush (at the close, of segment 0).
        RunFault{"PeriodicSegmentFsync", Durability::kPeriodic, Syscall::kFsync, EIO, 1, false,
                 false, "a flush failed", "fsync", -1},
        // The segment table's entry of segment 0: the reader takes the
        // trimmed file's length instead.
        RunFault{"SegmentTablePwrite", Durability::kNone, Syscall::kPwrite, EIO, 1, true, true,
                 "cannot write the segment table", "pwrite", -1}),
    [](const ::testing::TestParamInfo<RunFault>& p) { return std::string(p.param.name); });

// Through the C interface: the close returns the failed flush, and the
// message names the segment.
TEST_F(RecordingFaultTest, CInterfaceCloseReturnsAFailedFlush) {
  const auto data = Pattern(static_cast<std::size_t>(2 * kG), 10);
  mmf_recorder* r = mmf_recorder_create();
  ASSERT_NE(r, nullptr);
  mmf_recorder_options o;
  mmf_recorder_options_init(&o);
  o.maximum_file_size = kG;
  o.file_size_increase_steps = kG;
  o.durability = MMF_DURABILITY_SEGMENT;
  ASSERT_EQ(mmf_recorder_open(r, N().stem.c_str(), "dat", 0, &o), MMF_REC_OK);
  seam::FailSyscall(Syscall::kFsync, EIO);
  for (std::size_t at = 0; at < data.size(); at += kG / 2) {
    ASSERT_EQ(mmf_recorder_append(r, data.data() + at, kG / 2), 0);
  }
  EXPECT_EQ(mmf_recorder_close(r), MMF_REC_IO_ERROR);
  char message[512];
  mmf_recorder_last_error_message(r, message, sizeof message);
  const std::string text(message);
  EXPECT_NE(text.find(rec::SegmentPath(N(), 0) + ": cannot flush the segment"), std::string::npos)
      << text;
  mmf_recorder_destroy(r);
  EXPECT_EQ(Info().durableCounter, -1);
  EXPECT_EQ(ReadAll(N()), data);
}

// A flush that fails at Sync, in every durability mode: Sync reports it
// naming the file, the durable mark stays where the last good flush put it
// (and stays there at every later Sync), the close reports it too, and the
// reader gets every byte.
struct SyncFault {
  const char* name;
  Durability durability;
  Syscall call;
  int nth;              // the call that fails, counted from the failing Sync
  bool recordNamed;     // the error names the record, else segment 0
  const char* what;     // the error's words
  const char* syscall;  // the call the error names
  bool segmentFlushed;  // the segment was flushed before the failure
};

class SyncFaultTest : public RecordingFaultTest, public ::testing::WithParamInterface<SyncFault> {};

TEST_P(SyncFaultTest, IsReportedByEverySyncAndTheCloseAndHoldsTheDurableMark) {
  const SyncFault& c = GetParam();
  const auto data = Pattern(3000, 11);
  Recorder r;
  ASSERT_EQ(r.Open(N(), OneSegment(c.durability)), Result::kOk) << r.LastError().message;
  ASSERT_EQ(r.Append(data.data(), 1000), 0);
  ASSERT_EQ(r.Sync(), Result::kOk) << r.LastError().message;
  ASSERT_EQ(Info().durableBytes, 1000);
  ASSERT_EQ(r.Append(data.data() + 1000, 1000), 0);
  seam::FailSyscall(c.call, EIO, c.nth);
  EXPECT_EQ(r.Sync(), Result::kIoError);
  seam::ClearFaults();
  const std::string named = c.recordNamed ? rec::RecordPath(N()) : rec::SegmentPath(N(), 0);
  ExpectNames(r.LastError(), named, EIO, c.syscall, c.what);
  // A record flush that failed after a good segment flush leaves the mark
  // stored just before it; a failed segment flush leaves the earlier one.
  const std::int64_t held = c.segmentFlushed ? 2000 : 1000;
  RecordInfo info = Info();
  EXPECT_EQ(info.durableCounter, 0);
  EXPECT_EQ(info.durableBytes, held);
  // The next flushes succeed, but the data before them is not known to be
  // on stable storage: the mark does not move, and each Sync says why.
  ASSERT_EQ(r.Append(data.data() + 2000, 1000), 0);
  EXPECT_EQ(r.Sync(), Result::kIoError);
  ExpectNames(r.LastError(), named, EIO, c.syscall, c.what);
  EXPECT_EQ(Info().durableBytes, held);
  EXPECT_EQ(r.Close(), Result::kIoError);
  ExpectNames(r.LastError(), named, EIO, c.syscall, c.what);
  info = Info();
  EXPECT_EQ(info.state, rec::RecordState::kClosed);
  EXPECT_EQ(info.total, 3000);
  EXPECT_EQ(info.durableCounter, 0);
  EXPECT_EQ(info.durableBytes, held);
  EXPECT_EQ(ReadAll(N()), data);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SyncFaultTest,
    ::testing::Values(SyncFault{"NoneSegmentFsync", Durability::kNone, Syscall::kFsync, 1, false,
                                "cannot flush the segment", "fsync", false},
                      SyncFault{"NoneDirectoryFsync", Durability::kNone, Syscall::kFsync, 2, false,
                                "cannot flush the segment", "fsync", false},
                      SyncFault{"NoneRecordFdatasync", Durability::kNone, Syscall::kFdatasync, 1,
                                true, "cannot flush the record", "fdatasync", true},
                      SyncFault{"SegmentSegmentFsync", Durability::kSegment, Syscall::kFsync, 1,
                                false, "cannot flush the segment", "fsync", false},
                      SyncFault{"SegmentRecordFdatasync", Durability::kSegment, Syscall::kFdatasync,
                                1, true, "cannot flush the record", "fdatasync", true},
                      // The periodic flusher flushed segment 0 whole at the first Sync;
                      // from then on it flushes its data (fdatasync), then the record.
                      SyncFault{"PeriodicSegmentFdatasync", Durability::kPeriodic,
                                Syscall::kFdatasync, 1, false, "a flush failed", "fdatasync",
                                false},
                      SyncFault{"PeriodicRecordFdatasync", Durability::kPeriodic,
                                Syscall::kFdatasync, 2, true, "a flush failed", "fdatasync", true}),
    [](const ::testing::TestParamInfo<SyncFault>& p) { return std::string(p.param.name); });

// Through the C interface: mmf_recorder_sync returns the failed flush, and
// the message names the segment.
TEST_F(RecordingFaultTest, CInterfaceSyncReturnsAFailedFlush) {
  const auto data = Pattern(1000, 12);
  mmf_recorder* r = mmf_recorder_create();
  ASSERT_NE(r, nullptr);
  mmf_recorder_options o;
  mmf_recorder_options_init(&o);
  ASSERT_EQ(mmf_recorder_open(r, N().stem.c_str(), "dat", 0, &o), MMF_OK);
  ASSERT_EQ(mmf_recorder_append(r, data.data(), 1000), 0);
  seam::FailSyscall(Syscall::kFsync, EIO);
  EXPECT_EQ(mmf_recorder_sync(r), MMF_IO_ERROR);
  seam::ClearFaults();
  char message[512];
  mmf_recorder_last_error_message(r, message, sizeof message);
  const std::string text(message);
  EXPECT_NE(text.find(rec::SegmentPath(N(), 0) + ": cannot flush the segment"), std::string::npos)
      << text;
  EXPECT_NE(text.find(std::strerror(EIO)), std::string::npos) << text;
  EXPECT_EQ(mmf_recorder_close(r), MMF_IO_ERROR);
  mmf_recorder_destroy(r);
  EXPECT_EQ(Info().durableCounter, -1);
  EXPECT_EQ(ReadAll(N()), data);
}

// Counts the record's flushes made by a thread other than the test's, and
// wakes the test at each.
std::mutex g_flushedMutex;
std::condition_variable g_flushedCv;
int g_recordFlushesByFlusher = 0;
std::thread::id g_testThread;

int CountingFdatasync(int fd) {
  const int result = g_real.fdatasync(fd);
  if (IsRecord(fd) && std::this_thread::get_id() != g_testThread) {
    {
      std::lock_guard<std::mutex> lock(g_flushedMutex);
      ++g_recordFlushesByFlusher;
    }
    g_flushedCv.notify_all();
  }
  return result;
}

// Sync in the periodic mode marks what was appended at once, and the
// flusher's thread runs on afterwards: an append past the byte threshold
// wakes it, and it marks that durable itself.
TEST_F(RecordingFaultTest, PeriodicSyncMarksWhatWasAppendedAndTheFlusherRunsOn) {
  const auto data = Pattern(5000, 13);
  g_real = seam::Syscalls();
  g_testThread = std::this_thread::get_id();
  g_recordFlushesByFlusher = 0;
  seam::Syscalls().fdatasync = CountingFdatasync;
  rec::RecorderOptions o = OneSegment(Durability::kPeriodic);
  o.flushBytes = 2000;
  Recorder r;
  ASSERT_EQ(r.Open(N(), o), Result::kOk);
  ASSERT_EQ(r.Append(data.data(), 1000), 0);
  ASSERT_EQ(r.Sync(), Result::kOk) << r.LastError().message;
  EXPECT_EQ(Info().durableBytes, 1000);
  {
    std::lock_guard<std::mutex> lock(g_flushedMutex);
    EXPECT_EQ(g_recordFlushesByFlusher, 0);
  }
  // 1500 bytes since the Sync: below the threshold, the thread sleeps on.
  ASSERT_EQ(r.Append(data.data() + 1000, 1500), 0);
  // 3000 bytes since the Sync (its flush counts as the last one): woken.
  ASSERT_EQ(r.Append(data.data() + 2500, 1500), 0);
  {
    std::unique_lock<std::mutex> lock(g_flushedMutex);
    g_flushedCv.wait(lock, [] { return g_recordFlushesByFlusher > 0; });
  }
  const RecordInfo info = Info();
  EXPECT_EQ(info.durableCounter, 0);
  EXPECT_EQ(info.durableBytes, 4000);
  ASSERT_EQ(r.Append(data.data() + 4000, 1000), 0);
  EXPECT_EQ(r.Close(), Result::kOk) << r.LastError().message;
  seam::ClearFaults();
  EXPECT_EQ(Info().durableBytes, 5000);
  EXPECT_EQ(ReadAll(N()), data);
}

// A fault in Open, which then makes nothing and holds nothing.
struct OpenFault {
  const char* name;
  Durability durability;
  Syscall call;
  int error;
  const char* what;
  const char* syscall;
};

class OpenFaultTest : public RecordingFaultTest, public ::testing::WithParamInterface<OpenFault> {};

TEST_P(OpenFaultTest, RefusesTheOpenNamingTheRecordAndLeavesNoSegment) {
  const OpenFault& c = GetParam();
  {
    Recorder r;
    seam::FailSyscall(c.call, c.error);
    EXPECT_EQ(r.Open(N(), Durable(c.durability)), Result::kIoError);
    seam::ClearFaults();
    EXPECT_FALSE(r.IsOpen());
    const rec::Error& e = r.LastError();
    EXPECT_EQ(e.path, rec::RecordPath(N()));
    EXPECT_EQ(e.error, c.error);
    EXPECT_EQ(e.systemCall, c.syscall);
    EXPECT_NE(e.message.find(c.what), std::string::npos) << e.message;
    EXPECT_NE(e.message.find(std::strerror(c.error)), std::string::npos) << e.message;
    EXPECT_EQ(mmf_test::FileLength(rec::SegmentPath(N(), 0)), -1);
  }
  // Nothing is left locked: the next recorder opens.
  Recorder again;
  EXPECT_EQ(again.Open(N(), Durable(c.durability)), Result::kOk) << again.LastError().message;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenFaultTest,
    ::testing::Values(OpenFault{"RecordLock", Durability::kNone, Syscall::kFcntl, ENOLCK,
                                "cannot lock the record", "fcntl"},
                      OpenFault{"RecordMapping", Durability::kNone, Syscall::kMmap, ENOMEM,
                                "cannot map the record", "mmap"},
                      OpenFault{"RecordFsync", Durability::kSegment, Syscall::kFsync, EIO,
                                "cannot flush the record", "fsync"}),
    [](const ::testing::TestParamInfo<OpenFault>& p) { return std::string(p.param.name); });

// Without directory events (no inotify, or no watch) a follower still reads
// the whole stream, by bounded polls.
class FollowFaultTest : public RecordingFaultTest, public ::testing::WithParamInterface<Syscall> {};

TEST_P(FollowFaultTest, FollowerReadsEveryByteWithoutDirectoryEvents) {
  const auto data = Pattern(static_cast<std::size_t>(3 * kG + 100), 8);
  Recorder r;
  ASSERT_EQ(r.Open(N(), Options(kG, kG)), Result::kOk);
  seam::FailSyscall(GetParam(), GetParam() == Syscall::kInotifyInit1 ? EMFILE : ENOSPC, 1, true);
  rec::Reader reader;
  rec::FollowOptions follow;
  follow.pollInterval = std::chrono::milliseconds(1);
  ASSERT_EQ(reader.Follow(N(), follow), Result::kOk) << reader.LastError().message;
  std::thread writer([&] {
    AppendAll(&r, data);
    EXPECT_EQ(r.Close(), Result::kOk);
  });
  std::vector<unsigned char> got;
  std::vector<unsigned char> buffer(1 << 15);
  for (;;) {
    const std::int64_t n = reader.Read(buffer.data(), static_cast<std::int64_t>(buffer.size()));
    ASSERT_GE(n, 0) << reader.LastError().message;
    if (n == 0) break;
    got.insert(got.end(), buffer.begin(), buffer.begin() + n);
  }
  writer.join();
  EXPECT_GE(seam::SyscallCount(GetParam()), 1u);
  EXPECT_EQ(got, data);
}

INSTANTIATE_TEST_SUITE_P(Cases, FollowFaultTest,
                         ::testing::Values(Syscall::kInotifyInit1, Syscall::kInotifyAddWatch),
                         [](const ::testing::TestParamInfo<Syscall>& p) {
                           return std::string(MemMappedFileIO::platform::SyscallName(p.param));
                         });

// The periodic mode flushes every finished segment before the mark passes
// it, by the descriptor it holds (a segment that --keep removed meanwhile
// is flushed all the same), and the close flushes what is left.
class PeriodicFlushTest : public RecordingFaultTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PeriodicFlushTest, FlushesEveryFinishedSegmentBeforeTheMarkPassesIt) {
  const bool removeFinished = GetParam();
  const auto data = Pattern(static_cast<std::size_t>(5 * kG + 100), 9);
  g_real = seam::Syscalls();
  seam::Syscalls().fsync = RecordingFsync;
  rec::RecorderOptions o = Durable(Durability::kPeriodic);
  // Woken by the block after each removal, so that a flusher pass comes
  // after the file is gone.
  if (removeFinished) o.flushBytes = kG;
  Recorder r;
  ASSERT_EQ(r.Open(N(), o), Result::kOk);
  std::int32_t counter = 0;
  for (std::size_t at = 0; at < data.size(); at += kG / 2) {
    const std::size_t n = std::min<std::size_t>(kG / 2, data.size() - at);
    ASSERT_EQ(r.Append(data.data() + at, static_cast<std::int64_t>(n)), 0);
    if (removeFinished && r.CurrentSegmentCounter() != counter) {
      // As mmfwrite --keep 0 does with a finished segment.
      ASSERT_EQ(::unlink(rec::SegmentPath(N(), counter).c_str()), 0);
      counter = r.CurrentSegmentCounter();
    }
  }
  const std::int32_t last = r.CurrentSegmentCounter();
  const std::int64_t inLast = r.WritePosition();
  ASSERT_GE(last, 4);
  EXPECT_EQ(r.Close(), Result::kOk) << r.LastError().message;
  seam::ClearFaults();
  const RecordInfo info = Info();
  ASSERT_EQ(info.counter, last);
  EXPECT_EQ(info.durableCounter, last);
  EXPECT_EQ(info.durableBytes, inLast);
  std::lock_guard<std::mutex> lock(g_syncedMutex);
  for (std::int32_t c = 0; c <= last; ++c) {
    EXPECT_EQ(g_synced.count(rec::SegmentPath(N(), c)), 1u) << "segment " << c << " not flushed";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PeriodicFlushTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return std::string(p.param ? "FinishedSegmentsRemoved"
                                                      : "FinishedSegmentsKept");
                         });

// A flush interval past what the clock can count is a long wait, not none:
// the flusher flushes only when Sync and the close ask (one flush of the
// segment each), and the wait's deadline does not overflow.
TEST_F(RecordingFaultTest, AnIntervalBeyondTheClockLeavesTheFlusherWaiting) {
  const auto data = Pattern(static_cast<std::size_t>(kG), 13);
  g_real = seam::Syscalls();
  seam::Syscalls().fsync = RecordingFsync;
  rec::RecorderOptions o = Durable(Durability::kPeriodic);
  o.flushInterval = std::chrono::milliseconds::max();
  Recorder r;
  ASSERT_EQ(r.Open(N(), o), Result::kOk);
  ASSERT_EQ(r.Append(data.data(), 1000), 0);
  {
    std::lock_guard<std::mutex> lock(g_syncedMutex);
    EXPECT_EQ(g_synced.count(rec::SegmentPath(N(), 0)), 0u) << "flushed unasked";
  }
  ASSERT_EQ(r.Sync(), Result::kOk) << r.LastError().message;
  EXPECT_EQ(Info().durableBytes, 1000);
  EXPECT_EQ(r.Close(), Result::kOk) << r.LastError().message;
  seam::ClearFaults();
}

// Sync marks the whole stream durable in every mode, so every segment
// before the mark is flushed first: without a durable mode the finished
// segments were not flushed at their rollover.
class SyncFlushTest : public RecordingFaultTest,
                      public ::testing::WithParamInterface<Durability> {};

TEST_P(SyncFlushTest, FlushesEverySegmentBeforeTheMarkPassesIt) {
  const auto data = Pattern(static_cast<std::size_t>(3 * kG + 100), 11);
  g_real = seam::Syscalls();
  seam::Syscalls().fsync = RecordingFsync;
  Recorder r;
  ASSERT_EQ(r.Open(N(), Durable(GetParam())), Result::kOk);
  AppendAll(&r, data);
  const std::int32_t last = r.CurrentSegmentCounter();
  ASSERT_GE(last, 2);
  ASSERT_EQ(r.Sync(), Result::kOk) << r.LastError().message;
  const RecordInfo info = Info();
  EXPECT_EQ(info.durableCounter, last);
  {
    std::lock_guard<std::mutex> lock(g_syncedMutex);
    for (std::int32_t c = 0; c <= last; ++c) {
      EXPECT_EQ(g_synced.count(rec::SegmentPath(N(), c)), 1u) << "segment " << c << " not flushed";
    }
  }
  EXPECT_EQ(r.Close(), Result::kOk) << r.LastError().message;
  seam::ClearFaults();
}

INSTANTIATE_TEST_SUITE_P(Cases, SyncFlushTest,
                         ::testing::Values(Durability::kNone, Durability::kSegment,
                                           Durability::kPeriodic),
                         [](const ::testing::TestParamInfo<Durability>& p) {
                           return std::to_string(static_cast<int>(p.param));
                         });

}  // namespace
