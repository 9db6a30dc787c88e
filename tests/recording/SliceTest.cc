// Reading part of a recording: a slice by stream offset and length, found
// from the segments' lengths, across segment boundaries, with retention's
// removals before, inside and after it; a slice by time, found from the
// record's times; following from the live end.
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "CraftedTimes.h"
#include "MemMappedFileIO/mmf_recording.h"
#include "RecordingTestSupport.h"

namespace {

using namespace recording_test;

// The segments' lengths of the recording the slices are read from: uneven,
// with a one-byte segment and one of exactly a granule.
constexpr std::int64_t kPieces[] = {1000, 70000, 1, 30000, kG};
constexpr std::int64_t kTotal = 1000 + 70000 + 1 + 30000 + kG;

class SliceTest : public RecordingTest {
 protected:
  // Records data, one piece of kPieces a segment.
  void Record(const Bytes& data) {
    Recorder r;
    ASSERT_EQ(r.Open(N(), Options(4 * kG, kG)), Result::kOk);
    std::int64_t at = 0;
    for (const std::int64_t n : kPieces) {
      ASSERT_EQ(r.Append(data.data() + at, n), 0);
      ASSERT_EQ(r.Rotate(), Result::kOk);
      at += n;
    }
    ASSERT_EQ(r.Close(), Result::kOk);
  }
  static rec::OpenOptions Slice(std::int64_t offset, std::int64_t length, bool skip = false) {
    rec::OpenOptions o;
    o.offset = offset;
    o.length = length;
    o.skipRemoved = skip;
    return o;
  }
};

struct SliceCase {
  const char* name;
  std::int64_t offset;
  std::int64_t length;
  std::int64_t expectedEnd;  // where the bytes read end in the stream
};

TEST_F(SliceTest, ReadsExactlyTheSliceAcrossSegmentBoundaries) {
  const Bytes data = Pattern(static_cast<std::size_t>(kTotal), 31);
  Record(data);
  const SliceCase cases[] = {
      {"whole", 0, rec::kToEnd, kTotal},
      {"nothing at the start", 0, 0, 0},
      {"across the first boundary", 999, 2, 1001},
      {"a segment's first byte on", 1000, rec::kToEnd, kTotal},
      {"one segment exactly", 1000, 70000, 71000},
      {"through the one-byte segment", 70999, 3, 71002},
      {"the one-byte segment alone", 71000, 1, 71001},
      {"from inside one to inside the last", 71001 + 29990, 20, 71001 + 30010},
      {"a length past the end", kTotal - 5, 100, kTotal},
      {"the last byte", kTotal - 1, rec::kToEnd, kTotal},
      {"at the end", kTotal, rec::kToEnd, kTotal},
      {"at the end, with a length", kTotal, 10, kTotal},
  };
  for (const SliceCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::int64_t chunk : {std::int64_t{7}, std::int64_t{1} << 20}) {
      Reader reader;
      ASSERT_EQ(reader.Open(N(), Slice(c.offset, c.length)), Result::kOk)
          << reader.LastError().message;
      EXPECT_EQ(reader.Position(), c.offset);
      EXPECT_EQ(reader.SliceStart(), c.offset);
      EXPECT_EQ(reader.SliceEnd(), c.expectedEnd);
      EXPECT_EQ(ReadAll(&reader, chunk),
                Bytes(data.begin() + c.offset, data.begin() + c.expectedEnd));
      EXPECT_EQ(reader.Position(), c.expectedEnd);
    }
  }

  // Past the end, or negative: refused with the reason, nothing to read.
  for (const auto& [offset, length] :
       {std::pair{kTotal + 1, rec::kToEnd}, std::pair{std::int64_t{INT64_MAX}, std::int64_t{1}},
        std::pair{std::int64_t{-1}, rec::kToEnd}, std::pair{std::int64_t{0}, std::int64_t{-2}}}) {
    SCOPED_TRACE(std::to_string(offset) + " " + std::to_string(length));
    Reader reader;
    EXPECT_EQ(reader.Open(N(), Slice(offset, length)), Result::kInvalidArgument);
    char byte;
    EXPECT_EQ(reader.Read(&byte, 1), -1);
  }
  Reader past;
  ASSERT_EQ(past.Open(N(), Slice(kTotal + 1, rec::kToEnd)), Result::kInvalidArgument);
  EXPECT_EQ(past.LastError().message, "offset " + std::to_string(kTotal + 1) +
                                          " is past the end of the recording (" +
                                          std::to_string(kTotal) + " bytes)");

  // Without a record the files' sizes place the slice.
  std::filesystem::remove(rec::RecordPath(N()));
  Reader bare;
  ASSERT_EQ(bare.Open(N(), Slice(70999, 3)), Result::kOk) << bare.LastError().message;
  EXPECT_FALSE(bare.HasRecord());
  EXPECT_EQ(ReadAll(&bare), Bytes(data.begin() + 70999, data.begin() + 71002));
}

struct RemovedCase {
  const char* name;
  std::int64_t offset;
  std::int64_t length;
  bool skip;
  Result result;
  // The bytes read: [from, to) of the stream, then [from2, to2).
  std::int64_t from, to, from2, to2;
};

// Segment 1 (bytes 1000 to 71000) is removed by retention and segment 0's
// file is gone as well, both marked in the record: a slice after them never
// opens them, one that takes in segment 1 is refused unless asked to skip
// it, and the slice's offsets stay those of the recording's stream.
TEST_F(SliceTest, RemovedSegmentsOutsideTheSliceDoNotBlockIt) {
  const Bytes data = Pattern(static_cast<std::size_t>(kTotal), 32);
  Record(data);
  ASSERT_EQ(rec::RetireSegment(N(), 0), Result::kOk);
  ASSERT_EQ(rec::RetireSegment(N(), 1), Result::kOk);
  const RemovedCase cases[] = {
      {"after them", 71000, rec::kToEnd, false, Result::kOk, 71000, kTotal, 0, 0},
      {"after them, bounded", 71000, 2, false, Result::kOk, 71000, 71002, 0, 0},
      {"their last byte", 70999, 2, false, Result::kMissingSegment, 0, 0, 0, 0},
      {"the whole stream", 0, rec::kToEnd, false, Result::kMissingSegment, 0, 0, 0, 0},
      {"skipped: from inside one", 1500, 69502, true, Result::kOk, 71000, 71002, 0, 0},
      {"skipped: inside one only", 1500, 100, true, Result::kOk, 0, 0, 0, 0},
      {"skipped: the whole stream", 0, rec::kToEnd, true, Result::kOk, 71000, kTotal, 0, 0},
  };
  for (const RemovedCase& c : cases) {
    SCOPED_TRACE(c.name);
    Reader reader;
    ASSERT_EQ(reader.Open(N(), Slice(c.offset, c.length, c.skip)), c.result)
        << reader.LastError().message;
    if (c.result != Result::kOk) {
      EXPECT_NE(reader.LastError().message.find("removed by retention"), std::string::npos)
          << reader.LastError().message;
      continue;
    }
    Bytes expected(data.begin() + c.from, data.begin() + c.to);
    expected.insert(expected.end(), data.begin() + c.from2, data.begin() + c.to2);
    EXPECT_EQ(ReadAll(&reader), expected);
    EXPECT_EQ(reader.Position(), reader.SliceEnd());
  }
}

struct FromEndCase {
  const char* name;
  std::int64_t before;  // bytes recorded before the follower starts
  bool rotate;          // the segment is ended just before it starts
  bool close;           // the recording is closed before it starts
};

// Following from the live end hands out exactly what is committed after
// Follow returns, from the middle of a segment, at the start of a new one,
// and across rollovers; a closed recording's end is the end of the stream.
TEST_F(SliceTest, FollowFromTheEndReadsOnlyWhatComesAfter) {
  const FromEndCase cases[] = {
      {"inside a segment", kG + 123, false, false},
      {"at a new segment", kG + 123, true, false},
      {"nothing recorded yet", 0, false, false},
      {"closed", kG + 123, false, true},
  };
  int run = 0;
  for (const FromEndCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Names names{Path("live" + std::to_string(run)), "dat", false};
    const Bytes data = Pattern(static_cast<std::size_t>(c.before + 3 * kG), 33 + run++);
    Recorder r;
    ASSERT_EQ(r.Open(names, Options(kG, kG)), Result::kOk);
    if (c.before > 0) {
      ASSERT_EQ(r.Append(data.data(), c.before), 0);
    }
    if (c.rotate) {
      ASSERT_EQ(r.Rotate(), Result::kOk);
    }
    if (c.close) {
      ASSERT_EQ(r.Close(), Result::kOk);
    }
    Reader reader;
    rec::FollowOptions options;
    options.fromEnd = true;
    ASSERT_EQ(reader.Follow(names, options), Result::kOk) << reader.LastError().message;
    EXPECT_EQ(reader.Position(), c.before);
    if (c.close) {
      char byte;
      EXPECT_EQ(reader.Read(&byte, 1), 0) << reader.LastError().message;
      continue;
    }
    const Bytes after(data.begin() + c.before, data.end());
    for (std::size_t at = 0; at < after.size(); at += 10000) {
      const auto n = std::min<std::size_t>(10000, after.size() - at);
      ASSERT_EQ(r.Append(after.data() + at, static_cast<std::int64_t>(n)), 0);
    }
    ASSERT_EQ(r.Close(), Result::kOk);
    EXPECT_EQ(ReadAll(&reader), after);
    EXPECT_EQ(reader.Position(), static_cast<std::int64_t>(data.size()));
  }
}

// A record Follow cannot read at its first look (a recorder just starting,
// here a short file) is waited for, and the recording that then appears is
// read from its first byte: all of it came after the follower started.
TEST_F(SliceTest, FollowFromTheEndOfARecordingItWaitedForReadsItWhole) {
  const Names names = N();
  WriteFile("run.dat.mmfrec", Bytes(10, 'x'));
  const Bytes data = Pattern(static_cast<std::size_t>(2 * kG + 5), 34);
  FollowerWaits waits;
  Reader reader;
  Result followed = Result::kBusy;
  std::thread follower([&] {
    rec::FollowOptions options;
    options.fromEnd = true;
    options.waitForStart = std::chrono::minutes(1);
    options.waiting = waits.Hook();
    followed = reader.Follow(names, options);
  });
  // Once the follower has looked at the short record and waits for the
  // recording to start, it starts.
  ASSERT_TRUE(waits.WaitUntilAt(0));
  std::filesystem::remove(rec::RecordPath(names));
  {
    Recorder r;
    ASSERT_EQ(r.Open(names, Options(kG, kG)), Result::kOk);
    ASSERT_EQ(r.Append(data.data(), static_cast<std::int64_t>(data.size())), 0);
    ASSERT_EQ(r.Close(), Result::kOk);
  }
  follower.join();
  ASSERT_EQ(followed, Result::kOk) << reader.LastError().message;
  EXPECT_EQ(reader.Position(), 0);
  EXPECT_EQ(ReadAll(&reader), data);
}

// 2026-12-24T10:00:00Z, and a time that many seconds after it.
constexpr std::int64_t kBase = 1798106400 * kSecond;
constexpr std::int64_t At(std::int64_t seconds) { return kBase + seconds * kSecond; }
constexpr std::int64_t kOpen = rec::kNoTime;

// The times of the recording SliceTest records, by segment (seconds after
// kBase): first byte, the points after it, last byte.
//   segment 0, bytes      0..1000:   100, (110 at 500), 120
//   segment 1, bytes   1000..71000:  200, (210 at 10000), (220 at 40000), 230
//   segment 2, byte   71000:         300, 300
//   segment 3, bytes  71001..101001: 400, (410 at 15000), 420
//   segment 4, bytes 101001..166537: 500, (510 at 32768), 520
void WriteKnownTimes(const Names& names) {
  WriteTimes(names, 0, At(100), {{At(110), 500}}, At(120));
  WriteTimes(names, 1, At(200), {{At(210), 10000}, {At(220), 40000}}, At(230));
  WriteTimes(names, 2, At(300), {}, At(300));
  WriteTimes(names, 3, At(400), {{At(410), 15000}}, At(420));
  WriteTimes(names, 4, At(500), {{At(510), kG / 2}}, At(520));
}

struct TimeCase {
  const char* name;
  std::int64_t since, until;
  std::int64_t start, end;  // the slice of the stream they give
};

// Each slice starts at the point at or before `since` and ends at the point
// after `until`: widened to the index points, it holds every byte appended
// in between.
TEST_F(SliceTest, ReadsTheSliceTheRecordsTimesGive) {
  const Bytes data = Pattern(static_cast<std::size_t>(kTotal), 35);
  Record(data);
  WriteKnownTimes(N());
  const TimeCase cases[] = {
      {"unbounded", kOpen, kOpen, 0, kTotal},
      {"since a point", At(110), kOpen, 500, kTotal},
      {"since between points", At(115), kOpen, 500, kTotal},
      {"since a segment's last byte", At(120), kOpen, 500, kTotal},
      {"since between segments", At(150), kOpen, 1000, kTotal},
      {"since before the recording", At(50), kOpen, 0, kTotal},
      {"since after it", At(600), kOpen, kTotal, kTotal},
      {"until a point", kOpen, At(210), 0, 41000},
      {"until between points", kOpen, At(215), 0, 41000},
      {"until a segment's last byte", kOpen, At(230), 0, 71000},
      {"until before the recording", kOpen, At(50), 0, 0},
      {"until after it", kOpen, At(600), 0, kTotal},
      {"the one-byte segment's time", At(300), At(300), 71000, 71001},
      {"within a segment", At(405), At(415), 71001, 101001},
      {"across segments", At(215), At(405), 11000, 86001},
  };
  for (const TimeCase& c : cases) {
    SCOPED_TRACE(c.name);
    rec::OpenOptions options;
    options.since = c.since;
    options.until = c.until;
    Reader reader;
    ASSERT_EQ(reader.Open(N(), options), Result::kOk) << reader.LastError().message;
    EXPECT_EQ(reader.SliceStart(), c.start);
    EXPECT_EQ(reader.SliceEnd(), c.end);
    EXPECT_EQ(reader.Position(), c.start);
    EXPECT_EQ(ReadAll(&reader), Bytes(data.begin() + c.start, data.begin() + c.end));
  }

  // The C interface gives the same slices.
  mmf_reader* c = mmf_reader_create();
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(mmf_reader_open_times(c, N().stem.c_str(), "dat", 0, At(215), At(405)), MMF_OK);
  EXPECT_EQ(mmf_reader_position(c), 11000);
  Bytes got(static_cast<std::size_t>(kTotal));
  std::int64_t n = 0;
  for (std::int64_t r; (r = mmf_reader_read(c, got.data() + n, 4000)) > 0;) n += r;
  got.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(got, Bytes(data.begin() + 11000, data.begin() + 86001));
  ASSERT_EQ(mmf_reader_open_times(c, N().stem.c_str(), "dat", 0, MMF_NO_TIME, At(50)), MMF_OK);
  char byte;
  EXPECT_EQ(mmf_reader_read(c, &byte, 1), 0);
  EXPECT_EQ(mmf_reader_open_times(c, N().stem.c_str(), "dat", 0, At(300), At(200)),
            MMF_INVALID_ARGUMENT);
  EXPECT_EQ(mmf_reader_open_times(nullptr, N().stem.c_str(), "dat", 0, At(1), At(2)),
            MMF_NULL_ARGUMENT);
  mmf_reader_destroy(c);

  // A clock that went back (segment 3 before segment 2) widens a slice,
  // never cuts a byte appended within it out.
  WriteTimes(N(), 3, At(250), {{At(260), 15000}}, At(270));
  rec::OpenOptions back;
  back.since = At(280);
  back.until = At(280);
  Reader reader;
  ASSERT_EQ(reader.Open(N(), back), Result::kOk) << reader.LastError().message;
  EXPECT_EQ(reader.SliceStart(), 71000);
  EXPECT_EQ(reader.SliceEnd(), 101001);

  // Retention's removals before the slice do not block it; one inside it does.
  WriteKnownTimes(N());
  ASSERT_EQ(rec::RetireSegment(N(), 0), Result::kOk);
  ASSERT_EQ(rec::RetireSegment(N(), 1), Result::kOk);
  rec::OpenOptions later;
  later.since = At(300);
  Reader thinned;
  ASSERT_EQ(thinned.Open(N(), later), Result::kOk) << thinned.LastError().message;
  EXPECT_EQ(ReadAll(&thinned), Bytes(data.begin() + 71000, data.end()));
  later.since = At(215);
  EXPECT_EQ(thinned.Open(N(), later), Result::kMissingSegment);
}

// A slice by time is never a silent full read: a record without times
// (format version 1 or 2, a version-3 record whose segments hold none, no
// record at all) is refused with the reason, and so are times with offsets
// and a start after the end.
TEST_F(SliceTest, RefusesATimeSliceWithoutTimes) {
  rec::OpenOptions timed;
  timed.since = At(100);
  for (const auto& [fixture, version] :
       {std::pair{MMF_VERSION1_FIXTURE, 1}, std::pair{MMF_VERSION2_FIXTURE, 2}}) {
    const std::filesystem::path copy = dir() / ("v" + std::to_string(version));
    std::filesystem::copy(fixture, copy);
    Reader reader;
    EXPECT_EQ(reader.Open(Names{(copy / "run").string(), "dat", false}, timed),
              Result::kInvalidArgument);
    EXPECT_NE(reader.LastError().message.find("the record holds no times (format version " +
                                              std::to_string(version) + ")"),
              std::string::npos)
        << reader.LastError().message;
    mmf_reader* c = mmf_reader_create();
    EXPECT_EQ(mmf_reader_open_times(c, (copy / "run").c_str(), "dat", 0, At(100), MMF_NO_TIME),
              MMF_INVALID_ARGUMENT);
    mmf_reader_destroy(c);
  }

  const Bytes data = Pattern(static_cast<std::size_t>(kTotal), 36);
  Record(data);
  for (std::int32_t c = 0; c < 5; ++c) WriteTimes(N(), c, 0, {}, 0);
  Reader reader;
  EXPECT_EQ(reader.Open(N(), timed), Result::kInvalidArgument);
  EXPECT_NE(reader.LastError().message.find("no times for its segments"), std::string::npos)
      << reader.LastError().message;

  WriteKnownTimes(N());
  rec::OpenOptions both = timed;
  both.offset = 5;
  EXPECT_EQ(reader.Open(N(), both), Result::kInvalidArgument);
  rec::OpenOptions reversed;
  reversed.since = At(300);
  reversed.until = At(200);
  EXPECT_EQ(reader.Open(N(), reversed), Result::kInvalidArgument);
  ASSERT_EQ(reader.Open(N(), timed), Result::kOk) << reader.LastError().message;

  std::filesystem::remove(rec::RecordPath(N()));
  EXPECT_EQ(reader.Open(N(), timed), Result::kInvalidArgument);
  EXPECT_NE(reader.LastError().message.find("no record"), std::string::npos)
      << reader.LastError().message;
}

}  // namespace
