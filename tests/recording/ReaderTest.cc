// The reader: segments in counter order in both naming modes, with and
// without a record, never past the committed bytes; follow mode across
// rollovers until the record says closed.
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "MemMappedFileIO/RecordingReader.h"
#include "RecordingTestSupport.h"

namespace {

using namespace recording_test;

class ReaderTest : public RecordingTest {};

TEST_F(ReaderTest, ReadsTheSegmentsInCounterOrderWithAndWithoutARecord) {
  for (const bool enumerate : {false, true}) {
    SCOPED_TRACE(enumerate);
    const Names names = N(enumerate);
    const Bytes data = Pattern(static_cast<std::size_t>(13 * kG + 123), enumerate ? 2 : 1);
    {
      Recorder r;
      ASSERT_EQ(r.Open(names, Options(kG, kG)), Result::kOk);
      for (std::size_t at = 0; at < data.size(); at += kG / 2) {
        const auto n = std::min<std::size_t>(kG / 2, data.size() - at);
        ASSERT_EQ(r.Append(data.data() + at, static_cast<std::int64_t>(n)), 0);
      }
      ASSERT_GE(r.CurrentSegmentCounter(), 11);  // past run10 / run.dat10
    }
    Reader reader;
    ASSERT_EQ(reader.Open(names), Result::kOk) << reader.LastError().message;
    EXPECT_TRUE(reader.HasRecord());
    ASSERT_GE(reader.Segments().size(), 12u);
    for (std::size_t i = 0; i < reader.Segments().size(); ++i) {
      EXPECT_EQ(reader.Segments()[i].counter, static_cast<std::int32_t>(i));
      EXPECT_EQ(reader.Segments()[i].size, reader.Segments()[i].length);
    }
    EXPECT_EQ(reader.TotalBytes(), static_cast<std::int64_t>(data.size()));
    EXPECT_EQ(ReadAll(&reader), data);

    // Without the record, the files as they stand, still in counter order.
    std::filesystem::remove(rec::RecordPath(names));
    Reader bare;
    ASSERT_EQ(bare.Open(names), Result::kOk);
    EXPECT_FALSE(bare.HasRecord());
    EXPECT_EQ(ReadAll(&bare, 1 << 20), data);
  }
  Reader none;
  EXPECT_EQ(none.Open(Names{Path("nothing"), "dat", false}), Result::kNotFound);
}

TEST_F(ReaderTest, StopsAtTheCommittedBytesOfACrashedRecordingAndSeesAMissingSegment) {
  const Names names = N();
  const Bytes data = Pattern(static_cast<std::size_t>(3 * kG), 4);
  const mmf_test::ChildResult child = mmf_test::RunInChild([&] {
    Recorder r;
    if (r.Open(names, Options(2 * kG, kG)) != Result::kOk) return 2;
    if (r.Append(data.data(), kG + kG / 2) != 0 || r.Append(data.data() + kG + kG / 2, 10) != 0) {
      return 3;
    }
    ::_exit(0);
  });
  ASSERT_TRUE(child.exited && child.exitCode == 0);
  Reader reader;
  ASSERT_EQ(reader.Open(names), Result::kOk);
  EXPECT_EQ(reader.Record().state, rec::RecordState::kLive);
  EXPECT_GT(reader.Segments().back().size, reader.Segments().back().length);  // zero tail
  EXPECT_EQ(ReadAll(&reader), Bytes(data.begin(), data.begin() + kG + kG / 2 + 10));

  // A finished segment removed behind the recording's back is a gap, for
  // the reader and the follower; one that retention removed (the record
  // says so) is left out when the reader is asked to skip such segments.
  std::filesystem::remove(rec::SegmentPath(names, 0));
  Reader gap;
  EXPECT_EQ(gap.Open(names), Result::kMissingSegment);
  Reader gapFollow;
  ASSERT_EQ(gapFollow.Follow(names), Result::kOk);
  Bytes followed(100000);
  EXPECT_EQ(gapFollow.Read(followed.data(), 100000), -1);
  EXPECT_EQ(gapFollow.LastError().result, Result::kMissingSegment);
  ASSERT_EQ(rec::RetireSegment(names, 0), Result::kOk);
  Reader thinned;
  rec::OpenOptions skip;
  skip.skipRemoved = true;
  ASSERT_EQ(thinned.Open(names, skip), Result::kOk) << thinned.LastError().message;
  ASSERT_EQ(thinned.Segments().size(), 2u);
  EXPECT_TRUE(thinned.Segments()[0].removed);
  // (Segment 0 held the first append, segment 1 the 10 bytes after it.)
  EXPECT_EQ(ReadAll(&thinned), Bytes(data.begin() + kG + kG / 2, data.begin() + kG + kG / 2 + 10));
  std::filesystem::resize_file(rec::SegmentPath(names, 1), 5);
  Reader damaged;
  EXPECT_EQ(damaged.Open(names, skip), Result::kMissingSegment);
  EXPECT_NE(damaged.LastError().message.find("shorter"), std::string::npos)
      << damaged.LastError().message;
}

// A writer thread records in uneven bursts and rollovers, stopping every 50
// appends until the follower has caught up; the follower, told to follow
// before the writer starts (which starts once the follower waits for the
// recording to exist), gets exactly the stream and ends when the recorder
// closes.
TEST_F(ReaderTest, FollowsALiveRecordingAcrossRolloversUntilItCloses) {
  for (const bool enumerate : {false, true}) {
    SCOPED_TRACE(enumerate);
    const Names names = N(enumerate);
    const Bytes data = Pattern(static_cast<std::size_t>(9 * kG + 77), 9);
    FollowerWaits waits;
    std::mutex mutex;
    std::condition_variable progressed;
    std::int64_t followed = 0;  // guarded by mutex: bytes the follower has
    std::thread writer([&] {
      ASSERT_TRUE(waits.WaitUntilAt(0)) << "the follower did not wait for the recording";
      Recorder r;
      ASSERT_EQ(r.Open(names, Options(2 * kG, kG)), Result::kOk);
      std::size_t at = 0;
      int i = 0;
      while (at < data.size()) {
        const std::size_t n = std::min<std::size_t>(data.size() - at, 1 + (i * 7919) % 20000);
        ASSERT_EQ(r.Append(data.data() + at, static_cast<std::int64_t>(n)), 0);
        at += n;
        if (++i % 50 == 0) {
          std::unique_lock<std::mutex> lock(mutex);
          EXPECT_TRUE(progressed.wait_for(lock, std::chrono::seconds(60), [&] {
            return followed >= static_cast<std::int64_t>(at);
          })) << "the follower did not catch up with a live recording";
        }
        if (i == 120) {
          ASSERT_EQ(r.Rotate(), Result::kOk);
        }
      }
      ASSERT_EQ(r.Close(), Result::kOk);
    });
    Reader reader;
    rec::FollowOptions options;
    options.waitForStart = std::chrono::minutes(1);
    options.waiting = waits.Hook();
    ASSERT_EQ(reader.Follow(names, options), Result::kOk) << reader.LastError().message;
    Bytes got;
    Bytes buffer(5000);
    std::int64_t n;
    while ((n = reader.Read(buffer.data(), 5000)) > 0) {
      got.insert(got.end(), buffer.begin(), buffer.begin() + n);
      const std::lock_guard<std::mutex> lock(mutex);
      followed = reader.Position();
      progressed.notify_all();
    }
    EXPECT_EQ(n, 0) << reader.LastError().message;
    writer.join();
    EXPECT_EQ(got, data);
    EXPECT_EQ(reader.Position(), static_cast<std::int64_t>(data.size()));
    std::filesystem::remove(rec::RecordPath(names));
  }
}

// The follower's sync point: it says where it waits, at the recording's
// start while there is none, then at the end of what is committed, and the
// bytes appended while it waits end the wait; across a rollover too.
TEST_F(ReaderTest, TheFollowerSaysWhereItWaitsForData) {
  const Names names = N();
  const Bytes data = Pattern(static_cast<std::size_t>(3 * kG / 2), 12);
  FollowerWaits waits;
  rec::FollowOptions options;
  options.waitForStart = std::chrono::minutes(1);
  options.waiting = waits.Hook();
  Reader reader;
  Result followed = Result::kBusy;
  std::thread follower([&] { followed = reader.Follow(names, options); });
  ASSERT_TRUE(waits.WaitUntilAt(0));  // no recording yet
  Recorder r;
  ASSERT_EQ(r.Open(names, Options(kG, kG)), Result::kOk);
  follower.join();
  ASSERT_EQ(followed, Result::kOk) << reader.LastError().message;
  Bytes got;
  std::thread consumer([&] { got = ReadAll(&reader, 1000); });
  // Each piece goes in once the follower waits at the end of the ones
  // before: a wait ended by the commit, not by a poll that happened to
  // come after it.
  const std::int64_t pieces[] = {100, kG - 100, 1, kG / 2 - 1};
  std::int64_t at = 0;
  for (const std::int64_t n : pieces) {
    ASSERT_TRUE(waits.WaitUntilAt(at))
        << "the follower did not wait at " << at << " (latest wait at " << waits.At() << ")";
    ASSERT_EQ(r.Append(data.data() + at, n), 0);
    at += n;
  }
  ASSERT_TRUE(waits.WaitUntilAt(at));
  ASSERT_EQ(r.Close(), Result::kOk);
  consumer.join();
  EXPECT_EQ(got, data);
  EXPECT_EQ(waits.At(), at);  // no wait after the close
}

TEST_F(ReaderTest, FollowEndsOnStopAndReportsARecorderThatDied) {
  const Names names = N();
  Recorder r;
  ASSERT_EQ(r.Open(names, Options(kG, kG)), Result::kOk);
  ASSERT_EQ(r.Append("abc", 3), 0);
  Reader reader;
  ASSERT_EQ(reader.Follow(names), Result::kOk);
  char buffer[16];
  EXPECT_EQ(reader.Read(buffer, sizeof buffer), 3);
  // Stopped before it: the next Read ends at once.
  reader.Stop();
  EXPECT_EQ(reader.Read(buffer, sizeof buffer), 0);
  // Stopped from another thread, as the Read starts to wait for bytes that
  // do not come (or just before): it ends either way.
  Reader waiting;
  ASSERT_EQ(waiting.Follow(names), Result::kOk);
  EXPECT_EQ(waiting.Read(buffer, sizeof buffer), 3);
  std::thread stopper([&] { waiting.Stop(); });
  EXPECT_EQ(waiting.Read(buffer, sizeof buffer), 0);
  stopper.join();
  // Stopped once it waits for the fourth byte, for sure.
  FollowerWaits waits;
  rec::FollowOptions withWaits;
  withWaits.waiting = waits.Hook();
  Reader waiter;
  ASSERT_EQ(waiter.Follow(names, withWaits), Result::kOk);
  EXPECT_EQ(waiter.Read(buffer, sizeof buffer), 3);
  std::thread stopperAtTheWait([&] {
    EXPECT_TRUE(waits.WaitUntilAt(3));
    waiter.Stop();
  });
  EXPECT_EQ(waiter.Read(buffer, sizeof buffer), 0);
  stopperAtTheWait.join();
  ASSERT_EQ(r.Close(), Result::kOk);

  // A recorder that died: the follower does not wait for ever.
  const mmf_test::ChildResult child = mmf_test::RunInChild([&] {
    Recorder dying;
    if (dying.Replace(names, Options(kG, kG)) != Result::kOk) return 2;
    if (dying.Append("defg", 4) != 0) return 3;
    ::_exit(0);
  });
  ASSERT_TRUE(child.exited && child.exitCode == 0);
  Reader late;
  ASSERT_EQ(late.Follow(names), Result::kOk);
  EXPECT_EQ(late.Read(buffer, sizeof buffer), 4);
  EXPECT_EQ(late.Read(buffer, sizeof buffer), -1);
  EXPECT_NE(late.LastError().message.find("without closing"), std::string::npos)
      << late.LastError().message;
  // Without a record there is nothing to follow.
  Reader none;
  EXPECT_EQ(none.Follow(Names{Path("none"), "dat", false}), Result::kNoRecord);
}

// A hook that moves each closed segment to its output ("{}.old", as
// mv "$1" "$1.old" does) may move one at any step of a read. The plain
// read, Verify and the follower take a segment gone since the listing at
// its output, by one rule, and a 0-byte segment at its output verifies.
// The test moves each file between the reader's own steps.
TEST_F(ReaderTest, TakesASegmentItsHookMovedAtAnyStepAtItsOutput) {
  const Names names = N();
  const Bytes data = Pattern(static_cast<std::size_t>(3 * kG / 2), 7);
  rec::RecorderOptions options = Options(kG, kG);
  options.hookMode = rec::HookMode::kOutputPattern;
  options.hookOutputPattern = "{}.old";
  {
    Recorder r;
    ASSERT_EQ(r.Open(names, options), Result::kOk) << r.LastError().message;
    for (std::size_t at = 0; at < data.size(); at += kG / 2) {
      ASSERT_EQ(r.Append(data.data() + at, kG / 2), 0);
    }
    ASSERT_EQ(r.Rotate(), Result::kOk) << r.LastError().message;  // a last segment of 0 bytes
    ASSERT_EQ(r.Close(), Result::kOk) << r.LastError().message;
  }
  const auto move = [&](std::int32_t counter, bool back = false) {
    const std::string path = rec::SegmentPath(names, counter);
    back ? std::filesystem::rename(path + ".old", path)
         : std::filesystem::rename(path, path + ".old");
  };
  rec::VerifyReport report;
  {
    move(0);  // before the listing: it finds segment 0 at its output
    Reader reader;
    ASSERT_EQ(reader.Open(names), Result::kOk) << reader.LastError().message;
    ASSERT_EQ(reader.Segments().size(), 4u);
    EXPECT_EQ(reader.Segments()[0].output, rec::SegmentPath(names, 0) + ".old");
    EXPECT_EQ(reader.Segments()[3].length, 0);
    move(1);  // after the listing, before the stream is read
    Bytes got(static_cast<std::size_t>(kG / 4));
    ASSERT_EQ(reader.Read(got.data(), kG / 4), kG / 4) << reader.LastError().message;
    move(2);  // while the stream is read, before it reaches segment 2
    const Bytes rest = ReadAll(&reader);
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(got, data);
    move(3);  // the 0-byte one, after the listing
    EXPECT_EQ(reader.Verify(&report), Result::kOk) << reader.LastError().message;
    EXPECT_EQ(report.checked, 4);
    EXPECT_EQ(report.bad, 0);
  }
  {
    // Every segment at its output when listed, the 0-byte one too.
    Reader reader;
    ASSERT_EQ(reader.Open(names), Result::kOk) << reader.LastError().message;
    EXPECT_EQ(reader.Verify(&report), Result::kOk) << reader.LastError().message;
    EXPECT_EQ(report.checked, 4);
    EXPECT_EQ(ReadAll(&reader), data);
  }
  {
    move(2, true);
    move(3, true);
    Reader follower;
    ASSERT_EQ(follower.Follow(names), Result::kOk) << follower.LastError().message;
    Bytes got(static_cast<std::size_t>(kG / 4));
    ASSERT_EQ(follower.Read(got.data(), kG / 4), kG / 4) << follower.LastError().message;
    move(2);  // before the follower reaches it
    move(3);
    const Bytes rest = ReadAll(&follower);
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(got, data);
  }
}

}  // namespace
