// Recovery writes the CRC-32C of each finished segment whose entry lacks
// one, over the segment's bytes as it finds them, so that a recording
// recovered after kill -9 verifies in full; what it must not do: replace a
// CRC the record holds (a damaged segment stays reported), or make one up
// for a segment missing, of another length, or not the recording's own.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>

#include "MemMappedFileIO/RecordingReader.h"
#include "MemMappedFileIO/common/Crc32c.h"
#include "RecorderTestPeer.h"
#include "RecordingTestSupport.h"

namespace {

using namespace recording_test;

// Five segments of half a granule each (appends of that size, one a
// segment), the last one live with 10 bytes.
constexpr std::size_t kPiece = kG / 2;
constexpr std::size_t kData = 4 * kPiece + 10;
constexpr std::int32_t kSegments = 5;

class RecoverChecksumTest : public RecordingTest {
 public:
  // A recorder killed with SIGKILL while open, once it appended `data`
  // and, with checksums on, once the checksum thread wrote the CRCs of
  // every finished segment. Without checksums every entry lacks its CRC,
  // as when the thread had reached none of them.
  static void RecordAndKill(const Names& names, const Bytes& data, bool checksums) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      Recorder r;
      rec::RecorderOptions options = Options(kG, kG);
      options.checksums = checksums;
      if (r.Open(names, options) != Result::kOk) ::_exit(2);
      for (std::size_t at = 0; at < data.size(); at += kPiece) {
        if (r.Append(data.data() + at, std::min(kPiece, data.size() - at)) != 0) ::_exit(3);
      }
      if (checksums && (!rec::RecorderTestPeer::WaitForChecksum(r, kSegments - 2) ||
                        Unchecked(names) != std::vector<std::int32_t>{kSegments - 1})) {
        ::_exit(5);
      }
      const char mark = 1;
      if (::write(ready[1], &mark, 1) != 1) ::_exit(4);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char mark = 0;
    const bool wasReady = ::read(ready[0], &mark, 1) == 1;
    ::close(ready[0]);
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(wasReady) << "the recorder ended early (status " << status << ")";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  }

  // The counters whose entry holds no CRC, as the record says.
  static std::vector<std::int32_t> Unchecked(const Names& names) {
    rec::RecordInfo info;
    std::vector<std::int32_t> out;
    if (rec::ReadRecord(names, &info) != Result::kOk) return {-1};
    for (std::size_t c = 0; c < info.segmentChecksums.size(); ++c) {
      if (info.segmentChecksums[c] == rec::kNoChecksum) out.push_back(static_cast<std::int32_t>(c));
    }
    return out;
  }

  static std::vector<std::int64_t> Checksums(const Names& names) {
    rec::RecordInfo info;
    EXPECT_EQ(rec::ReadRecord(names, &info), Result::kOk);
    return info.segmentChecksums;
  }

  static Result Verify(const Names& names, rec::VerifyReport* report, std::string* message) {
    rec::Reader reader;
    if (Result r = reader.Open(names); r != Result::kOk) {
      *message = reader.LastError().message;
      return r;
    }
    const Result r = reader.Verify(report);
    *message = reader.LastError().message;
    return r;
  }

  // The record's table entry of `counter` (version 2: 16 bytes at 4096 + 16 N).
  // Where the table entry of `counter` starts in the record's bytes: 16-byte
  // entries in version 2, the header's entry size from version 3 on.
  static std::size_t EntryAt(const Bytes& record, std::int32_t counter) {
    std::uint32_t version = 0;
    std::uint32_t size = 16;
    std::memcpy(&version, record.data() + 8, sizeof version);
    if (version >= 3) std::memcpy(&size, record.data() + 96, sizeof size);
    return 4096 + std::size_t{size} * std::size_t(counter);
  }

  void PatchRecord(const Names& names, const std::function<void(Bytes*)>& patch) const {
    Bytes record = mmf_test::ReadFile(rec::RecordPath(names));
    patch(&record);
    fs::remove(rec::RecordPath(names));
    WriteFile(fs::path(rec::RecordPath(names)).filename().string(), record);
  }

  // Segment 2's entry loses its CRC, as when the checksum thread had not
  // reached it.
  void DropSecondCrc(const Names& names) const {
    PatchRecord(names, [](Bytes* b) { std::memset(b->data() + EntryAt(*b, 2) + 8, 0, 8); });
  }

  static void FlipByte(const std::string& path, std::size_t at) {
    Rewrite(path, [at](Bytes* b) { (*b)[at] ^= 0x40; });
  }

  static void Rewrite(const std::string& path, const std::function<void(Bytes*)>& change) {
    Bytes bytes = mmf_test::ReadFile(path);
    change(&bytes);
    fs::remove(path);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
  }
};

// Killed once the checksum thread wrote every finished segment's CRC, or
// before it wrote any (the CRCs taken out of the record): after recovery
// every segment is checked, the ones recovery summed too, and the stream
// reads back as recorded. A recorder told not to sum left its segments
// unchecked on purpose: recovery does not read them all to sum them.
TEST_F(RecoverChecksumTest, AKilledRecordingVerifiesInFullOnceRecovered) {
  enum class Killed { kThreadWroteAll, kThreadWroteNone, kChecksumsOff };
  for (const Killed killed :
       {Killed::kThreadWroteAll, Killed::kThreadWroteNone, Killed::kChecksumsOff}) {
    SCOPED_TRACE(static_cast<int>(killed));
    const Names names = N();
    const Bytes data = Pattern(kData, 21);
    RecordAndKill(names, data, killed != Killed::kChecksumsOff);
    if (killed == Killed::kThreadWroteNone) {
      PatchRecord(names, [](Bytes* b) {
        for (std::int32_t c = 0; c < kSegments; ++c) {
          std::memset(b->data() + EntryAt(*b, c) + 8, 0, 8);
        }
      });
    }
    const std::vector<std::int64_t> before = Checksums(names);
    rec::RecoveryReport recovered;
    rec::Error error;
    ASSERT_EQ(rec::Recover(names, &recovered, &error), Result::kOk) << error.message;
    const std::int32_t summed = killed == Killed::kThreadWroteAll    ? 1
                                : killed == Killed::kThreadWroteNone ? kSegments
                                                                     : 0;
    EXPECT_EQ(recovered.checksummed, summed) << recovered.summary;
    EXPECT_EQ(recovered.leftUnchecked, 0) << recovered.summary;
    EXPECT_EQ(recovered.summary.find("CRC-32C of") != std::string::npos, summed > 0)
        << recovered.summary;
    // The CRCs the recorder wrote stay as they were.
    const std::vector<std::int64_t> after = Checksums(names);
    for (std::size_t c = 0; c < before.size(); ++c) {
      if (before[c] != rec::kNoChecksum) {
        EXPECT_EQ(after[c], before[c]) << c;
      }
    }
    rec::VerifyReport report;
    std::string message;
    ASSERT_EQ(Verify(names, &report, &message), Result::kOk) << message;
    EXPECT_EQ(report.checked, killed == Killed::kChecksumsOff ? 0 : kSegments);
    EXPECT_EQ(report.unchecked.size(),
              std::size_t{killed == Killed::kChecksumsOff ? std::size_t(kSegments) : 0});
    EXPECT_EQ(Concatenate(names, kSegments - 1), data);
    // Running it again finds the record closed and changes nothing.
    rec::RecoveryReport again;
    ASSERT_EQ(rec::Recover(names, &again), Result::kOk);
    EXPECT_TRUE(again.wasClosed);
    EXPECT_EQ(Checksums(names), after);
    fs::remove_all(dir());
    fs::create_directories(dir());
  }
}

// What recovery finds before it sums: each case changes the killed
// recording (its record or a segment's file), then recovery runs; the
// record's CRCs after it and what Verify says follow.
struct Found {
  const char* name;
  std::function<void(RecoverChecksumTest*, const Names&)> change;
  // Segment 2, when the change took its CRC away: after recovery the CRC
  // of its bytes as found (summed), or none (left). Every segment keeps
  // the CRC it had.
  bool secondSummed;
  bool secondLeft;          // counted as left unchecked by recovery
  Result verify;            // what Verify says after recovery
  std::int32_t badCounter;  // -1 when none is bad
};

void PrintTo(const Found& c, std::ostream* os) { *os << c.name; }

class RecoverFindsTest : public RecoverChecksumTest, public ::testing::WithParamInterface<Found> {};

TEST_P(RecoverFindsTest, SumsOnlyTheRecordingsOwnBytesAndKeepsEveryCrcItHolds) {
  const Found& c = GetParam();
  const Names names = N();
  const Bytes data = Pattern(kData, 22);
  RecordAndKill(names, data, true);
  c.change(this, names);
  const std::vector<std::int64_t> before = Checksums(names);
  // Recovered in a child: what it counted comes back as the exit code.
  const mmf_test::ChildResult child = mmf_test::RunInChild([&] {
    rec::RecoveryReport r;
    if (rec::Recover(names, &r) != Result::kOk) return 100;
    return r.checksummed * 10 + r.leftUnchecked;
  });
  ASSERT_TRUE(child.exited) << "killed by signal " << child.signal;
  EXPECT_EQ(child.exitCode, (c.secondSummed ? 20 : 10) + (c.secondLeft ? 1 : 0));
  rec::RecoveryReport again;
  ASSERT_EQ(rec::Recover(names, &again), Result::kOk);
  ASSERT_TRUE(again.wasClosed);

  const std::vector<std::int64_t> after = Checksums(names);
  ASSERT_EQ(after.size(), std::size_t{kSegments});
  // Every CRC the record held stays as it was.
  for (std::size_t s = 0; s < before.size(); ++s) {
    if (before[s] != rec::kNoChecksum) {
      EXPECT_EQ(after[s], before[s]) << "segment " << s;
    }
  }
  const std::string second = rec::SegmentPath(names, 2);
  if (before[2] != rec::kNoChecksum) {
    EXPECT_FALSE(c.secondSummed || c.secondLeft);
  } else if (c.secondSummed) {
    const Bytes bytes = mmf_test::ReadFile(second);
    EXPECT_EQ(after[2], MemMappedFileIO::common::Crc32c(0, bytes.data(), bytes.size()));
  } else {
    EXPECT_EQ(after[2], rec::kNoChecksum);
  }
  EXPECT_NE(after[4], rec::kNoChecksum);  // the last one, finished by recovery

  rec::VerifyReport report;
  std::string message;
  EXPECT_EQ(Verify(names, &report, &message), c.verify) << message;
  EXPECT_EQ(report.badCounter, c.badCounter) << message;
}

INSTANTIATE_TEST_SUITE_P(Found, RecoverFindsTest,
                         ::testing::Values(
                             // A checked segment damaged before recovery keeps its CRC: Verify
                             // names it.
                             Found{"ADamagedCheckedSegment",
                                   [](RecoverChecksumTest*, const Names& n) {
                                     RecoverChecksumTest::FlipByte(rec::SegmentPath(n, 1), 100);
                                   },
                                   false, false, Result::kBadChecksum, 1},
                             // A CRC in the record that matches nothing stays too.
                             Found{"AForgedCrc",
                                   [](RecoverChecksumTest* f, const Names& n) {
                                     f->PatchRecord(n, [](Bytes* b) {
                                       (*b)[RecoverChecksumTest::EntryAt(*b, 0) + 8] ^= 1;
                                     });
                                   },
                                   false, false, Result::kBadChecksum, 0},
                             // An unchecked segment is summed as found: a byte damaged before
                             // recovery is not told from the recorded one (the CRC vouches for
                             // the bytes from recovery on).
                             Found{"ADamagedUncheckedSegment",
                                   [](RecoverChecksumTest* f, const Names& n) {
                                     f->DropSecondCrc(n);
                                     RecoverChecksumTest::FlipByte(rec::SegmentPath(n, 2), 100);
                                   },
                                   true, false, Result::kOk, -1},
                             Found{"AnUncheckedSegment",
                                   [](RecoverChecksumTest* f, const Names& n) {
                                     f->DropSecondCrc(n);
                                   },
                                   true, false, Result::kOk, -1},
                             // Longer than its length: the file is not the bytes the record
                             // names; no CRC is made up.
                             Found{"LongerThanItsLength",
                                   [](RecoverChecksumTest* f, const Names& n) {
                                     f->DropSecondCrc(n);
                                     RecoverChecksumTest::Rewrite(
                                         rec::SegmentPath(n, 2), [](Bytes* b) { b->push_back(7); });
                                   },
                                   false, true, Result::kOk, -1},
                             Found{"Shorter",
                                   [](RecoverChecksumTest* f, const Names& n) {
                                     f->DropSecondCrc(n);
                                     RecoverChecksumTest::Rewrite(rec::SegmentPath(n, 2),
                                                                  [](Bytes* b) { b->pop_back(); });
                                   },
                                   false, true, Result::kMissingSegment, -1},
                             Found{"Missing",
                                   [](RecoverChecksumTest* f, const Names& n) {
                                     f->DropSecondCrc(n);
                                     fs::remove(rec::SegmentPath(n, 2));
                                   },
                                   false, true, Result::kMissingSegment, -1},
                             // A link to a copy of its bytes, and a file with a second name, are
                             // not the recording's own; Verify reads no segment through a link.
                             Found{"ASymbolicLink",
                                   [](RecoverChecksumTest* f, const Names& n) {
                                     f->DropSecondCrc(n);
                                     const std::string path = rec::SegmentPath(n, 2);
                                     fs::rename(path, path + ".elsewhere");
                                     fs::create_symlink(path + ".elsewhere", path);
                                   },
                                   false, true, Result::kMissingSegment, -1},
                             // run2.dat is also segment 0 of the recording "run2" when a record
                             // of that name claims it.
                             Found{"ClaimedByAnotherRecording",
                                   [](RecoverChecksumTest* f, const Names& n) {
                                     f->DropSecondCrc(n);
                                     fs::copy_file(rec::RecordPath(n), n.stem + "2.dat.mmfrec");
                                   },
                                   false, true, Result::kOk, -1},
                             Found{"AHardLink",
                                   [](RecoverChecksumTest* f, const Names& n) {
                                     f->DropSecondCrc(n);
                                     const std::string path = rec::SegmentPath(n, 2);
                                     fs::create_hard_link(path, path + ".other");
                                   },
                                   false, true, Result::kOk, -1}),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
