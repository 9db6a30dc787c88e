// mmfwrite as a user runs it: names and sizes, the segment sizes it plans and says, bad arguments,
// --quiet,
// --help and --version.
#include <map>

#include "MmfwriteTestSupport.h"

namespace mmf_test {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// --- Names and sizes ------------------------------------------------------

struct NamingCase {
  // Also the suffix of the test's name, through the lambda at the end of the suite, so it must be
  // unique within the suite and hold only letters, digits and underscores.
  const char* what;
  // Options only: the test puts the stem and the extension after them.
  std::vector<std::string> options;
  // In the order the segments are made, each with its exact size in bytes. An empty list asks for
  // no segment at all.
  std::vector<Segment> expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// case type. Without it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const NamingCase& c, std::ostream* os) { *os << c.what; }

class MmfwriteNamingTest : public MmfwriteTest, public ::testing::WithParamInterface<NamingCase> {};

// Each case is checked twice against one list: the files in the recording directory, and the
// segments the tool's summary names on standard error. A tool that writes the right files but
// reports other sizes fails too.
TEST_P(MmfwriteNamingTest, SegmentNamesAndSizes) {
  const NamingCase& c = GetParam();
  std::vector<std::string> args = c.options;
  args.push_back(Stem());
  args.push_back("dat");
  const ToolResult r = RunTool(Launch(args));
  ExpectExit(r, 0);
  // The summary goes to standard error, so standard output stays empty even without --quiet.
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(Segments(), ElementsAreArray(c.expected));
  // Without --quiet the summary has to agree with the directory, also when there is nothing to
  // list: for zero generated bytes both lists are empty.
  EXPECT_THAT(SummarySegments(r.err), ElementsAreArray(c.expected));
  // Not a terminal: no progress line, no control characters.
  EXPECT_THAT(r.err, Not(HasSubstr("\r")));
  EXPECT_THAT(r.err, Not(HasSubstr("\x1b")));
}

// K, M and MiB count in powers of 1024, MB in powers of 1000. So 5MB is 5000000 bytes, and two
// full segments of 2097152 leave 805696 for the third. A granule is 65536 bytes: 1000K is 1024000
// bytes, which holds 15 whole granules, 983040 bytes, and of 2000K (2048000 bytes) two such
// segments leave 81920. The case of eleven segments gets its name from the counter's first
// two-digit value, 10.
INSTANTIATE_TEST_SUITE_P(
    Cases, MmfwriteNamingTest,
    ::testing::Values(
        NamingCase{"LimitAMultipleOfTheStep",
                   {"--max-size", "1M", "--step", "256K", "--generate", "3M"},
                   {{"run.dat", kMiB}, {"run1.dat", kMiB}, {"run2.dat", kMiB}}},
        NamingCase{"OneByteMoreOpensAnotherSegment",
                   {"--max-size", "1M", "--step", "256K", "--generate", "3145729"},
                   {{"run.dat", kMiB}, {"run1.dat", kMiB}, {"run2.dat", kMiB}, {"run3.dat", 1}}},
        // The step is cut down to 3 granules (196608 bytes); five steps fit
        // under the limit, a sixth would not.
        NamingCase{"LimitNotAMultipleOfTheStep",
                   {"--max-size", "1000000", "--step", "200000", "--generate", "2000000",
                    "--enumerate-extension"},
                   {{"run.dat0", 983040}, {"run.dat1", 983040}, {"run.dat2", 33920}}},
        // The writer makes the first segment at open; with nothing to put
        // in it, the tool removes it again.
        NamingCase{"EmptyInputMakesNoSegment", {"--generate", "0"}, {}},
        NamingCase{"DefaultsHoldASmallRecordingInOneSegment",
                   {"--generate", "5M"},
                   {{"run.dat", 5 * kMiB}}},
        // The default step divides the limit: segments of the size asked for.
        NamingCase{"HundredMiBLimitGivesHundredMiBSegments",
                   {"--max-size", "100M", "--generate", "101M"},
                   {{"run.dat", 100 * kMiB}, {"run1.dat", kMiB}}},
        NamingCase{"DecimalUnits",
                   {"--max-size", "2MiB", "--generate", "5MB"},
                   {{"run.dat", 2 * kMiB}, {"run1.dat", 2 * kMiB}, {"run2.dat", 805696}}},
        // Segments end at the last whole granule below the limit.
        NamingCase{"LimitNotWholeGranules",
                   {"--max-size", "1000K", "--generate", "2000K"},
                   {{"run.dat", 983040}, {"run1.dat", 983040}, {"run2.dat", 81920}}},
        NamingCase{"EleventhSegmentCarriesTen",
                   {"--max-size", "128k", "--generate", "1408k", "--enumerate-extension"},
                   {{"run.dat0", 131072},
                    {"run.dat1", 131072},
                    {"run.dat2", 131072},
                    {"run.dat3", 131072},
                    {"run.dat4", 131072},
                    {"run.dat5", 131072},
                    {"run.dat6", 131072},
                    {"run.dat7", 131072},
                    {"run.dat8", 131072},
                    {"run.dat9", 131072},
                    {"run.dat10", 131072}}}),
    [](const auto& p) { return std::string(p.param.what); });

// --- Segment sizes the user can rely on -----------------------------------

struct WarningCase {
  const char* what;
  std::vector<std::string> options;
  // Matched as a substring, so it can leave out the start of the line, but the sizes in it must be
  // spelled as the tool prints them, in bytes and, where given, with the rounded unit.
  const char* warning;  // a part of the warning line expected
};

void PrintTo(const WarningCase& c, std::ostream* os) { *os << c.what; }

class MmfwriteWarningTest : public MmfwriteTest,
                            public ::testing::WithParamInterface<WarningCase> {};

// A limit or step that gives segments of another size than the limit is
// announced (with the size that results) and recorded anyway; --quiet
// keeps the warning.
TEST_P(MmfwriteWarningTest, SaysWhatSegmentSizeResults) {
  const WarningCase& c = GetParam();
  // Both runs use the same stem, and no case passes --append or --overwrite, so the second run has
  // to be able to start on what the first one left.
  for (const bool quiet : {false, true}) {
    std::vector<std::string> args = c.options;
    if (quiet) args.push_back("--quiet");
    args.push_back(Stem());
    args.push_back("dat");
    const ToolResult r = RunTool(Launch(args));
    ExpectExit(r, 0);
    // The prefix is checked apart from the case's text, which therefore need not repeat it.
    EXPECT_THAT(r.err, HasSubstr("mmfwrite: warning: "));
    EXPECT_THAT(r.err, HasSubstr(c.warning));
  }
}

// How the sizes come about: one step of 64 MiB fits under 100 MiB and a second would make 128, so
// segments end at 67108864 bytes. 1000K holds 15 whole granules, 983040 bytes or 960 KiB. A step
// of 100000 bytes holds one whole granule and is cut to 65536.
INSTANTIATE_TEST_SUITE_P(
    Cases, MmfwriteWarningTest,
    ::testing::Values(
        WarningCase{"StepDoesNotDivideTheLimit",
                    {"--max-size", "100M", "--step", "64M"},
                    "--step 67108864 bytes (64.0 MiB) does not divide --max-size 104857600 bytes "
                    "(100.0 MiB): segments will be 67108864 bytes"},
        WarningCase{"LimitNotWholeGranules",
                    {"--max-size", "1000K"},
                    "segments will be 983040 bytes (960.0 KiB)"},
        WarningCase{"StepRounded", {"--max-size", "1M", "--step", "100000"}, "65536 bytes"}),
    [](const auto& p) { return std::string(p.param.what); });

// Line-by-line input under a small limit: every segment but the last
// holds more than one granule, however small the reads.
TEST_F(MmfwriteTest, SmallLimitNeverMakesASegmentPerRead) {
  // 128K is two granules, the smallest limit the tool accepts; the bad-argument cases below have
  // 100K refused. A segment that ended after its first granule would be easiest to provoke here.
  ToolLaunch launch = Launch({"--max-size", "128K", Stem(), "dat"});
  launch.stdinPipe = true;
  ToolProcess tool(launch);
  // Keeps all that was fed: its size tells how far the tool must have recorded at each wait, and
  // its bytes are compared with the segments at the end.
  std::vector<unsigned char> input;
  for (int i = 0; i < 400; ++i) {
    // A line is 907 to 909 bytes, depending on the digits of its number, and the 400 lines come to
    // 363490 bytes in all. The bounds on the segment count below rest on that total, so change
    // them together.
    const std::string line = "line " + std::to_string(i) + std::string(900, '.') + "\n";
    input.insert(input.end(), line.begin(), line.end());
    ASSERT_TRUE(tool.Feed(reinterpret_cast<const unsigned char*>(line.data()), line.size()));
    // Let the tool read every few lines on their own.
    if (i % 4 == 0) {
      // Holding back the next lines until these are recorded keeps them from piling up in the pipe
      // and being taken in one large read, which would hide a segment made per read.
      ASSERT_TRUE(WaitUntilRecorded(static_cast<std::int64_t>(input.size())));
    }
  }
  const ToolResult r = tool.Wait();
  ExpectExit(r, 0);
  EXPECT_TRUE(Reassemble() == input);
  const auto segments = Segments();
  // At most 131072 bytes fit in a segment, so 363490 bytes need at least three: two full ones hold
  // 262144.
  ASSERT_GE(segments.size(), 3u);
  // Follows from the size check below: six segments before the last, each over 65536 bytes, would
  // hold more than 393216, which is more than was fed. So there can be five of them and the last.
  EXPECT_LE(segments.size(), 6u);
  // Leaves out the last segment, which holds whatever remains and may be smaller than a granule.
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    // Strictly greater: a segment of exactly one granule already counts as ended too early.
    EXPECT_GT(segments[i].size, 65536) << segments[i].name;
    EXPECT_LE(segments[i].size, 131072) << segments[i].name;
  }
}

// --- Bad arguments ----------------------------------------------------------

struct BadArgumentCase {
  const char* what;
  // "@STEM" stands for the stem, "@DIR" for the test's directory, and
  // "@REC/x" for x in the recording directory.
  std::vector<std::string> args;
  // A substring looked for in the first line only. Operands go by the usage line's words, STEM and
  // EXT, not by the value given; for options that conflict it can hold more of the message, as in
  // "--append excludes --overwrite".
  const char* named;  // the argument the message names
};

void PrintTo(const BadArgumentCase& c, std::ostream* os) { *os << c.what; }

class MmfwriteBadArgumentTest : public MmfwriteTest,
                                public ::testing::WithParamInterface<BadArgumentCase> {};

// A command line that is refused ends with status 2, one message line and the two usage lines, and
// leaves the recording directory empty. The order matters: arguments have to be judged before the
// first segment or the record is made.
TEST_P(MmfwriteBadArgumentTest, OneLineNamingTheArgumentThenUsageExit2) {
  const BadArgumentCase& c = GetParam();
  std::vector<std::string> args;
  // The table of cases is built when the suite is registered, before a fixture and its directories
  // exist, so paths stand in it as placeholders and are filled in here.
  for (const std::string& a : c.args) {
    if (a == "@STEM") {
      args.push_back(Stem());
    } else if (a == "@DIR") {
      args.push_back(dir().string());
    } else if (a.rfind("@REC/", 0) == 0) {
      // The prefix has five characters, so "@REC/sub/" becomes "sub/" below the recording
      // directory. Joining keeps the trailing slash, which the case with a stem ending in a slash
      // depends on.
      args.push_back((rec_ / a.substr(5)).string());
    } else {
      args.push_back(a);
    }
  }
  const ToolResult r = RunTool(Launch(args));
  ExpectExit(r, 2);
  EXPECT_EQ(r.out, "");
  const auto lines = Lines(r.err);
  // Stops the test here on another count, because the three lines are indexed below.
  ASSERT_EQ(lines.size(), 3u) << r.err;
  EXPECT_THAT(lines[0], HasSubstr(c.named));
  // A search by rfind from position 0 can match only at the start, so this is a test for a prefix.
  EXPECT_EQ(lines[0].rfind("mmfwrite: ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("usage: mmfwrite ", 0), 0u) << lines[1];
  // Seven spaces, the width of "usage: ", so that the two forms stand under each other.
  EXPECT_EQ(lines[2].rfind("       mmfwrite --recover ", 0), 0u) << lines[2];
  // This holds also for the summary file that cannot be written: the tool has to find that out
  // before it creates anything of the recording.
  EXPECT_TRUE(ListDir(rec_).empty()) << "a bad command line created files";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MmfwriteBadArgumentTest,
    ::testing::Values(
        BadArgumentCase{"NoArguments", {}, "STEM"},
        BadArgumentCase{"NoExtension", {"@STEM"}, "EXT"},
        BadArgumentCase{"EmptyStem", {"", "dat"}, "STEM"},
        BadArgumentCase{"StemNotUtf8", {"@REC/bad\xC3\x28", "dat"}, "STEM"},
        BadArgumentCase{"ExtensionNotUtf8", {"@STEM", "\xED\xA0\x80"}, "EXT"},
        BadArgumentCase{"ExtraPositional", {"@STEM", "dat", "surplus"}, "surplus"},
        BadArgumentCase{"UnknownOption", {"--bogus", "@STEM", "dat"}, "--bogus"},
        BadArgumentCase{
            "MaxSizeUnknownSuffix", {"--max-size", "12Q", "@STEM", "dat"}, "--max-size"},
        BadArgumentCase{"MaxSizeNegative", {"--max-size=-5", "@STEM", "dat"}, "--max-size"},
        BadArgumentCase{"MaxSizeZero", {"--max-size", "0", "@STEM", "dat"}, "--max-size"},
        BadArgumentCase{"MaxSizeOverflows",
                        {"--max-size", "9223372036854775808", "@STEM", "dat"},
                        "--max-size"},
        BadArgumentCase{
            "MaxSizeSuffixOverflows", {"--max-size", "8388608T", "@STEM", "dat"}, "--max-size"},
        BadArgumentCase{
            "MaxSizeBelowOneGranule", {"--max-size", "1000", "@STEM", "dat"}, "--max-size"},
        BadArgumentCase{"MaxSizeBelowTheStep",
                        {"--max-size", "1M", "--step", "2M", "@STEM", "dat"},
                        "--max-size"},
        BadArgumentCase{"MaxSizeWithoutValue", {"@STEM", "dat", "--max-size"}, "--max-size"},
        BadArgumentCase{
            "MaxSizeBelowTwoGranules", {"--max-size", "100K", "@STEM", "dat"}, "--max-size"},
        BadArgumentCase{"StepFractionNotWholeBytes", {"--step", "1.3K", "@STEM", "dat"}, "--step"},
        BadArgumentCase{"StepZero", {"--step", "0", "@STEM", "dat"}, "--step"},
        BadArgumentCase{"StepWithoutValue", {"@STEM", "dat", "--step"}, "--step"},
        BadArgumentCase{"GenerateNotASize", {"--generate", "lots", "@STEM", "dat"}, "--generate"},
        BadArgumentCase{"GenerateAndInput",
                        {"--generate", "1M", "--input", "/dev/null", "@STEM", "dat"},
                        "--generate"},
        BadArgumentCase{"StemEndsInSlash", {"@REC/sub/", "dat"}, "STEM"},
        BadArgumentCase{"EmptyExtension", {"@STEM", ""}, "EXT"},
        BadArgumentCase{"QuietTakesNoValue", {"--quiet=maybe", "@STEM", "dat"}, "--quiet"},
        BadArgumentCase{"KeepNotANumber", {"--keep", "few", "@STEM", "dat"}, "--keep"},
        BadArgumentCase{"KeepNegative", {"--keep=-1", "@STEM", "dat"}, "--keep"},
        BadArgumentCase{"KeepWithUnit", {"--keep", "2K", "@STEM", "dat"}, "--keep"},
        BadArgumentCase{"KeepZeroWithoutOnClose", {"--keep", "0", "@STEM", "dat"}, "--keep 0"},
        // Compression, and a hook that leaves its output, keep the bytes
        // on disk: --keep 0 would remove each as it is made.
        BadArgumentCase{"KeepZeroWithCompress",
                        {"--keep", "0", "--compress", "zstd", "@STEM", "dat"},
                        "--keep 0"},
        BadArgumentCase{"KeepZeroWithAnOutput",
                        {"--keep", "0", "--on-close", "gzip \"$1\"", "--on-close-output", "{}.gz",
                         "@STEM", "dat"},
                        "--keep 0"},
        BadArgumentCase{"CompressUnknown", {"--compress", "lz4", "@STEM", "dat"}, "--compress"},
        BadArgumentCase{"OutputWithoutOnClose",
                        {"--on-close-output", "{}.gz", "@STEM", "dat"},
                        "--on-close-output"},
        BadArgumentCase{"OutputWithoutTheSegment",
                        {"--on-close", "true", "--on-close-output", "all.gz", "@STEM", "dat"},
                        "--on-close-output"},
        BadArgumentCase{"OutputIsTheSegment",
                        {"--on-close", "true", "--on-close-output", "{}", "@STEM", "dat"},
                        "--on-close-output"},
        BadArgumentCase{"OutputWithCompress",
                        {"--compress", "zstd", "--on-close", "true", "--on-close-output", "{}.gz",
                         "@STEM", "dat"},
                        "--on-close-output"},
        BadArgumentCase{"KeepSizeZero", {"--keep-size", "0", "@STEM", "dat"}, "--keep-size"},
        BadArgumentCase{"KeepAgeNotADuration", {"--keep-age", "old", "@STEM", "dat"}, "--keep-age"},
        BadArgumentCase{"RotateEveryNotADuration",
                        {"--rotate-every", "soon", "@STEM", "dat"},
                        "--rotate-every"},
        BadArgumentCase{
            "RotateEveryZero", {"--rotate-every", "0s", "@STEM", "dat"}, "--rotate-every"},
        BadArgumentCase{"RotateAlignWithoutPeriod",
                        {"--rotate-align", "@STEM", "dat"},
                        "--rotate-align: needs --rotate-every"},
        BadArgumentCase{"RotateAlignPartSeconds",
                        {"--rotate-every", "1500ms", "--rotate-align", "@STEM", "dat"},
                        "--rotate-every 1500ms: with --rotate-align"},
        BadArgumentCase{"RotateAlignLongerThanADay",
                        {"--rotate-every", "2d", "--rotate-align", "@STEM", "dat"},
                        "--rotate-every 2d: with --rotate-align"},
        BadArgumentCase{"AppendAndOverwrite",
                        {"--append", "--overwrite", "@STEM", "dat"},
                        "--append excludes --overwrite"},
        BadArgumentCase{
            "RecoverWithAppend", {"--recover", "--append", "@STEM", "dat"}, "--recover"},
        BadArgumentCase{"OnCloseEmpty", {"--on-close", "", "@STEM", "dat"}, "--on-close"},
        BadArgumentCase{"SyncUnknown", {"--sync", "always", "@STEM", "dat"}, "--sync"},
        BadArgumentCase{"SyncIntervalWithoutPeriodic",
                        {"--sync", "segment", "--sync-interval", "1s", "@STEM", "dat"},
                        "--sync-interval"},
        BadArgumentCase{
            "SyncBytesWithoutPeriodic", {"--sync-bytes", "1M", "@STEM", "dat"}, "--sync-bytes"},
        BadArgumentCase{"SyncIntervalNotADuration",
                        {"--sync", "periodic", "--sync-interval", "often", "@STEM", "dat"},
                        "--sync-interval"},
        BadArgumentCase{"SyncBytesZero",
                        {"--sync", "periodic", "--sync-bytes", "0", "@STEM", "dat"},
                        "--sync-bytes"},
        BadArgumentCase{
            "RecoverWithGenerate", {"--recover", "--generate", "1M", "@STEM", "dat"}, "--recover"},
        BadArgumentCase{
            "RecoverWithOverwrite", {"--recover", "--overwrite", "@STEM", "dat"}, "--recover"},
        BadArgumentCase{"SummaryJsonUnwritable",
                        {"--summary-json", "/nonexistent/summary.json", "@STEM", "dat"},
                        "--summary-json"}),
    [](const auto& p) { return std::string(p.param.what); });

// The segment is checked as well, so that silence cannot come from a run that did nothing. The
// options must be ones that raise no warning, since --quiet does not hold warnings back.
TEST_F(MmfwriteTest, QuietPrintsNothingOnSuccess) {
  const ToolResult r = RunTool(Launch({"--quiet", "--generate", "1M", Stem(), "dat"}));
  ExpectExit(r, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(Segments(), ElementsAreArray(std::vector<Segment>{{"run.dat", kMiB}}));
}

TEST_F(MmfwriteTest, HelpAndVersionGoToStandardOutput) {
  // Each flag stands alone, without STEM and EXT. A command line with no operands is otherwise
  // refused with status 2, so these flags have to be acted on before the operands are asked for.
  for (const char* flag : {"--help", "-h", "--version"}) {
    const ToolResult r = RunTool(Launch({flag}));
    ExpectExit(r, 0);
    EXPECT_EQ(r.err, "") << flag;
    EXPECT_THAT(r.out, HasSubstr("mmfwrite")) << flag;
  }
  EXPECT_THAT(RunTool(Launch({"--help"})).out, HasSubstr("--max-size"));
  EXPECT_THAT(RunTool(Launch({"--help"})).out, HasSubstr("--on-close"));
  EXPECT_TRUE(ListDir(rec_).empty());
}

// The usage line is the parser's own: its first form names every option
// --help lists, and its --recover form exactly those --recover takes (each
// tried with it, with a value of its kind and what it is nested in).
TEST_F(MmfwriteTest, UsageNamesWhatEachFormTakes) {
  // An unknown option is used just to get the usage lines printed: the message comes first, then
  // the general form, then the --recover form.
  const ToolResult bad = RunTool(Launch({"--bogus", Stem(), "dat"}));
  ExpectExit(bad, 2);
  const auto lines = Lines(bad.err);
  ASSERT_EQ(lines.size(), 3u) << bad.err;
  const std::string first = lines[1];
  const std::string recover = lines[2];
  const std::string help = RunTool(Launch({"--help"})).out;
  std::vector<std::string> options;
  // A name runs from "--" to the first character that is neither a lowercase letter nor a dash:
  // "--max-size SIZE" gives "--max-size". If the text ends with a name, end is npos and substr
  // stops at the end of the text.
  for (std::size_t at = help.find("--"); at != std::string::npos; at = help.find("--", at + 2)) {
    const std::size_t end = help.find_first_not_of("abcdefghijklmnopqrstuvwxyz-", at + 2);
    const std::string name = help.substr(at, end - at);
    // Drops a bare "--" and names already found, as help text may mention an option more than
    // once.
    if (name.size() > 2 && std::find(options.begin(), options.end(), name) == options.end()) {
      options.push_back(name);
    }
  }
  // Guards the loop below, which would pass without checking anything if the scan of the help text
  // found no options.
  ASSERT_GT(options.size(), 20u) << help;
  // Tells whether a usage line has exactly this option. The character after the match must end the
  // word, so "--on-close" is not found in "--on-close-output"; the search then goes on, since the
  // option itself may come later in the line.
  const auto names = [](const std::string& line, const std::string& option) {
    for (std::size_t at = line.find(option); at != std::string::npos;
         at = line.find(option, at + 1)) {
      const std::size_t end = at + option.size();
      if (end == line.size() || line[end] == ' ' || line[end] == ']') return true;
    }
    return false;
  };
  // A value of each kind, and the option an option counts only with.
  const std::map<std::string, std::vector<std::string>> values = {
      {"SIZE", {"1M"}},  {"DURATION", {"1s"}},   {"N", {"1"}},           {"FILE", {Path("f")}},
      {"CMD", {"true"}}, {"PATTERN", {"{}.gz"}}, {"MODE", {"periodic"}}, {"zstd", {"zstd"}}};
  // Given ahead of the option itself. Without them the tool would complain of the missing partner,
  // and the run would say nothing about whether --recover takes the option.
  const std::map<std::string, std::vector<std::string>> outer = {
      {"--on-close-output", {"--on-close", "true"}},
      {"--sync-interval", {"--sync", "periodic"}},
      {"--sync-bytes", {"--sync", "periodic"}},
      {"--rotate-align", {"--rotate-every", "1h"}}};
  for (const std::string& option : options) {
    // --recover is already in every command line built here, and --help and --version are not
    // checked against either form.
    if (option == "--help" || option == "--version" || option == "--recover") continue;
    EXPECT_TRUE(names(first, option)) << option << " is not in: " << first;
    std::vector<std::string> args = {"--recover"};
    if (outer.count(option) > 0) {
      for (const std::string& a : outer.at(option)) args.push_back(a);
    }
    args.push_back(option);
    // The trailing space keeps a longer option with the same beginning from matching. An option
    // followed directly by "]" is not found and gets no value.
    const std::size_t at = first.find(option + " ");
    // A "[" or "|" after the space starts another group or an alternative, so the option is a flag
    // without a value.
    if (at != std::string::npos && first[at + option.size() + 1] != '[' &&
        first[at + option.size() + 1] != '|') {
      const std::size_t from = at + option.size() + 1;
      // The word up to the next space or bracket: from "[--max-size SIZE]" it is "SIZE", which the
      // map turns into 1M. A word the map does not have adds no argument.
      const std::string kind = first.substr(from, first.find_first_of(" ]", from) - from);
      if (values.count(kind) > 0) {
        for (const std::string& v : values.at(kind)) args.push_back(v);
      }
    }
    args.push_back(Stem());
    args.push_back("dat");
    const ToolResult r = RunTool(Launch(args));
    // Only the word "excludes" marks a refusal; the exit status is not looked at, since there is
    // no recording here to recover. Any other complaint therefore counts as taken, which is why
    // the value and the partner option must be right. A new refusal worded otherwise would be
    // missed.
    const bool taken = r.err.find("excludes") == std::string::npos;
    // Compares both ways: an option that --recover takes must be in its usage form, and one it
    // refuses must not be.
    EXPECT_EQ(names(recover, option), taken)
        << option
        << (taken ? " is taken with --recover but not in: " : " is refused with --recover but in: ")
        << recover << "\n"
        << r.err;
  }
  // None of these runs, refused or taken, may leave a file in the recording directory.
  EXPECT_TRUE(ListDir(rec_).empty());
}

}  // namespace
}  // namespace mmf_test
