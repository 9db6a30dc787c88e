// mmfwrite as a user runs it: what happens to closed segments: --on-close, --compress, their
// outputs read back and verified.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>

#include "Codec.h"
#include "MmfwriteTestSupport.h"

namespace mmf_test {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Writes `bytes` as a gzip file (zlib).
void WriteGzip(const std::string& path, const std::vector<unsigned char>& bytes) {
  gzFile out = gzopen(path.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(gzwrite(out, bytes.data(), static_cast<unsigned>(bytes.size())),
            static_cast<int>(bytes.size()));
  ASSERT_EQ(gzclose(out), Z_OK);
}

// Writes `bytes` as a zstd file, through mmfwrite's own compression.
void WriteZstd(const fs::path& dir, const std::string& path,
               const std::vector<unsigned char>& bytes) {
  const std::string plain = (dir / "plain").string();
  {
    std::ofstream out(plain, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  fs::remove(path);
  ASSERT_EQ(mmftools::CompressZstd(plain, static_cast<std::int64_t>(bytes.size()), path, false),
            "");
  fs::remove(plain);
}

// --- What happens to closed segments ---------------------------------------

TEST_F(MmfwriteTest, OnCloseRunsOnEachSegmentInOrderAndIsWaitedFor) {
  const std::string log = Path("log");
  // Commands that read their standard input, the first of which ends only
  // once the recording is closed (it follows it with mmfcat): the recording
  // must not wait for them, nor lose its own input to them, and the tool
  // waits for them before it ends.
  const auto input = Pattern((5 << 20) + 17, 3);
  ToolLaunch launch = Launch({"--max-size", "1M", "--on-close",
                              "case \"$1\" in */run.dat) '" MMFCAT_PATH "' --follow '" + Stem() +
                                  "' dat >/dev/null;; esac; cat >/dev/null; "
                                  "echo \"$1 $(stat -c %s \"$1\")\" >> '" +
                                  log + "'",
                              Stem(), "dat"});
  launch.stdinPipe = true;
  ToolProcess tool(launch);
  ASSERT_TRUE(tool.Feed(input.data(), input.size()));
  const ToolResult r = tool.Wait();
  ExpectExit(r, 0);
  EXPECT_TRUE(Reassemble() == input);
  // Every segment once, in order, trimmed before its command ran.
  std::vector<std::string> expected;
  for (const Segment& seg : Segments()) {
    expected.push_back((rec_ / seg.name).string() + " " + std::to_string(seg.size));
  }
  EXPECT_EQ(expected.size(), 6u);
  EXPECT_THAT(LogLines(log), ElementsAreArray(expected));
}

// Commands slower than the recording: once 64 segments wait, the recording
// waits for them (and says so) instead of piling up more; none is lost and
// the order holds. The first command holds the queue, reading a FIFO, until
// the test has seen the tool say that it waits.
TEST_F(MmfwriteTest, OnCloseQueueIsBounded) {
  const std::string log = Path("log");
  const std::string gate = Path("gate");
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  ToolProcess tool(Launch({"--generate", "9M", "--max-size", "128K", "--on-close",
                           "case \"$1\" in */run.dat) cat '" + gate +
                               "' >/dev/null;; esac; echo \"$1\" >> '" + log + "'",
                           Stem(), "dat"}));
  EXPECT_TRUE(tool.WaitForErr("64 closed segments are waiting for their command"));
  // Opening the FIFO meets the first command's open; closing it ends its
  // read.
  const int release = ::open(gate.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(release, 0) << std::strerror(errno);
  ::close(release);
  const ToolResult r = tool.Wait();
  ExpectExit(r, 0);
  EXPECT_THAT(r.err, HasSubstr("64 closed segments are waiting for their command"));
  std::vector<std::string> expected;
  for (const Segment& seg : Segments()) expected.push_back((rec_ / seg.name).string());
  ASSERT_EQ(expected.size(), 72u);
  EXPECT_THAT(LogLines(log), ElementsAreArray(expected));
}

TEST_F(MmfwriteTest, FailingOnCloseIsReportedAndTheRecordingGoesOn) {
  const std::string log = Path("log");
  const ToolResult r = RunTool(Launch({"--generate", "3M", "--max-size", "1M", "--on-close",
                                       "echo \"$1\" >> '" + log +
                                           "'; case \"$1\" in *run1.dat) "
                                           "exit 7;; esac",
                                       "--keep", "0", Stem(), "dat"}));
  ExpectExit(r, 1);
  EXPECT_THAT(r.err, HasSubstr("--on-close failed for '" + Stem() + "1.dat': exit status 7"));
  EXPECT_EQ(LogLines(log).size(), 3u);
  // --keep 0 removed what was shipped, and kept what was not.
  EXPECT_THAT(Segments(), ElementsAreArray(std::vector<Segment>{{"run1.dat", kMiB}}));
}

TEST_F(MmfwriteTest, KeepRemovesTheOldestAfterTheirCommand) {
  const std::string log = Path("log");
  const std::string json = Path("summary.json");
  const ToolResult r = RunTool(Launch(
      {"--generate", "5M", "--max-size", "1M", "--keep", "2", "--on-close",
       "test -f \"$1\" && echo \"$1\" >> '" + log + "'", "--summary-json", json, Stem(), "dat"}));
  ExpectExit(r, 0);
  EXPECT_THAT(Segments(),
              ElementsAreArray(std::vector<Segment>{{"run3.dat", kMiB}, {"run4.dat", kMiB}}));
  // Each command saw its segment before --keep removed it.
  EXPECT_EQ(LogLines(log).size(), 5u);
  // The summary lists all five, the removed ones marked.
  EXPECT_EQ(SummarySegments(r.err).size(), 5u);
  const std::vector<std::string> lines = Lines(r.err);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find("(removed by --keep)") != std::string::npos;
                          }),
            3);
  // The record knows what --keep removed: marked, so that readers tell it
  // from a gap.
  namespace rec = MemMappedFileIO::recording;
  rec::RecordInfo info;
  ASSERT_EQ(rec::ReadRecord({Stem(), "dat", false}, &info), rec::Result::kOk);
  EXPECT_EQ(info.segmentRemoved, (std::vector<bool>{true, true, true, false, false}));
}

// --keep 0 is for a hook that takes each segment away: what it moved is
// all there, and nothing stays behind but the record.
TEST_F(MmfwriteTest, KeepZeroWithAHookThatMovesTheSegments) {
  fs::create_directory(dir() / "archive");
  const ToolResult r =
      RunTool(Launch({"--generate", "300000", "--max-size", "128K", "--keep", "0", "--on-close",
                      "mv \"$1\" '" + Path("archive") + "/'", Stem(), "dat"}));
  ExpectExit(r, 0);
  EXPECT_EQ(ListDir(rec_), std::vector<std::string>{"run.dat.mmfrec"});
  EXPECT_EQ(ListDir(dir() / "archive").size(), 3u);
}

// --- Hooks that the record knows ---------------------------------------------

struct OutputCase {
  const char* what;
  std::vector<std::string> hooks;  // "@ARCHIVE" stands for a directory beside the recording
  const char* suffix;              // of the outputs in the recording's directory
};

void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.what; }

class MmfwriteOutputTest : public MmfwriteTest, public ::testing::WithParamInterface<OutputCase> {};

// Each closed segment ends up at its output, the segment itself gone; the
// record says where, so that mmfcat reads the recording back byte for byte
// and --verify checks the CRC over the decoded bytes.
TEST_P(MmfwriteOutputTest, SegmentsAtTheirOutputsReadBackAndVerify) {
  const OutputCase& c = GetParam();
  fs::create_directory(dir() / "archive");
  std::vector<std::string> args = {"--generate", "300000", "--max-size", "128K"};
  for (std::string a : c.hooks) {
    if (const std::size_t at = a.find("@ARCHIVE"); at != std::string::npos) {
      a.replace(at, 8, Path("archive"));
    }
    args.push_back(a);
  }
  args.push_back(Stem());
  args.push_back("dat");
  ExpectExit(RunTool(Launch(args)), 0);
  const std::string suffix = c.suffix;
  std::vector<std::string> files = {"run.dat" + suffix, "run.dat.mmfrec", "run1.dat" + suffix,
                                    "run2.dat" + suffix};
  std::sort(files.begin(), files.end());
  EXPECT_EQ(ListDir(rec_), files);
  const ToolResult cat = Mmfcat({Stem(), "dat"});
  ExpectExit(cat, 0);
  const std::vector<unsigned char> all(cat.out.begin(), cat.out.end());
  EXPECT_EQ(all.size(), 300000u);
  EXPECT_EQ(FirstWrongWord(all), -1);
  // A follower finds them at their outputs too.
  const ToolResult followed = Mmfcat({"--follow", "--wait-ms", "0", Stem(), "dat"});
  ExpectExit(followed, 0);
  EXPECT_TRUE(followed.out == cat.out);
  const ToolResult verify = Mmfcat({"--verify", Stem(), "dat"});
  ExpectExit(verify, 0);
  EXPECT_THAT(verify.out, HasSubstr("3 segments checked, 0 bad, 0 unchecked"));
  // The hook states: done, the bytes moved to the output.
  EXPECT_EQ(RecordOf(Stem()).segmentHookStates,
            std::vector<std::uint32_t>(3, rec::kHookDone | rec::kHookOutputMoved));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MmfwriteOutputTest,
    ::testing::Values(
        // The user guide's gzip example.
        OutputCase{"Gzip", {"--on-close", "gzip \"$1\"", "--on-close-output", "{}.gz"}, ".gz"},
        // Read as it is.
        OutputCase{"Renamed",
                   {"--on-close", "mv \"$1\" \"$1.old\"", "--on-close-output", "{}.old"},
                   ".old"},
        OutputCase{"Zstd", {"--compress", "zstd"}, ".zst"},
        // The command gets the compressed file.
        OutputCase{"ZstdThenCopied",
                   {"--compress", "zstd", "--sync", "segment", "--on-close",
                    "case \"$1\" in *.zst) cp \"$1\" @ARCHIVE/;; *) exit 9;; esac"},
                   ".zst"}));

struct DamageCase {
  const char* what;
  // Replaces the copy of run1.dat.zst (131072 bytes of the recording) in
  // the directory `copies`, given the segment's bytes.
  std::function<void(const fs::path& copies, const std::vector<unsigned char>& bytes)> damage;
  const char* said;  // in mmfcat --verify's error, after the file's name
  bool readFails;    // mmfcat (without --verify) fails too
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.what; }

class MmfcatCopiesTest : public MmfwriteTest, public ::testing::WithParamInterface<DamageCase> {};

// The outputs copied elsewhere with the record beside them are a recording
// of their own: --verify checks them there, and a damaged copy is named.
TEST_P(MmfcatCopiesTest, VerifyNamesTheDamagedCopy) {
  const DamageCase& c = GetParam();
  ExpectExit(RunTool(Launch({"--generate", "300000", "--max-size", "128K", "--compress", "zstd",
                             Stem(), "dat"})),
             0);
  const fs::path copies = dir() / "copies";
  fs::create_directory(copies);
  for (const std::string& name : ListDir(rec_)) fs::copy_file(rec_ / name, copies / name);
  const std::string stem = (copies / "run").string();
  ExpectExit(Mmfcat({"--verify", stem, "dat"}), 0);

  const ToolResult cat = Mmfcat({stem, "dat"});
  ASSERT_EQ(cat.out.size(), 300000u) << cat.err;
  const std::vector<unsigned char> segment1(cat.out.begin() + 131072, cat.out.begin() + 262144);
  c.damage(copies, segment1);
  const ToolResult verify = Mmfcat({"--verify", stem, "dat"});
  ExpectExit(verify, 1);
  EXPECT_THAT(verify.err, HasSubstr((copies / "run1.dat.zst").string() + ": " + c.said));
  ExpectExit(Mmfcat({stem, "dat"}), c.readFails ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MmfcatCopiesTest,
    ::testing::Values(
        DamageCase{"CutShort",
                   [](const fs::path& copies, const std::vector<unsigned char>&) {
                     fs::resize_file(copies / "run1.dat.zst",
                                     fs::file_size(copies / "run1.dat.zst") / 2);
                   },
                   "the zstd stream is cut short", true},
        DamageCase{"FewerBytes",
                   [](const fs::path& copies, const std::vector<unsigned char>& bytes) {
                     WriteZstd(copies, (copies / "run1.dat.zst").string(),
                               std::vector<unsigned char>(bytes.begin(), bytes.end() - 1));
                   },
                   "holds only 131071 of the 131072 bytes", true},
        DamageCase{"MoreBytesInGzip",
                   [](const fs::path& copies, const std::vector<unsigned char>& bytes) {
                     auto more = bytes;
                     more.push_back(0);
                     WriteGzip((copies / "run1.dat.zst").string(), more);
                   },
                   "holds more bytes than the 131072", true},
        DamageCase{"OtherBytes",
                   [](const fs::path& copies, const std::vector<unsigned char>& bytes) {
                     auto other = bytes;
                     other[1000] ^= 1;
                     WriteZstd(copies, (copies / "run1.dat.zst").string(), other);
                   },
                   "damaged: its bytes do not match", false}));

}  // namespace
}  // namespace mmf_test
