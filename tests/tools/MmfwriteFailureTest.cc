// mmfwrite as a user runs it: failures while recording, each saying why.
#include <memory>

#include "MemMappedFileIO/MemMapFileIO.h"
#include "MmfwriteTestSupport.h"

namespace mmf_test {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// --- Failures while recording ---------------------------------------------

TEST_F(MmfwriteTest, MissingDirectoryFailsAtOnce) {
  const std::string stem = (dir() / "missing" / "run").string();
  for (const bool generated : {true, false}) {
    ToolLaunch launch = Launch({"--max-size", "1M", stem, "dat"});
    if (generated) {
      launch.args.insert(launch.args.begin(), {"--generate", "1M"});
    } else {
      // A producer that has not written anything yet: the failure must not
      // wait for its first bytes.
      launch.stdinPipe = true;
    }
    ToolProcess tool(launch);
    const ToolResult r = tool.Wait(/*closeStdin=*/false);
    ExpectExit(r, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr("cannot start the recording: " + stem + ".dat"));
    EXPECT_THAT(r.err, HasSubstr("No such file or directory"));
    // No summary of a recording that never started.
    EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
    EXPECT_FALSE(fs::exists(dir() / "missing"));
  }
}

TEST_F(MmfwriteTest, WriteFailureNamesSegmentAndSafeBytes) {
  // The file size limit stops growth at 1 MiB into the second segment: the
  // writer cannot map past the end it was refused, and the append fails.
  ToolLaunch launch =
      Launch({"--generate", "8M", "--max-size", "2M", "--step", "64K", Stem(), "dat"});
  launch.fileSizeLimit = 1 << 20;
  const ToolResult r = RunTool(launch);
  ExpectExit(r, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("write failed: "));
  EXPECT_THAT(r.err, HasSubstr("(segment '" + Stem() + ".dat', "));
  // "N bytes safely written": exactly the bytes in the segment, in order,
  // those of the failed append that landed included.
  const std::string marker = " bytes safely written";
  const std::size_t end = r.err.find(marker);
  ASSERT_NE(end, std::string::npos) << r.err;
  const std::size_t begin = r.err.rfind(' ', end - 1) + 1;
  const std::int64_t safe = std::stoll(r.err.substr(begin, end - begin));
  EXPECT_GT(safe, 0);
  const auto all = Reassemble();
  EXPECT_EQ(static_cast<std::int64_t>(all.size()), safe);
  EXPECT_LE(all.size(), std::size_t{1} << 20);
  EXPECT_EQ(FirstWrongWord(all), -1) << "segment content is not a prefix of the stream";
  // The summary still lists what is on disk.
  EXPECT_EQ(SummarySegments(r.err), Segments());
}

// --- Failures that say why --------------------------------------------------

// What stands in the way of the second segment, put there while the tool
// is recording the first.
enum class Obstacle { kDirectory, kReadOnlyFile, kOtherWriter };

struct ObstacleCase {
  const char* what;
  Obstacle obstacle;
  const char* cause;  // what the message must say
};

void PrintTo(const ObstacleCase& c, std::ostream* os) { *os << c.what; }

class MmfwriteObstacleTest : public MmfwriteTest,
                             public ::testing::WithParamInterface<ObstacleCase> {};

// The rollover to run1.dat fails (with less than a granule left, the next
// block starts it): the message names the real cause and the segment, the
// count is exactly what run.dat holds, and the summary lists only the
// segment this run wrote, not the obstacle.
TEST_P(MmfwriteObstacleTest, NamesTheCauseAndListsOnlyItsOwnSegments) {
  const ObstacleCase& c = GetParam();
  ToolLaunch launch = Launch({"--max-size", "128K", Stem(), "dat"});
  launch.stdinPipe = true;
  if (c.obstacle == Obstacle::kReadOnlyFile) {
    // As root every file is writable: the tool runs as nobody then, from a
    // copy in a directory nobody may enter, on directories it may use.
    launch.unprivileged = true;
    fs::permissions(dir(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(rec_, fs::perms::all);
    const std::string unreachable = PrepareForNobody(&launch, dir() / "bin", {rec_});
    if (!unreachable.empty()) GTEST_SKIP() << unreachable;
  }
  ToolProcess tool(launch);
  const auto input = Pattern(200000, 6);
  if (!tool.Feed(input.data(), 100000) || !WaitUntilRecorded(100000)) {
    const ToolResult early = tool.Wait();
    if (launch.unprivileged && early.end.exited && early.end.exitCode == kToolCannotStart) {
      GTEST_SKIP() << "nobody cannot run " << launch.program << " (a noexec mount?)";
    }
    FAIL() << "the tool did not record the first 100000 bytes: " << early.err;
  }
  const std::string second = (rec_ / "run1.dat").string();
  std::unique_ptr<MemMappedFileIO::MemMapFileIO> other;
  switch (c.obstacle) {
    case Obstacle::kDirectory:
      fs::create_directory(second);
      break;
    case Obstacle::kReadOnlyFile:
      WriteFile("rec/run1.dat", {'o', 'l', 'd'});
      fs::permissions(second,
                      fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
      break;
    case Obstacle::kOtherWriter:
      other = std::make_unique<MemMappedFileIO::MemMapFileIO>(1 << 20, 1 << 16);
      other->OpenWriterW(ToU16((rec_ / "run1").string()).c_str(), u"dat", false);
      break;
  }
  (void)tool.Feed(input.data() + 100000, 100000);
  const ToolResult r = tool.Wait();
  ExpectExit(r, 1);
  EXPECT_THAT(r.err, HasSubstr(c.cause));
  EXPECT_THAT(r.err, HasSubstr("(segment '" + second + "', 100000 bytes safely written)"));
  EXPECT_THAT(SummarySegments(r.err), ElementsAreArray(std::vector<Segment>{{"run.dat", 100000}}));
  const auto first = ReadFile((rec_ / "run.dat").string());
  EXPECT_TRUE(std::equal(first.begin(), first.end(), input.begin()));
  EXPECT_EQ(first.size(), 100000u);
  if (c.obstacle == Obstacle::kReadOnlyFile) {
    EXPECT_EQ(ReadFile(second), (std::vector<unsigned char>{'o', 'l', 'd'}));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MmfwriteObstacleTest,
    ::testing::Values(ObstacleCase{"DirectoryInPlaceOfASegment", Obstacle::kDirectory,
                                   "Is a directory"},
                      ObstacleCase{"ReadOnlyFile", Obstacle::kReadOnlyFile, "Permission denied"},
                      ObstacleCase{"SegmentHeldByAnotherWriter", Obstacle::kOtherWriter,
                                   "held by another writer"}),
    [](const auto& p) { return std::string(p.param.what); });

// A full disk: a 1 MiB tmpfs of the tool's own. Its files go with the
// tool's mount namespace, so the message and the summary are what is left
// to check.
TEST_F(MmfwriteTest, FullDiskSaysNoSpace) {
  ToolLaunch launch =
      Launch({"--generate", "8M", "--max-size", "4M", "--step", "256K", Stem(), "dat"});
  launch.tmpfsDir = rec_.string();
  launch.tmpfsSize = "1M";
  const ToolResult r = RunTool(launch);
  if (r.end.exited && r.end.exitCode == kToolCannotMount) {
    GTEST_SKIP() << "this machine does not permit a private tmpfs";
  }
  ExpectExit(r, 1);
  EXPECT_THAT(r.err, HasSubstr("No space left on device"));
  const auto listed = SummarySegments(r.err);
  ASSERT_EQ(listed.size(), 1u) << r.err;
  EXPECT_EQ(listed[0].name, "run.dat");
  EXPECT_THAT(r.err, HasSubstr("(segment '" + Stem() + ".dat', " + std::to_string(listed[0].size) +
                               " bytes safely written)"));
  EXPECT_GT(listed[0].size, 0);
}

// A growth step the file size limit refuses.
TEST_F(MmfwriteTest, HugeStepSaysFileTooLarge) {
  ToolLaunch launch =
      Launch({"--generate", "1M", "--max-size", "8T", "--step", "8T", Stem(), "dat"});
  launch.fileSizeLimit = std::int64_t{1} << 30;
  const ToolResult r = RunTool(launch);
  ExpectExit(r, 1);
  EXPECT_THAT(r.err,
              HasSubstr("cannot grow the first segment: " + Stem() + ".dat: File too large"));
}

}  // namespace
}  // namespace mmf_test
