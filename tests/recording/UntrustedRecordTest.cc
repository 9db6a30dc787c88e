// A record read from disk is untrusted input. A corpus of crafted records
// (other versions, bad header fields, counters and tables that do not fit
// the files, an empty record) goes through everything that reads one: the
// record query, the reader, the follower, recovery and the listing. Each
// runs in a child, so that a crash or a hang is a failure of its row and
// not of the suite; every row ends in a clear result, never a silent short
// stream. Then the gaps: a segment missing or cut short, one removed on
// purpose by retention, a follower retention outruns, recovery on a record
// that does not fit the files, and the C interface's reader.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "MemMappedFileIO/RecordingReader.h"
#include "MemMappedFileIO/mmf_recording.h"
#include "RecordingTestSupport.h"

namespace {

using namespace recording_test;

// Offsets in the record's header page.
constexpr std::size_t kVersionAt = 8;
constexpr std::size_t kHeaderSizeAt = 12;
constexpr std::size_t kStepAt = 32;
constexpr std::size_t kTableOffsetAt = 40;
constexpr std::size_t kCommitAt = 128;  // slot 0; slot 1 at 192
constexpr std::size_t kEntrySizeAt = 96;
constexpr std::size_t kTimePointsAt = 100;
constexpr std::size_t kHookModeAt = 104;
constexpr std::size_t kPatternAt = 384;
constexpr std::size_t kTableAt = 4096;
// A table entry of format version 3 with one time point (the recordings
// below have segments of one growth step).
constexpr std::size_t kEntry = 64;

template <typename T>
void Put(Bytes* b, std::size_t at, T value) {
  if (b->size() < at + sizeof value) b->resize(at + sizeof value, 0);
  std::memcpy(b->data() + at, &value, sizeof value);
}

// Replaces both commit slots with one update (generation 1 in slot 1).
void PutCommit(Bytes* b, std::int64_t counter, std::int64_t committed, std::int64_t total,
               std::uint32_t state) {
  for (std::size_t slot = 0; slot < 2; ++slot) Put<std::uint64_t>(b, kCommitAt + 64 * slot, 0);
  const std::size_t s = kCommitAt + 64;
  Put<std::uint64_t>(b, s, 2);
  Put<std::int64_t>(b, s + 8, counter);
  Put<std::int64_t>(b, s + 16, committed);
  Put<std::int64_t>(b, s + 24, total);
  Put<std::uint32_t>(b, s + 32, state);
}

constexpr std::uint32_t kLive = 1;
constexpr std::uint32_t kClosed = 2;

// Everything that reads a record, run on `names`; the first failure's
// result and message, kOk when all went through.
struct Outcome {
  Result open = Result::kOk;
  std::string message;
  std::int64_t read = 0;  // bytes the reader gave
  Result follow = Result::kOk;
  std::int64_t followRead = 0;  // bytes the follower gave, before its end or failure
  Result recover = Result::kOk;
  std::string recoverSummary;
};

// Runs the reader, the follower, the listing and recovery on `names` in a
// child with a bounded address space and CPU time, and reports what each
// gave through a pipe. The child must exit on its own.
struct ChildOutcome {
  mmf_test::ChildResult child;
  Outcome outcome;
};

std::int64_t Drain(Reader* reader) {
  std::vector<unsigned char> buffer(1 << 16);
  std::int64_t total = 0;
  for (;;) {
    const std::int64_t n = reader->Read(buffer.data(), static_cast<std::int64_t>(buffer.size()));
    if (n <= 0) return n < 0 ? -1 - total : total;
    total += n;
  }
}

ChildOutcome ReadEverything(const Names& names) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  ChildOutcome result;
  result.child = mmf_test::RunInChild([&] {
    ::close(fds[0]);
    // A 16 GiB allocation or a loop of minutes is a failure, not a wait.
    // (The sanitizers reserve their shadow as address space: there the
    // allocation is bounded by the sanitizer's own allocator instead.)
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    const rlimit memory{std::uint64_t{2} << 30, std::uint64_t{2} << 30};
    (void)::setrlimit(RLIMIT_AS, &memory);
#endif
    const rlimit cpu{20, 20};
    (void)::setrlimit(RLIMIT_CPU, &cpu);
    std::string text;
    Reader reader;
    const Result open = reader.Open(names);
    text += std::to_string(static_cast<int>(open)) + "\n" + reader.LastError().message + "\n";
    std::int64_t read = 0;
    if (open == Result::kOk) {
      read = Drain(&reader);
      if (read < 0) text.replace(0, 1, std::to_string(static_cast<int>(reader.LastError().result)));
      if (read < 0) text += reader.LastError().message;
      // The listing's figures.
      for (const rec::SegmentInfo& s : reader.Segments()) (void)s.path.size();
      (void)reader.TotalBytes();
    }
    text += "\n" + std::to_string(read) + "\n";
    // The follower: its Follow, or the read that failed.
    Reader follower;
    Result follow = follower.Follow(names);
    std::int64_t followed = 0;
    if (follow == Result::kOk && (followed = Drain(&follower)) < 0) {
      follow = follower.LastError().result;
      followed = -1 - followed;
    }
    text += std::to_string(static_cast<int>(follow)) + "\n" + std::to_string(followed) + "\n";
    rec::RecoveryReport report;
    const Result recovered = rec::Recover(names, &report);
    text += std::to_string(static_cast<int>(recovered)) + "\n" + report.summary + "\n";
    (void)!::write(fds[1], text.data(), text.size());
    ::close(fds[1]);
    return 0;
  });
  ::close(fds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(fds[0]);
  std::vector<std::string> lines;
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t nl = text.find('\n', at);
    lines.push_back(text.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  lines.resize(9);
  Outcome& o = result.outcome;
  if (!lines[0].empty()) o.open = static_cast<Result>(std::stoi(lines[0]));
  o.message = lines[1] + lines[2];
  if (!lines[3].empty()) o.read = std::stoll(lines[3]);
  if (!lines[4].empty()) o.follow = static_cast<Result>(std::stoi(lines[4]));
  if (!lines[5].empty()) o.followRead = std::stoll(lines[5]);
  if (!lines[6].empty()) o.recover = static_cast<Result>(std::stoi(lines[6]));
  o.recoverSummary = lines[7];
  return result;
}

class UntrustedRecordTest : public RecordingTest {
 protected:
  // A closed recording of four segments of half a granule each.
  Bytes RecordFour(const Names& names, bool close = true) {
    const Bytes data = Pattern(static_cast<std::size_t>(2 * kG), 31);
    const mmf_test::ChildResult child = mmf_test::RunInChild([&] {
      Recorder r;
      if (r.Open(names, Options(kG, kG)) != Result::kOk) return 2;
      for (std::size_t at = 0; at < data.size(); at += kG / 2) {
        if (r.Append(data.data() + at, kG / 2) != 0) return 3;
      }
      if (close && r.Close() != Result::kOk) return 4;
      ::_exit(0);
    });
    EXPECT_TRUE(child.exited && child.exitCode == 0) << child.exitCode;
    return data;
  }

  Bytes Record(const Names& names) { return mmf_test::ReadFile(rec::RecordPath(names)); }
  void SetRecord(const Names& names, const Bytes& bytes) {
    std::error_code ec;
    fs::remove(rec::RecordPath(names), ec);
    WriteFile(fs::path(rec::RecordPath(names)).filename().string(), bytes);
  }
};

// ---- the corpus -----------------------------------------------------------

struct CraftedCase {
  const char* name;
  std::function<void(Bytes*)> craft;
  Result open;          // what the reader's Open says
  const char* message;  // in its message (or the read's)
  Result recover;       // what recovery says
};

void PrintTo(const CraftedCase& c, std::ostream* os) { *os << c.name; }

std::vector<CraftedCase> CraftedCases() {
  const auto table = [](Bytes* b, std::int32_t counter, std::int64_t length) {
    Put<std::int64_t>(b, kTableAt + kEntry * static_cast<std::size_t>(counter), length);
  };
  return {
      {"Version4", [](Bytes* b) { Put<std::uint32_t>(b, kVersionAt, 4); }, Result::kBadRecord,
       "record format version 4 is not supported", Result::kBadRecord},
      // Version 2 over a table of version 3: the entries' times and points
      // read as lengths cannot add up.
      {"Version2OverAVersion3Table", [](Bytes* b) { Put<std::uint32_t>(b, kVersionAt, 2); },
       Result::kBadRecord, "does not add up", Result::kBadRecord},
      // The header fields of version 3, each out of its range.
      {"EntrySizeNotOfThePoints", [](Bytes* b) { Put<std::uint32_t>(b, kEntrySizeAt, 16); },
       Result::kBadRecord, "entry size 16 is not 64", Result::kBadRecord},
      {"EntrySizeHuge", [](Bytes* b) { Put<std::uint32_t>(b, kEntrySizeAt, 0xfffffff0u); },
       Result::kBadRecord, "entry size 4294967280", Result::kBadRecord},
      {"TimePointsZero",
       [](Bytes* b) {
         Put<std::uint32_t>(b, kTimePointsAt, 0);
         Put<std::uint32_t>(b, kEntrySizeAt, 48);
       },
       Result::kBadRecord, "time points per entry 0 out of range", Result::kBadRecord},
      {"TimePointsPastTheLimit",
       [](Bytes* b) {
         Put<std::uint32_t>(b, kTimePointsAt, 65);
         Put<std::uint32_t>(b, kEntrySizeAt, 48 + 16 * 65);
       },
       Result::kBadRecord, "time points per entry 65 out of range", Result::kBadRecord},
      {"TimePointsHuge",
       [](Bytes* b) {
         Put<std::uint32_t>(b, kTimePointsAt, 0x10000001u);
         Put<std::uint32_t>(b, kEntrySizeAt, 48 + 16);  // what 16 P wraps to
       },
       Result::kBadRecord, "out of range", Result::kBadRecord},
      {"HookModeUnknown", [](Bytes* b) { Put<std::uint32_t>(b, kHookModeAt, 4); },
       Result::kBadRecord, "hook mode 4 is not known", Result::kBadRecord},
      {"PatternUnterminated",
       [](Bytes* b) {
         Put<std::uint32_t>(b, kHookModeAt, 2);
         std::memset(b->data() + kPatternAt, 'x', 256);
       },
       Result::kBadRecord, "output pattern is not terminated", Result::kBadRecord},
      // An entry's times and points are an index, not the data: what does
      // not fit is not taken, and the stream reads as before.
      {"PointsCountedPastTheTable",
       [](Bytes* b) { Put<std::uint32_t>(b, kTableAt + 32, 0xffffffffu); }, Result::kOk, "",
       Result::kOk},
      {"PointsPastTheSegment",
       [](Bytes* b) {
         Put<std::uint32_t>(b, kTableAt + 32, 1);
         Put<std::int64_t>(b, kTableAt + 56, INT64_MAX);
       },
       Result::kOk, "", Result::kOk},
      {"Version0", [](Bytes* b) { Put<std::uint32_t>(b, kVersionAt, 0); }, Result::kBadRecord,
       "record format version 0 is not supported", Result::kBadRecord},
      // Version 1 over a table of version 2: the entries' checksums read as
      // lengths cannot add up.
      {"Version1OverAVersion2Table", [](Bytes* b) { Put<std::uint32_t>(b, kVersionAt, 1); },
       Result::kBadRecord, "does not add up", Result::kBadRecord},
      {"VersionHuge", [](Bytes* b) { Put<std::uint32_t>(b, kVersionAt, 0xffffffffu); },
       Result::kBadRecord, "record format version 4294967295 is not supported", Result::kBadRecord},
      {"HeaderSize", [](Bytes* b) { Put<std::uint32_t>(b, kHeaderSizeAt, 8192); },
       Result::kBadRecord, "header size 8192", Result::kBadRecord},
      {"TableOffsetLow", [](Bytes* b) { Put<std::int64_t>(b, kTableOffsetAt, 100); },
       Result::kBadRecord, "table offset 100", Result::kBadRecord},
      {"TableOffsetHuge", [](Bytes* b) { Put<std::int64_t>(b, kTableOffsetAt, INT64_MAX - 3); },
       Result::kBadRecord, "table offset", Result::kBadRecord},
      {"CounterMax", [](Bytes* b) { PutCommit(b, INT32_MAX, 0, 2 * kG, kClosed); },
       Result::kBadRecord, "segment table", Result::kBadRecord},
      {"CounterMaxLive", [](Bytes* b) { PutCommit(b, INT32_MAX, 0, 2 * kG, kLive); },
       Result::kBadRecord, "segment table", Result::kBadRecord},
      {"CounterHundredMillion", [](Bytes* b) { PutCommit(b, 100000000, 0, 2 * kG, kClosed); },
       Result::kBadRecord, "segment table", Result::kBadRecord},
      {"CounterThreeMillionLive", [](Bytes* b) { PutCommit(b, 3000000, 0, 2 * kG, kLive); },
       Result::kBadRecord, "segment table", Result::kBadRecord},
      {"CounterNegative", [](Bytes* b) { PutCommit(b, -5, 0, 0, kClosed); }, Result::kBadRecord,
       "out of range", Result::kBadRecord},
      {"CommittedPastTotal", [](Bytes* b) { PutCommit(b, 3, kG, 10, kClosed); }, Result::kBadRecord,
       "out of range", Result::kBadRecord},
      {"TotalTooLarge", [](Bytes* b) { PutCommit(b, 3, kG / 2, 3 * kG, kClosed); },
       Result::kBadRecord, "does not add up", Result::kBadRecord},
      {"TableEntryShort", [=](Bytes* b) { table(b, 1, 10); }, Result::kBadRecord, "does not add up",
       Result::kBadRecord},
      // Entries that fit the total: 10 bytes of segment 1, or a retirement
      // mark of 3 bytes (-5) whose file is still there, are read alike.
      {"TableEntryShortOfAFittingTotal",
       [=](Bytes* b) {
         table(b, 1, 10);
         PutCommit(b, 3, kG / 2, 3 * (kG / 2) + 10, kClosed);
       },
       Result::kOk, "", Result::kOk},
      {"TableEntryRetiredWithItsFileThere",
       [=](Bytes* b) {
         table(b, 1, -5);
         PutCommit(b, 3, kG / 2, 3 * (kG / 2) + 3, kClosed);
       },
       Result::kOk, "", Result::kOk},
      {"TableEntryTwoToTheSixtySecond", [=](Bytes* b) { table(b, 1, std::int64_t{1} << 62); },
       Result::kBadRecord, "does not add up", Result::kBadRecord},
      {"TableEntryPastTheFile",
       [=](Bytes* b) {
         table(b, 1, kG / 2 + 100);
         table(b, 2, kG / 2 - 100);
       },
       Result::kMissingSegment, "run1.dat", Result::kOk},
      {"TableEntryHuge",
       [=](Bytes* b) {
         table(b, 1, INT64_MAX);
         table(b, 2, INT64_MAX);
       },
       Result::kBadRecord, "does not add up", Result::kBadRecord},
      // A table cut short (a full disk refused its entries) leaves the
      // segments' own lengths to go by, as far as their files exist.
      {"TableCut", [](Bytes* b) { b->resize(kTableAt + kEntry + 12); }, Result::kOk, "",
       Result::kOk},
      // Cut to its header: the files' sizes stand in for the whole table,
      // as they add up to the total; live, the follower reads as far as the
      // plain read and then finds the recorder gone.
      {"TableCutToTheHeader", [](Bytes* b) { b->resize(kTableAt); }, Result::kOk, "", Result::kOk},
      {"TableCutToTheHeaderLive",
       [](Bytes* b) {
         b->resize(kTableAt);
         PutCommit(b, 3, kG / 2, 2 * kG, kLive);
       },
       Result::kOk, "", Result::kOk},
      // Sizes that do not add up to the total are no stand-in: refused.
      {"TableCutSizesDoNotAddUp",
       [](Bytes* b) {
         b->resize(kTableAt);
         PutCommit(b, 3, kG / 2, 2 * kG + 1, kClosed);
       },
       Result::kBadRecord, "the record's total is", Result::kOk},
      {"TableCutFileMissing",
       [](Bytes* b) {
         b->resize(kTableAt + kEntry);
         PutCommit(b, 40, 0, 2 * kG, kClosed);
       },
       Result::kBadRecord, "segment table holds only 1 entries", Result::kBadRecord},
      {"StepZeroLive",
       [](Bytes* b) {
         Put<std::int64_t>(b, kStepAt, 0);
         PutCommit(b, 3, kG / 2, 2 * kG, kLive);
       },
       Result::kOk, "", Result::kBadRecord},
      {"Empty", [](Bytes* b) { b->clear(); }, Result::kOk, "", Result::kOk},
  };
}

class CraftedRecordTest : public UntrustedRecordTest,
                          public ::testing::WithParamInterface<CraftedCase> {};

TEST_P(CraftedRecordTest, EndsInAClearResult) {
  const CraftedCase& c = GetParam();
  const Names names = N();
  RecordFour(names);
  Bytes record = Record(names);
  std::uint32_t entrySize = 0;
  std::memcpy(&entrySize, record.data() + kEntrySizeAt, sizeof entrySize);
  ASSERT_EQ(entrySize, kEntry);
  c.craft(&record);
  SetRecord(names, record);
  rec::RecordInfo crafted;
  const bool live = rec::ReadRecord(names, &crafted) == Result::kOk && crafted.version > 0 &&
                    crafted.state == rec::RecordState::kLive;
  const ChildOutcome got = ReadEverything(names);
  ASSERT_TRUE(got.child.exited) << c.name << ": killed by signal " << got.child.signal;
  ASSERT_EQ(got.child.exitCode, 0);
  EXPECT_EQ(got.outcome.open, c.open) << got.outcome.message;
  EXPECT_NE(got.outcome.message.find(c.message), std::string::npos) << got.outcome.message;
  // One answer from the plain read and the follower: the same bytes, or a
  // refusal from both (at the latest when the follower's stream reaches
  // it). A follower of a live record whose recorder is gone says so once
  // it has read what the plain read gives.
  if (c.open == Result::kOk) {
    EXPECT_GE(got.outcome.read, 0) << got.outcome.message;
    EXPECT_EQ(got.outcome.followRead, got.outcome.read);
    EXPECT_EQ(got.outcome.follow, live ? Result::kIoError : Result::kOk);
  } else {
    EXPECT_EQ(got.outcome.follow, c.open);
  }
  EXPECT_EQ(got.outcome.recover, c.recover) << got.outcome.recoverSummary;
  // Whatever was read, no data byte was cut or removed.
  for (std::int32_t counter = 0; counter < 4; ++counter) {
    EXPECT_EQ(FileLength(rec::SegmentPath(names, counter)), kG / 2) << counter;
  }
}

INSTANTIATE_TEST_SUITE_P(Corpus, CraftedRecordTest, ::testing::ValuesIn(CraftedCases()),
                         [](const auto& param) { return std::string(param.param.name); });

// A 0-byte record (a recorder killed inside Open) holds nothing recorded:
// the reader gives an empty stream, recovery says so, a recorder starts.
TEST_F(UntrustedRecordTest, AnEmptyRecordIsNothingRecorded) {
  const Names names = N();
  SetRecord(names, {});
  Reader reader;
  ASSERT_EQ(reader.Open(names), Result::kOk) << reader.LastError().message;
  EXPECT_TRUE(reader.Segments().empty());
  char buffer[16];
  EXPECT_EQ(reader.Read(buffer, sizeof buffer), 0);
  rec::RecordInfo info;
  ASSERT_EQ(rec::ReadRecord(names, &info), Result::kOk);
  EXPECT_EQ(info.counter, -1);
  EXPECT_EQ(info.total, 0);
  rec::RecoveryReport report;
  rec::Error error;
  ASSERT_EQ(rec::Recover(names, &report, &error), Result::kOk) << error.message;
  EXPECT_NE(report.summary.find("nothing recorded"), std::string::npos) << report.summary;
  EXPECT_TRUE(report.wasEmpty);
  Reader follower;
  ASSERT_EQ(follower.Follow(names), Result::kOk) << follower.LastError().message;
  EXPECT_EQ(follower.Read(buffer, sizeof buffer), 0);
  Recorder recorder;
  ASSERT_EQ(recorder.Open(names, Options(kG, kG)), Result::kOk) << recorder.LastError().message;
  ASSERT_EQ(recorder.Append("abc", 3), 0);
  ASSERT_EQ(recorder.Close(), Result::kOk);
}

// ---- gaps -----------------------------------------------------------------

// A segment removed behind the recording's back is a gap: an error naming
// the segment and the bytes of the stream it held, for the reader and the
// follower alike.
TEST_F(UntrustedRecordTest, AMissingSegmentIsAnErrorNamingItsBytes) {
  const Names names = N();
  const Bytes data = RecordFour(names);
  fs::remove(rec::SegmentPath(names, 1));
  const std::string range = "bytes " + std::to_string(kG / 2) + " to " + std::to_string(kG);
  Reader reader;
  EXPECT_EQ(reader.Open(names), Result::kMissingSegment);
  EXPECT_NE(reader.LastError().message.find("run1.dat"), std::string::npos)
      << reader.LastError().message;
  EXPECT_NE(reader.LastError().message.find(range), std::string::npos)
      << reader.LastError().message;
  Reader follower;
  ASSERT_EQ(follower.Follow(names), Result::kOk) << follower.LastError().message;
  Bytes buffer(static_cast<std::size_t>(kG));
  EXPECT_EQ(follower.Read(buffer.data(), kG), kG / 2);
  EXPECT_EQ(follower.Read(buffer.data(), kG), -1);
  EXPECT_EQ(follower.LastError().result, Result::kMissingSegment);
  EXPECT_NE(follower.LastError().message.find(range), std::string::npos)
      << follower.LastError().message;
}

// Retention removes finished segments on purpose and says so in the
// record: the reader refuses them by default and, asked to, skips them with
// a note in the listing; a follower that retention outran stops with an
// error.
TEST_F(UntrustedRecordTest, SegmentsRetentionRemovedAreKnownFromTheRecord) {
  const Names names = N();
  const Bytes data = RecordFour(names);
  rec::Error error;
  ASSERT_EQ(rec::RetireSegment(names, 0, &error), Result::kOk) << error.message;
  ASSERT_EQ(rec::RetireSegment(names, 1, &error), Result::kOk) << error.message;
  EXPECT_EQ(FileLength(rec::SegmentPath(names, 0)), -1);
  // One past the last is not the recording's.
  EXPECT_EQ(rec::RetireSegment(names, 7, &error), Result::kInvalidArgument);

  Reader strict;
  EXPECT_EQ(strict.Open(names), Result::kMissingSegment);
  EXPECT_NE(strict.LastError().message.find("removed by retention"), std::string::npos)
      << strict.LastError().message;
  EXPECT_NE(strict.LastError().message.find("bytes 0 to " + std::to_string(kG / 2)),
            std::string::npos)
      << strict.LastError().message;

  Reader skipping;
  rec::OpenOptions skip;
  skip.skipRemoved = true;
  ASSERT_EQ(skipping.Open(names, skip), Result::kOk) << skipping.LastError().message;
  ASSERT_EQ(skipping.Segments().size(), 4u);
  EXPECT_TRUE(skipping.Segments()[0].removed);
  EXPECT_TRUE(skipping.Segments()[1].removed);
  EXPECT_FALSE(skipping.Segments()[2].removed);
  EXPECT_EQ(skipping.TotalBytes(), 2 * kG);
  EXPECT_EQ(skipping.RemovedBytes(), kG);
  Bytes got(static_cast<std::size_t>(2 * kG));
  std::int64_t at = 0;
  for (std::int64_t n; (n = skipping.Read(got.data() + at, 2 * kG - at)) > 0;) at += n;
  EXPECT_EQ(Bytes(got.begin(), got.begin() + at), Bytes(data.begin() + kG, data.end()));

  Reader follower;
  ASSERT_EQ(follower.Follow(names), Result::kOk) << follower.LastError().message;
  EXPECT_EQ(follower.Read(got.data(), kG), -1);
  EXPECT_NE(follower.LastError().message.find("retention"), std::string::npos)
      << follower.LastError().message;

  // The mark keeps the record readable as before for what is still there.
  rec::RecordInfo info;
  ASSERT_EQ(rec::ReadRecord(names, &info), Result::kOk);
  ASSERT_EQ(info.segmentLengths.size(), 3u);
  EXPECT_EQ(info.segmentLengths[2], kG / 2);
}

// Another process cuts the live segment: Close must not grow it back with
// zeros that a reader would serve; it reports the cut, and the reader
// refuses the short segment.
TEST_F(UntrustedRecordTest, ASegmentCutByAnotherProcessIsReportedNeverZeroFilled) {
  const Names names = N();
  const Bytes data = Pattern(5000, 41);
  Recorder r;
  ASSERT_EQ(r.Open(names, Options(kG, kG)), Result::kOk);
  ASSERT_EQ(r.Append(data.data(), 5000), 0);
  ASSERT_EQ(::truncate(rec::SegmentPath(names, 0).c_str(), 1000), 0);
  EXPECT_EQ(r.Close(), Result::kMissingSegment);
  EXPECT_NE(r.LastError().message.find("cut"), std::string::npos) << r.LastError().message;
  EXPECT_EQ(FileLength(rec::SegmentPath(names, 0)), 1000);
  Reader reader;
  EXPECT_EQ(reader.Open(names), Result::kMissingSegment);
  EXPECT_NE(reader.LastError().message.find("shorter"), std::string::npos)
      << reader.LastError().message;
}

// ---- recovery on a record that does not fit the files ----------------------

// A live record that claims less than the files hold: segments past the one
// after its last, or a cut larger than the writer's growth allows, make
// recovery refuse and touch nothing.
TEST_F(UntrustedRecordTest, RecoveryRefusesARecordThatDoesNotFitTheFiles) {
  struct Row {
    const char* name;
    std::int64_t counter, committed, total;
    const char* why;
  };
  const Row rows[] = {
      {"LaterSegments", 0, 0, 0, "LaterSegments2.dat"},
      {"CutPastAGrowthStep", 2, 0, kG, "growth"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Names names = N(row.name);
    const Bytes data = RecordFour(names, false);
    Bytes record = Record(names);
    PutCommit(&record, row.counter, row.committed, row.total, kLive);
    SetRecord(names, record);
    // Segment 2 grown back to a step and beyond, as no writer leaves it.
    if (std::string(row.name) == "CutPastAGrowthStep") {
      ASSERT_EQ(::truncate(rec::SegmentPath(names, 3).c_str(), 0), 0);
      fs::remove(rec::SegmentPath(names, 3));
      ASSERT_EQ(::truncate(rec::SegmentPath(names, 2).c_str(), 5 * kG), 0);
    }
    std::vector<std::int64_t> before;
    for (std::int32_t c = 0; c < 4; ++c) before.push_back(FileLength(rec::SegmentPath(names, c)));
    rec::RecoveryReport report;
    rec::Error error;
    EXPECT_EQ(rec::Recover(names, &report, &error), Result::kBadRecord) << report.summary;
    EXPECT_NE(report.summary.find(row.why), std::string::npos) << report.summary;
    EXPECT_NE(report.summary.find("nothing trimmed"), std::string::npos) << report.summary;
    for (std::int32_t c = 0; c < 4; ++c) {
      EXPECT_EQ(FileLength(rec::SegmentPath(names, c)), before[static_cast<std::size_t>(c)]) << c;
    }
  }
}

// ---- the C interface's reader ----------------------------------------------

TEST_F(UntrustedRecordTest, CReaderAfterAFailedFollowReportsInsteadOfCrashing) {
  const std::string stem = Path("none");
  const mmf_test::ChildResult child = mmf_test::RunInChild([&] {
    mmf_reader* reader = mmf_reader_create();
    if (mmf_reader_follow(reader, stem.c_str(), "dat", 0, 1, 0) != MMF_NO_RECORD) return 2;
    char buffer[16];
    if (mmf_reader_read(reader, buffer, sizeof buffer) != MMF_NOT_OPEN) return 3;
    if (mmf_reader_last_error(reader) != MMF_NOT_OPEN) return 4;
    // A failed open leaves nothing to read either.
    if (mmf_reader_open(reader, stem.c_str(), "dat", 0) != MMF_NOT_FOUND) return 5;
    if (mmf_reader_read(reader, buffer, sizeof buffer) != MMF_NOT_OPEN) return 6;
    mmf_reader_destroy(reader);
    return 0;
  });
  EXPECT_TRUE(child.exited) << "killed by signal " << child.signal;
  EXPECT_EQ(child.exitCode, 0);
}

// The largest waits do not overflow (the sanitizer build checks the
// arithmetic), and the largest start wait waits: a follower that finds a
// record not yet readable keeps looking until the recording is there.
TEST_F(UntrustedRecordTest, CReaderWaitsForeverWhenAskedTo) {
  const Names names = N();
  // A record still being written: too short to read yet.
  SetRecord(names, Bytes(100, 0));
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, rec::RecordPath(names).c_str(), IN_OPEN), 0);
  std::int64_t got = -2;
  int followed = 1;
  std::thread follower([&] {
    mmf_reader* reader = mmf_reader_create();
    followed = mmf_reader_follow(reader, names.stem.c_str(), "dat", 0, INT64_MAX, MMF_WAIT_FOREVER);
    if (followed == MMF_REC_OK) {
      std::vector<char> buffer(100);
      got = 0;
      for (std::int64_t n; (n = mmf_reader_read(reader, buffer.data(), 100)) > 0;) got += n;
    }
    mmf_reader_destroy(reader);
  });
  // Once the follower has looked at the short record, the recording starts.
  alignas(inotify_event) char event[4096];
  ASSERT_GT(::read(watch, event, sizeof event), 0);
  ::close(watch);
  {
    fs::remove(rec::RecordPath(names));
    Recorder r;
    ASSERT_EQ(r.Open(names, Options(kG, kG)), Result::kOk);
    ASSERT_EQ(r.Append("0123456789", 10), 0);
    ASSERT_EQ(r.Close(), Result::kOk);
  }
  follower.join();
  EXPECT_EQ(followed, MMF_REC_OK);
  EXPECT_EQ(got, 10);
}

}  // namespace
