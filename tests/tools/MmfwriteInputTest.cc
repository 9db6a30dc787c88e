// mmfwrite as a user runs it: real data in through a pipe or a file, generated input, an input that
// cannot be opened, standard input closed.
#include <fstream>

#include "MmfwriteTestSupport.h"

namespace mmf_test {
namespace {

using ::testing::HasSubstr;

// --- Real data in, the same bytes out -------------------------------------

TEST_F(MmfwriteTest, PipedFileReassemblesByteForByte) {
  // Odd total, many segments, a growth step below the limit.
  const auto input = Pattern((5 << 20) + 12345, 7);
  ToolLaunch launch = Launch({"--max-size", "1M", "--step", "128K", Stem(), "dat"});
  launch.stdinPipe = true;
  ToolProcess tool(launch);
  // Uneven writes, as a producer makes them.
  std::size_t at = 0;
  for (std::size_t chunk = 1000; at < input.size(); chunk = chunk * 7 % 300001 + 1) {
    const std::size_t n = std::min(chunk, input.size() - at);
    ASSERT_TRUE(tool.Feed(input.data() + at, n));
    at += n;
  }
  const ToolResult r = tool.Wait();
  ExpectExit(r, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(Reassemble() == input) << "segments differ from the input";
  const auto segments = Segments();
  ASSERT_GE(segments.size(), 6u);
  for (const Segment& s : segments) EXPECT_LE(s.size, 1 << 20) << s.name;
  EXPECT_EQ(SummarySegments(r.err), segments);
  EXPECT_THAT(r.err, HasSubstr(std::to_string(input.size()) + " bytes"));
}

TEST_F(MmfwriteTest, InputFileReassemblesByteForByte) {
  const auto input = Pattern((3 << 20) + 1, 8);
  const std::string in = Path("input.raw");
  {
    std::ofstream f(in, std::ios::binary);
    f.write(reinterpret_cast<const char*>(input.data()),
            static_cast<std::streamsize>(input.size()));
  }
  const ToolResult r = RunTool(Launch({"--input", in, "--max-size", "1M", Stem(), "dat"}));
  ExpectExit(r, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(Reassemble() == input) << "segments differ from the input";
  EXPECT_EQ(Segments().size(), 4u);
}

// An --input file that the first segment's --on-close command cuts while
// mmfwrite reads it (from a mapping): an error that says so, never SIGBUS,
// and the segments hold the bytes reported, as they were in the input. When
// the command comes too late to cut anything, all the input is there.
TEST_F(MmfwriteTest, InputFileCutWhileReadIsAnError) {
  const auto input = Pattern(std::size_t{160} << 20, 11);
  const std::string in = Path("input.raw");
  {
    std::ofstream f(in, std::ios::binary);
    f.write(reinterpret_cast<const char*>(input.data()),
            static_cast<std::streamsize>(input.size()));
  }
  const ToolResult r = RunTool(Launch({"--input", in, "--max-size", "1M", "--on-close",
                                       "truncate -s 4096 '" + in + "'", Stem(), "dat"}));
  ASSERT_TRUE(r.end.exited) << "died by signal " << r.end.signal << "\n" << r.err;
  const auto out = Reassemble();
  ASSERT_LE(out.size(), input.size());
  EXPECT_TRUE(std::equal(out.begin(), out.end(), input.begin()));
  if (r.end.exitCode == 0) {
    EXPECT_EQ(out.size(), input.size()) << r.err;
  } else {
    EXPECT_EQ(r.end.exitCode, 1) << r.err;
    EXPECT_THAT(r.err, HasSubstr("the file was cut while it was read"));
    EXPECT_THAT(r.err, HasSubstr("(" + std::to_string(out.size()) + " bytes safely written)"));
  }
}

TEST_F(MmfwriteTest, GeneratedWordsHoldTheirOffsets) {
  const ToolResult r =
      RunTool(Launch({"--generate", "1000001", "--max-size", "256K", Stem(), "bin"}));
  ExpectExit(r, 0);
  const auto all = Reassemble();
  ASSERT_EQ(all.size(), 1000001u);
  EXPECT_EQ(FirstWrongWord(all), -1) << "segment content is not a prefix of the stream";
}

// An input that cannot be opened is no argument error: one line, exit 1,
// nothing made.
TEST_F(MmfwriteTest, InputThatCannotBeOpenedExits1InOneLine) {
  for (const std::string& input : {std::string("/nonexistent/in.raw"), dir().string()}) {
    const ToolResult r = RunTool(Launch({"--input", input, Stem(), "dat"}));
    ExpectExit(r, 1);
    ASSERT_EQ(Lines(r.err).size(), 1u) << r.err;
    EXPECT_THAT(r.err, HasSubstr("--input: "));
    EXPECT_THAT(r.err, HasSubstr(input));
    EXPECT_TRUE(ListDir(rec_).empty());
  }
}

// --input - is standard input.
TEST_F(MmfwriteTest, InputDashIsStandardInput) {
  const auto input = Pattern(300000, 8);
  WriteFile("in.raw", input);
  ToolLaunch launch = Launch({"--input", "-", "--max-size", "128K", Stem(), "dat"});
  launch.stdinFile = Path("in.raw");
  ExpectExit(RunTool(launch), 0);
  EXPECT_TRUE(Reassemble() == input);
  EXPECT_FALSE(fs::exists(dir() / "-"));
}

// --- Standard input closed -------------------------------------------------

TEST_F(MmfwriteTest, ClosedStandardInputFailsClearly) {
  ToolLaunch launch = Launch({Stem(), "dat"});
  launch.stdinClosed = true;
  const ToolResult r = RunTool(launch);
  ExpectExit(r, 1);
  EXPECT_THAT(r.err, HasSubstr("standard input is closed"));
  EXPECT_TRUE(ListDir(rec_).empty()) << "a segment was made from a closed input";
}

// With another input, a closed descriptor 0 is no trap either: the segment
// holds the generated stream and nothing else.
TEST_F(MmfwriteTest, ClosedStandardInputWithGeneratedInput) {
  ToolLaunch launch = Launch({"--generate", "300000", Stem(), "dat"});
  launch.stdinClosed = true;
  const ToolResult r = RunTool(launch);
  ExpectExit(r, 0);
  const auto all = Reassemble();
  ASSERT_EQ(all.size(), 300000u);
  EXPECT_EQ(FirstWrongWord(all), -1);
}

}  // namespace
}  // namespace mmf_test
