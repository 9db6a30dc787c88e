// A recording that checks itself: the CRC-32C of each finished segment in
// the record, Reader::Verify and the C interface's mmf_reader_verify over
// it, what is unchecked (the live segment, a record of
// version 1) never taken as good, and recordings made by the recorders of
// versions 1 and 2 (kept under data/) read, listed, followed, verified,
// recovered and retired as before.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>

#include "MemMappedFileIO/RecordingReader.h"
#include "MemMappedFileIO/common/Crc32c.h"
#include "MemMappedFileIO/mmf_recording.h"
#include "RecorderTestPeer.h"
#include "RecordingTestSupport.h"

namespace {

using namespace recording_test;
using MemMappedFileIO::common::Crc32c;
using MemMappedFileIO::common::Crc32cOwn;
using MemMappedFileIO::common::Crc32cPortable;

constexpr std::size_t kTableAt = 4096;
// A table entry of format version 3 with one time point (segments of one
// growth step).
constexpr std::size_t kEntry = 64;

// Each way the library can sum: through ISA-L where the build has it, its
// own code (the instruction where the processor has it), and the
// table-driven fallback.
struct Summer {
  const char* name;
  std::uint32_t (*sum)(std::uint32_t, const void*, std::size_t);
};
constexpr Summer kSummers[] = {
    {"Crc32c", Crc32c}, {"Crc32cOwn", Crc32cOwn}, {"Crc32cPortable", Crc32cPortable}};

// Known values (RFC 3720's test vectors and the usual check string), and
// every way of summing against the fallback across lengths and alignments
// that cross the three-stream rounds and ISA-L's folding blocks.
TEST(Crc32cTest, MatchesKnownValuesAndTheFallback) {
  const char* check = "123456789";
  const Bytes zeros(32, 0);
  const Bytes ones(32, 0xff);
  const Bytes data = Pattern(5 * 12288 + 100, 7);
  for (const Summer& s : kSummers) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(s.sum(0, check, 9), 0xe3069283u);
    EXPECT_EQ(s.sum(0, zeros.data(), zeros.size()), 0x8a9136aau);
    EXPECT_EQ(s.sum(0, ones.data(), ones.size()), 0x62a8ab43u);
    EXPECT_EQ(s.sum(0, nullptr, 0), 0u);
    for (const std::size_t offset : {0, 1, 3, 7}) {
      for (const std::size_t n :
           {0, 1, 7, 8, 9, 63, 64, 65, 255, 256, 257, 4095, 12287, 12288, 12289, 3 * 12288 + 13}) {
        EXPECT_EQ(s.sum(0, data.data() + offset, n), Crc32cPortable(0, data.data() + offset, n))
            << offset << " " << n;
      }
    }
    // In pieces, as one, from a running sum.
    const std::uint32_t whole = s.sum(0, data.data(), data.size());
    EXPECT_EQ(s.sum(s.sum(0, data.data(), 12345), data.data() + 12345, data.size() - 12345), whole);
    EXPECT_EQ(s.sum(Crc32cPortable(0, data.data(), 7), data.data() + 7, data.size() - 7), whole);
  }
}

// A build that found ISA-L sums through it (the record's sums are the same,
// above); one built without it uses its own code.
TEST(Crc32cTest, SumsThroughIsaLWhereTheBuildHasIt) {
#if defined(MMF_TEST_HAVE_ISAL)
  EXPECT_TRUE(MemMappedFileIO::common::Crc32cUsesIsal());
#else
  EXPECT_FALSE(MemMappedFileIO::common::Crc32cUsesIsal());
#endif
}

class ChecksumTest : public RecordingTest {
 protected:
  static void Append(Recorder* r, const Bytes& data) {
    for (std::size_t at = 0; at < data.size(); at += kG / 2) {
      ASSERT_EQ(r->Append(data.data() + at, std::min<std::size_t>(kG / 2, data.size() - at)), 0);
    }
  }

  // Records `data` in appends of half a granule (a segment each) and closes.
  void RecordAll(const Names& names, const Bytes& data, bool checksums = true) {
    Recorder r;
    rec::RecorderOptions options = Options(kG, kG);
    options.checksums = checksums;
    ASSERT_EQ(r.Open(names, options), Result::kOk) << r.LastError().message;
    Append(&r, data);
    ASSERT_EQ(r.Close(), Result::kOk) << r.LastError().message;
  }

  // The finished segments' CRCs come from the recorder's checksum thread:
  // waits for its sum of the last finished segment of `r`, then tells
  // whether the record has the CRC of every finished segment and none for
  // the live one.
  static bool AllButTheLastChecksummed(const Recorder& r, const Names& names) {
    if (!rec::RecorderTestPeer::WaitForChecksum(r, r.CurrentSegmentCounter() - 1)) return false;
    rec::RecordInfo info;
    if (rec::ReadRecord(names, &info) != Result::kOk || info.segmentChecksums.empty() ||
        info.segmentChecksums.back() != rec::kNoChecksum) {
      return false;
    }
    return std::count(info.segmentChecksums.begin(), info.segmentChecksums.end(),
                      rec::kNoChecksum) == 1;
  }

  static Result Verify(const Names& names, rec::VerifyReport* report, std::string* message) {
    Reader reader;
    rec::OpenOptions options;
    options.skipRemoved = true;
    if (Result r = reader.Open(names, options); r != Result::kOk) {
      *message = reader.LastError().message;
      return r;
    }
    const Result r = reader.Verify(report);
    *message = reader.LastError().message;
    return r;
  }

  static void Flip(const std::string& path, std::int64_t at) {
    Bytes bytes = mmf_test::ReadFile(path);
    bytes[static_cast<std::size_t>(at)] ^= 0x40;
    std::error_code ec;
    fs::remove(path, ec);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
  }
};

// Every finished segment of a closed recording is checked; one flipped bit
// names that segment and where its bytes start in the stream, and the
// segments after it are still checked. The stream itself still reads.
TEST_F(ChecksumTest, AClosedRecordingChecksEverySegmentAndNamesTheFirstBadOne) {
  const Names names = N();
  const Bytes data = Pattern(static_cast<std::size_t>(2 * kG + 1234), 3);
  RecordAll(names, data);
  rec::VerifyReport report;
  std::string message;
  ASSERT_EQ(Verify(names, &report, &message), Result::kOk) << message;
  EXPECT_EQ(report.checked, 5);
  EXPECT_TRUE(report.unchecked.empty());
  EXPECT_EQ(report.badCounter, -1);

  Flip(rec::SegmentPath(names, 4), 1000);  // the last, closed segment
  Flip(rec::SegmentPath(names, 1), 5);
  ASSERT_EQ(Verify(names, &report, &message), Result::kBadChecksum);
  EXPECT_EQ(report.checked, 5);
  EXPECT_EQ(report.bad, 2);
  EXPECT_EQ(report.badCounter, 1);
  EXPECT_EQ(report.badPath, rec::SegmentPath(names, 1));
  EXPECT_EQ(report.badStart, kG / 2);
  EXPECT_EQ(report.badLength, kG / 2);
  EXPECT_NE(message.find("run1.dat"), std::string::npos) << message;
  EXPECT_NE(message.find("bytes 32768 to 65536"), std::string::npos) << message;
  Reader reader;
  ASSERT_EQ(reader.Open(names), Result::kOk) << reader.LastError().message;

  // Copies of the segments with the record beside them check the same.
  fs::create_directory(dir() / "copy");
  for (const auto& e : fs::directory_iterator(dir())) {
    if (e.is_regular_file()) fs::copy_file(e.path(), dir() / "copy" / e.path().filename());
  }
  const Names copy{Path("copy/run"), "dat", false};
  ASSERT_EQ(Verify(copy, &report, &message), Result::kBadChecksum);
  EXPECT_EQ(report.badPath, rec::SegmentPath(copy, 1));
}

// What has no checksum is reported as unchecked, never as good: the live
// segment of a recording being written and every segment of a recorder
// told to keep none.
TEST_F(ChecksumTest, WhatHasNoChecksumIsUnchecked) {
  const Names names = N();
  const Bytes data = Pattern(static_cast<std::size_t>(2 * kG + 10), 5);
  {
    Recorder r;
    ASSERT_EQ(r.Open(names, Options(kG, kG)), Result::kOk);
    Append(&r, data);
    ASSERT_TRUE(AllButTheLastChecksummed(r, names));
    rec::VerifyReport report;
    std::string message;
    ASSERT_EQ(Verify(names, &report, &message), Result::kOk) << message;
    EXPECT_EQ(report.checked, 4);
    EXPECT_EQ(report.unchecked, std::vector<std::int32_t>{4});
    // Once finished, it is checked.
    ASSERT_EQ(r.Rotate(), Result::kOk);
    ASSERT_EQ(r.Close(), Result::kOk);
    rec::VerifyReport after;
    ASSERT_EQ(Verify(names, &after, &message), Result::kOk) << message;
    EXPECT_EQ(after.checked, 6);  // and the empty last one
  }
  const Names plain = N("plain");
  RecordAll(plain, data, false);
  rec::VerifyReport report;
  std::string message;
  ASSERT_EQ(Verify(plain, &report, &message), Result::kOk) << message;
  EXPECT_EQ(report.checked, 0);
  EXPECT_EQ(report.unchecked, (std::vector<std::int32_t>{0, 1, 2, 3, 4}));

  // A recorder killed with bytes in its last segment (once the CRCs of the
  // finished ones were in): recovery trims it and writes its CRC; the
  // finished ones keep theirs (RecoverChecksumTest has the cases).
  const Names killed = N("killed");
  const mmf_test::ChildResult child = mmf_test::RunInChild([&] {
    Recorder r;
    if (r.Open(killed, Options(kG, kG)) != Result::kOk) return 2;
    for (std::size_t at = 0; at < data.size(); at += kG / 2) {
      if (r.Append(data.data() + at, std::min<std::size_t>(kG / 2, data.size() - at)) != 0) {
        return 3;
      }
    }
    if (!AllButTheLastChecksummed(r, killed)) return 4;
    ::_exit(0);
  });
  ASSERT_TRUE(child.exited && child.exitCode == 0) << child.exitCode;
  rec::RecoveryReport recovered;
  ASSERT_EQ(rec::Recover(killed, &recovered), Result::kOk) << recovered.summary;
  ASSERT_EQ(Verify(killed, &report, &message), Result::kOk) << message;
  EXPECT_EQ(report.checked, 5);
  EXPECT_TRUE(report.unchecked.empty());
}

// The record's new field is untrusted as the rest: a CRC beside a removed
// or unknown length, flags beyond the one bit, a forged CRC; each gives a
// clear result and Open goes on as before.
struct FieldCase {
  const char* name;
  std::function<void(Bytes*)> craft;
  Result verify;
  std::int32_t checked;
};

void PrintTo(const FieldCase& c, std::ostream* os) { *os << c.name; }

class ChecksumFieldTest : public ChecksumTest, public ::testing::WithParamInterface<FieldCase> {};

template <typename T>
void Put(Bytes* b, std::size_t at, T value) {
  std::memcpy(b->data() + at, &value, sizeof value);
}

TEST_P(ChecksumFieldTest, EndsInAClearResult) {
  const FieldCase& c = GetParam();
  const Names names = N();
  RecordAll(names, Pattern(static_cast<std::size_t>(3 * kG), 9));
  Bytes record = mmf_test::ReadFile(rec::RecordPath(names));
  ASSERT_EQ(record.size(), kTableAt + 6 * kEntry);
  c.craft(&record);
  fs::remove(rec::RecordPath(names));
  WriteFile("run.dat.mmfrec", record);
  const mmf_test::ChildResult child = mmf_test::RunInChild([&] {
    rec::VerifyReport report;
    std::string message;
    const Result r = Verify(names, &report, &message);
    return r == c.verify && report.checked == c.checked ? 0 : 10 + static_cast<int>(r);
  });
  ASSERT_TRUE(child.exited) << "killed by signal " << child.signal;
  EXPECT_EQ(child.exitCode, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Field, ChecksumFieldTest,
    ::testing::Values(
        FieldCase{"AsWritten", [](Bytes*) {}, Result::kOk, 6},
        FieldCase{"CrcForged", [](Bytes* b) { Put<std::uint32_t>(b, kTableAt + kEntry + 8, 1); },
                  Result::kBadChecksum, 6},
        FieldCase{"FlagCleared", [](Bytes* b) { Put<std::uint32_t>(b, kTableAt + kEntry + 12, 0); },
                  Result::kOk, 5},
        FieldCase{"FlagsAllSet",
                  [](Bytes* b) { Put<std::uint32_t>(b, kTableAt + 12, 0xffffffffu); }, Result::kOk,
                  6},
        FieldCase{"OnAnUnknownLength",
                  [](Bytes* b) { Put<std::int64_t>(b, kTableAt + kEntry, -1); }, Result::kOk, 5},
        FieldCase{"OnARemovedSegment",
                  [](Bytes* b) { Put<std::int64_t>(b, kTableAt + kEntry, -2 - kG / 2); },
                  Result::kOk, 5},
        // The table cut inside the last entry: its length is there, its
        // CRC is not; that entry is not whole, so it counts as not written.
        FieldCase{"EntryCutAfterTheLength", [](Bytes* b) { b->resize(kTableAt + 5 * kEntry + 8); },
                  Result::kOk, 5}),
    [](const auto& param) { return std::string(param.param.name); });

// The C interface's verify: the same answers, with their codes.
TEST_F(ChecksumTest, TheCInterfaceVerifies) {
  const Names names = N();
  RecordAll(names, Pattern(static_cast<std::size_t>(2 * kG + 7), 11));
  mmf_reader* reader = mmf_reader_create();
  ASSERT_NE(reader, nullptr);
  std::int32_t checked = -1, unchecked = -1, bad = 0;
  std::int64_t start = -1;
  EXPECT_EQ(mmf_reader_verify(reader, &checked, &unchecked, &bad, &start), MMF_NOT_OPEN);
  ASSERT_EQ(mmf_reader_open(reader, names.stem.c_str(), "dat", 0), MMF_OK);
  EXPECT_EQ(mmf_reader_verify(reader, &checked, &unchecked, &bad, &start), MMF_OK);
  EXPECT_EQ(checked, 5);
  EXPECT_EQ(unchecked, 0);
  EXPECT_EQ(bad, -1);
  Flip(rec::SegmentPath(names, 2), 3);
  EXPECT_EQ(mmf_reader_verify(reader, &checked, nullptr, &bad, &start), MMF_BAD_CHECKSUM);
  EXPECT_EQ(bad, 2);
  EXPECT_EQ(start, kG);
  EXPECT_EQ(mmf_reader_last_error(reader), MMF_BAD_CHECKSUM);
  EXPECT_EQ(mmf_reader_verify(nullptr, nullptr, nullptr, nullptr, nullptr), MMF_NULL_ARGUMENT);
  mmf_reader_destroy(reader);
}

// ---- recordings of earlier format versions ---------------------------------

// What the recorders of versions 1 and 2 wrote (kept under data/version1
// and data/version2): 300000 bytes, byte i being (131 i) mod 251, in
// segments of 131072, 131072 and 37856 bytes, closed; the version-2 one
// with the CRC of each segment.
Bytes FixtureData() {
  Bytes data(300000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 131 % 251);
  return data;
}

struct Fixture {
  const char* name;
  const char* dir;
  std::uint32_t version;
  std::int64_t entrySize;  // bytes of one table entry
  std::int32_t checked;    // segments Verify checks
};

void PrintTo(const Fixture& f, std::ostream* os) { *os << f.name; }

class StoredRecordingTest : public ChecksumTest, public ::testing::WithParamInterface<Fixture> {
 protected:
  void SetUp() override {
    ChecksumTest::SetUp();
    for (const char* name : {"run.dat", "run1.dat", "run2.dat", "run.dat.mmfrec"}) {
      fs::copy_file(fs::path(GetParam().dir) / name, dir() / name);
    }
  }
  static std::int64_t Drain(Reader* reader, Bytes* out) {
    Bytes buffer(1 << 16);
    for (;;) {
      const std::int64_t n = reader->Read(buffer.data(), static_cast<std::int64_t>(buffer.size()));
      if (n <= 0) return n;
      out->insert(out->end(), buffer.begin(), buffer.begin() + n);
    }
  }
};

TEST_P(StoredRecordingTest, ReadsListsFollowsAndVerifies) {
  const Fixture& f = GetParam();
  const Names names = N();
  rec::RecordInfo info;
  ASSERT_EQ(rec::ReadRecord(names, &info), Result::kOk);
  EXPECT_EQ(info.version, f.version);
  EXPECT_EQ(info.state, rec::RecordState::kClosed);
  EXPECT_EQ(info.counter, 2);
  EXPECT_EQ(info.total, 300000);
  EXPECT_EQ(info.segmentLengths, (std::vector<std::int64_t>{131072, 131072}));
  Reader reader;
  ASSERT_EQ(reader.Open(names), Result::kOk) << reader.LastError().message;
  ASSERT_EQ(reader.Segments().size(), 3u);
  EXPECT_EQ(reader.Segments()[2].length, 37856);
  Bytes read;
  ASSERT_EQ(Drain(&reader, &read), 0) << reader.LastError().message;
  EXPECT_EQ(read, FixtureData());
  rec::VerifyReport report;
  ASSERT_EQ(reader.Verify(&report), Result::kOk) << reader.LastError().message;
  EXPECT_EQ(report.checked, f.checked);
  EXPECT_EQ(report.unchecked.size(), static_cast<std::size_t>(3 - f.checked));
  Reader follower;
  ASSERT_EQ(follower.Follow(names), Result::kOk) << follower.LastError().message;
  Bytes followed;
  ASSERT_EQ(Drain(&follower, &followed), 0) << follower.LastError().message;
  EXPECT_EQ(followed, FixtureData());
}

// A stored recording whose recorder died (its state set back to live, a
// zero tail past the commit, as a crash leaves it) is recovered, and
// retention can retire one of its segments: its entries are written where
// they are, in their own size.
TEST_P(StoredRecordingTest, RecoversAndRetires) {
  const Fixture& f = GetParam();
  const Names names = N();
  Bytes record = mmf_test::ReadFile(rec::RecordPath(names));
  for (const std::size_t slot : {128u, 192u}) Put<std::uint32_t>(&record, slot + 32, 1);
  fs::remove(rec::RecordPath(names));
  WriteFile("run.dat.mmfrec", record);
  fs::resize_file(rec::SegmentPath(names, 2), kG);
  rec::RecoveryReport recovered;
  rec::Error error;
  ASSERT_EQ(rec::Recover(names, &recovered, &error), Result::kOk) << error.message;
  EXPECT_EQ(recovered.bytesCut, kG - 37856) << recovered.summary;
  EXPECT_EQ(mmf_test::FileLength(rec::SegmentPath(names, 2)), 37856);
  ASSERT_EQ(rec::RetireSegment(names, 0, &error), Result::kOk) << error.message;
  Reader reader;
  rec::OpenOptions skip;
  skip.skipRemoved = true;
  ASSERT_EQ(reader.Open(names, skip), Result::kOk) << reader.LastError().message;
  ASSERT_TRUE(reader.Segments()[0].removed);
  Bytes read;
  ASSERT_EQ(Drain(&reader, &read), 0) << reader.LastError().message;
  const Bytes all = FixtureData();
  EXPECT_EQ(read, Bytes(all.begin() + 131072, all.end()));
  EXPECT_EQ(mmf_test::FileLength(rec::RecordPath(names)),
            static_cast<std::int64_t>(kTableAt) + 3 * f.entrySize);
  // What is left still checks against the CRCs the record holds.
  rec::VerifyReport report;
  ASSERT_EQ(reader.Verify(&report), Result::kOk) << reader.LastError().message;
  EXPECT_EQ(report.removed, 1);
  EXPECT_EQ(report.checked, f.checked == 0 ? 0 : f.checked - 1);
}

INSTANTIATE_TEST_SUITE_P(Fixture, StoredRecordingTest,
                         ::testing::Values(Fixture{"Version1", MMF_VERSION1_FIXTURE, 1, 8, 0},
                                           Fixture{"Version2", MMF_VERSION2_FIXTURE, 2, 16, 3}),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
