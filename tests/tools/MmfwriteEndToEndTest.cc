// mmfwrite as a user runs it: real input through a pipe or a file, generated
// input, argument errors, creation and write failures, signals, and the
// progress line on a terminal.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Codec.h"
#include "MemMappedFileIO/MemMapFileIO.h"
#include "MemMappedFileIO/Recorder.h"
#include "MemMappedFileIO/Recording.h"
#include "MemMappedFileIO/RecordingReader.h"
#include "Times.h"
#include "recording/CraftedTimes.h"
#include "recording/RecordingTestSupport.h"
#include "support/TestSupport.h"
#include "support/ToolProcess.h"

namespace mmf_test {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

struct Segment {
  std::string name;
  std::int64_t size;
  bool operator==(const Segment&) const = default;
};

void PrintTo(const Segment& s, std::ostream* os) { *os << s.name << ":" << s.size; }

class MmfwriteTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // Feeding a tool that has exited must fail with EPIPE, not kill the test.
    ::signal(SIGPIPE, SIG_IGN);
    rec_ = dir() / "rec";
    fs::create_directory(rec_);
  }

  ToolLaunch Launch(std::vector<std::string> args) const {
    ToolLaunch launch;
    launch.program = MMFWRITE_PATH;
    launch.args = std::move(args);
    return launch;
  }
  std::string Stem() const { return (rec_ / "run").string(); }

  // Waits until the tool's recording (Stem() and `extension`) has committed
  // at least `bytes` bytes: the tool has read them and appended them. It
  // follows the record as mmfcat --follow does, on the record's commits.
  // False when the recording ended or failed first, or after a minute.
  bool WaitUntilRecorded(std::int64_t bytes, const std::string& extension = "dat") const {
    namespace rec = MemMappedFileIO::recording;
    rec::Reader reader;
    rec::FollowOptions options;
    options.waitForStart = std::chrono::seconds(60);
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    // Ends a wait for bytes that never come.
    std::thread watchdog([&] {
      std::unique_lock<std::mutex> lock(mutex);
      if (!done.wait_for(lock, std::chrono::seconds(60), [&] { return finished; })) {
        reader.Stop();
      }
    });
    bool reached = reader.Follow({Stem(), extension, false}, options) == rec::Result::kOk;
    std::vector<unsigned char> buffer(1 << 20);
    while (reached && reader.Position() < bytes) {
      const auto want =
          std::min<std::int64_t>(static_cast<std::int64_t>(buffer.size()), bytes - reader.Position());
      reached = reader.Read(buffer.data(), want) > 0;
    }
    {
      const std::lock_guard<std::mutex> lock(mutex);
      finished = true;
    }
    done.notify_all();
    watchdog.join();
    return reached;
  }

  // Records `input` (Stem() dat, segments of `maxSize`) from a pipe and
  // kills the tool with SIGKILL once it has recorded all of it.
  void RecordAndKill(const std::string& maxSize, const std::vector<unsigned char>& input) {
    ToolLaunch launch = Launch({"--max-size", maxSize, Stem(), "dat"});
    launch.stdinPipe = true;
    ToolProcess tool(launch);
    ASSERT_TRUE(tool.Feed(input.data(), input.size()));
    ASSERT_TRUE(WaitUntilRecorded(static_cast<std::int64_t>(input.size())));
    tool.Signal(SIGKILL);
    ASSERT_EQ(tool.Wait(/*closeStdin=*/false).end.signal, SIGKILL);
  }

  // The segments in the recording directory (every file but the commit
  // record), in the order of their names as the writer numbers them
  // (run.dat, run1.dat, ..., run10.dat).
  std::vector<Segment> Segments() const {
    std::vector<Segment> out;
    for (const std::string& name : ListDir(rec_)) {
      if (name.size() > 7 && name.compare(name.size() - 7, 7, ".mmfrec") == 0) continue;
      out.push_back({name, FileLength((rec_ / name).string())});
    }
    std::sort(out.begin(), out.end(), [](const Segment& a, const Segment& b) {
      return a.name.size() != b.name.size() ? a.name.size() < b.name.size() : a.name < b.name;
    });
    return out;
  }

  // The segments' bytes, concatenated in order.
  std::vector<unsigned char> Reassemble() const {
    std::vector<unsigned char> all;
    for (const Segment& s : Segments()) {
      const auto bytes = ReadFile((rec_ / s.name).string());
      all.insert(all.end(), bytes.begin(), bytes.end());
    }
    return all;
  }

  // The "  NAME  SIZE" lines of the summary, as segments (names without
  // the directory).
  static std::vector<Segment> SummarySegments(const std::string& err) {
    std::vector<Segment> out;
    for (const std::string& line : Lines(err)) {
      if (line.rfind("  ", 0) != 0) continue;
      std::istringstream in(line);
      std::string path;
      std::int64_t size = -1;
      in >> path >> size;
      out.push_back({fs::path(path).filename().string(), size});
    }
    return out;
  }

  // Feeds the tool (recording Stem() dat from a pipe) three bursts of
  // input, each once the one before is recorded and `between(burst)` has
  // run after it; then ends the input and checks that each burst is a
  // segment of its own, the counter running on.
  void ExpectOneSegmentPerBurst(ToolProcess* tool, const std::function<void(int)>& between) {
    const auto input = Pattern(3 * 100000, 5);
    for (int burst = 0; burst < 3; ++burst) {
      ASSERT_TRUE(tool->Feed(input.data() + burst * 100000, 100000));
      ASSERT_TRUE(WaitUntilRecorded((burst + 1) * 100000));
      if (burst < 2) between(burst);
    }
    const ToolResult r = tool->Wait();
    EXPECT_TRUE(r.end.exited && r.end.exitCode == 0) << r.err;
    EXPECT_TRUE(Reassemble() == input);
    EXPECT_THAT(Segments(), ElementsAreArray(std::vector<Segment>{
                                {"run.dat", 100000}, {"run1.dat", 100000}, {"run2.dat", 100000}}));
    EXPECT_EQ(SummarySegments(r.err), Segments());
  }

  fs::path rec_;
};

// Offset of the first 8-byte word of generated output that does not hold
// its own offset, or -1 when all do.
std::int64_t FirstWrongWord(const std::vector<unsigned char>& all) {
  for (std::size_t i = 0; i + 8 <= all.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, all.data() + i, 8);
    if (word != i) return static_cast<std::int64_t>(i);
  }
  return -1;
}

void ExpectExit(const ToolResult& r, int code) {
  EXPECT_TRUE(r.end.exited) << "died by signal " << r.end.signal << "\n" << r.err;
  EXPECT_EQ(r.end.exitCode, code) << r.err;
}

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

// --- Names and sizes ------------------------------------------------------

struct NamingCase {
  const char* what;
  std::vector<std::string> options;
  std::vector<Segment> expected;
};

void PrintTo(const NamingCase& c, std::ostream* os) { *os << c.what; }

class MmfwriteNamingTest : public MmfwriteTest, public ::testing::WithParamInterface<NamingCase> {};

TEST_P(MmfwriteNamingTest, SegmentNamesAndSizes) {
  const NamingCase& c = GetParam();
  std::vector<std::string> args = c.options;
  args.push_back(Stem());
  args.push_back("dat");
  const ToolResult r = RunTool(Launch(args));
  ExpectExit(r, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(Segments(), ElementsAreArray(c.expected));
  EXPECT_THAT(SummarySegments(r.err), ElementsAreArray(c.expected));
  // Not a terminal: no progress line, no control characters.
  EXPECT_THAT(r.err, Not(HasSubstr("\r")));
  EXPECT_THAT(r.err, Not(HasSubstr("\x1b")));
}

constexpr std::int64_t kMiB = 1 << 20;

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

// --- An earlier recording of the same names ---------------------------------

struct ExistingCase {
  const char* what;
  std::vector<std::string> files;  // made in the recording directory first
  bool enumerate;
  bool refused;
};

void PrintTo(const ExistingCase& c, std::ostream* os) { *os << c.what; }

class MmfwriteExistingTest : public MmfwriteTest,
                             public ::testing::WithParamInterface<ExistingCase> {};

// Any file of the recording's name set, or its record, stops the tool
// before it touches anything; files of the other naming mode are not part
// of it.
TEST_P(MmfwriteExistingTest, RefusesToStartNamingWhatExists) {
  const ExistingCase& c = GetParam();
  const std::vector<unsigned char> old = {'o', 'l', 'd'};
  for (const std::string& name : c.files) WriteFile("rec/" + name, old);
  std::vector<std::string> args = {"--generate", "300K", "--max-size", "128K"};
  if (c.enumerate) args.push_back("--enumerate-extension");
  args.push_back(Stem());
  args.push_back("dat");
  const ToolResult r = RunTool(Launch(args));
  for (const std::string& name : c.files) {
    EXPECT_EQ(ReadFile((rec_ / name).string()), old) << name << " was changed";
  }
  if (!c.refused) {
    ExpectExit(r, 0);
    return;
  }
  // The command line was right: one line saying what to do, no usage.
  ExpectExit(r, 1);
  ASSERT_EQ(Lines(r.err).size(), 1u) << r.err;
  EXPECT_THAT(r.err, HasSubstr("a recording of these names exists"));
  for (const std::string& name : c.files) EXPECT_THAT(r.err, HasSubstr((rec_ / name).string()));
  EXPECT_THAT(r.err, HasSubstr("--overwrite"));
  EXPECT_EQ(ListDir(rec_).size(), c.files.size()) << "files were made";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MmfwriteExistingTest,
    ::testing::Values(ExistingCase{"FirstSegment", {"run.dat"}, false, true},
                      ExistingCase{"LaterSegmentOnly", {"run7.dat"}, false, true},
                      ExistingCase{"RecordOnly", {"run.dat.mmfrec"}, false, true},
                      ExistingCase{"EnumeratedSegment", {"run.dat3"}, true, true},
                      ExistingCase{"OtherNamingModeDoesNotCount", {"run.dat0"}, false, false}),
    [](const auto& p) { return std::string(p.param.what); });

// --overwrite replaces the earlier recording entirely: its later segments
// do not stay behind to mix with the new one.
TEST_F(MmfwriteTest, OverwriteReplacesTheWholeRecording) {
  ExpectExit(RunTool(Launch({"--max-size", "128K", "--generate", "400K", Stem(), "dat"})), 0);
  ASSERT_EQ(Segments().size(), 4u);
  const ToolResult r =
      RunTool(Launch({"--overwrite", "--max-size", "128K", "--generate", "140K", Stem(), "dat"}));
  ExpectExit(r, 0);
  EXPECT_THAT(r.err, HasSubstr("removed the earlier recording (5 files)"));
  EXPECT_THAT(Segments(),
              ElementsAreArray(std::vector<Segment>{{"run.dat", 131072}, {"run1.dat", 12288}}));
  EXPECT_EQ(FirstWrongWord(Reassemble()), -1);
  EXPECT_TRUE(fs::exists(rec_ / "run.dat.mmfrec"));
}

// run2's segments (run2.dat, run21.dat) have names of run's set (counters 2
// and 21): --overwrite of run removes its own files and leaves them.
TEST_F(MmfwriteTest, OverwriteLeavesAnotherRecordingsFiles) {
  const std::string run2 = (rec_ / "run2").string();
  ExpectExit(RunTool(Launch({"--max-size", "128K", "--generate", "200K", run2, "dat"})), 0);
  ExpectExit(RunTool(Launch({"--max-size", "128K", "--generate", "200K", Stem(), "dat"})), 0);
  const auto before = ReadFile((rec_ / "run2.dat").string());
  const auto before1 = ReadFile((rec_ / "run21.dat").string());
  const ToolResult r =
      RunTool(Launch({"--overwrite", "--max-size", "128K", "--generate", "100K", Stem(), "dat"}));
  ExpectExit(r, 0);
  EXPECT_THAT(r.err, HasSubstr("removed the earlier recording (3 files)"));
  EXPECT_TRUE(ReadFile((rec_ / "run2.dat").string()) == before);
  EXPECT_TRUE(ReadFile((rec_ / "run21.dat").string()) == before1);
  EXPECT_TRUE(fs::exists(rec_ / "run2.dat.mmfrec"));
  EXPECT_EQ(FileLength((rec_ / "run.dat").string()), 100 * 1024);
  EXPECT_FALSE(fs::exists(rec_ / "run1.dat"));
}

// A live recorder holds the recording as a whole: a second mmfwrite is
// refused, with --overwrite too, and the first one's data stays intact.
TEST_F(MmfwriteTest, LiveRecordingCannotBeOverwritten) {
  ToolLaunch first = Launch({"--max-size", "128K", Stem(), "dat"});
  first.stdinPipe = true;
  ToolProcess tool(first);
  const auto input = Pattern(300000, 9);
  ASSERT_TRUE(tool.Feed(input.data(), input.size()));
  ASSERT_TRUE(WaitUntilRecorded(static_cast<std::int64_t>(input.size())));
  for (const std::string flag : {"", "--overwrite", "--append"}) {
    SCOPED_TRACE(flag);
    std::vector<std::string> args = {"--generate", "1M", "--max-size", "128K", Stem(), "dat"};
    if (!flag.empty()) args.insert(args.begin(), flag);
    const ToolResult r = RunTool(Launch(args));
    ExpectExit(r, 1);
    ASSERT_EQ(Lines(r.err).size(), 1u) << r.err;
    EXPECT_THAT(r.err, HasSubstr("held by a live recorder"));
    EXPECT_THAT(r.err, Not(HasSubstr("give --overwrite")));
    EXPECT_THAT(r.err, Not(HasSubstr("give --append")));
    if (flag == "--overwrite") {
      EXPECT_THAT(r.err, HasSubstr("cannot remove the earlier recording"));
    }
    if (flag == "--append") {
      EXPECT_THAT(r.err, HasSubstr("--append: cannot continue the recording"));
    }
  }
  ExpectExit(tool.Wait(), 0);
  EXPECT_TRUE(Reassemble() == input);
}

// A recording whose recorder died is named as such, with the way out.
TEST_F(MmfwriteTest, DeadRecordersRecordingSuggestsRecover) {
  ASSERT_NO_FATAL_FAILURE(RecordAndKill("128K", Pattern(200000, 3)));
  const ToolResult r = RunTool(Launch({"--generate", "1M", Stem(), "dat"}));
  ExpectExit(r, 1);
  ASSERT_EQ(Lines(r.err).size(), 1u) << r.err;
  EXPECT_THAT(r.err, HasSubstr("its recorder died: mmfwrite --recover"));
  EXPECT_THAT(r.err, HasSubstr("give --append to recover and continue it"));
  EXPECT_THAT(r.err, Not(HasSubstr("live recorder")));
}

// --- Restarts: --append ----------------------------------------------------

// The recording's stream as mmfcat gives it, and its exit status.
ToolResult Mmfcat(const std::vector<std::string>& args) {
  ToolLaunch launch;
  launch.program = MMFCAT_PATH;
  launch.args = args;
  return RunTool(launch);
}

// A re-run with --append carries the recording on: its segments start at
// the counter after the last one, the first run's segments keep their
// bytes, and mmfcat reads both runs back as one stream, each segment
// checked. A re-run that gets no input leaves the recording as it was.
TEST_F(MmfwriteTest, AppendContinuesWithTheNextCounter) {
  for (const bool enumerate : {false, true}) {
    SCOPED_TRACE(enumerate ? "enumerated" : "plain");
    const auto name = [enumerate](int counter) {
      return enumerate ? "run.dat" + std::to_string(counter)
                       : counter == 0 ? std::string("run.dat") : "run" + std::to_string(counter) + ".dat";
    };
    const auto first = Pattern(300000, 21);
    const auto second = Pattern(200000, 22);
    WriteFile("first.raw", first);
    WriteFile("second.raw", second);
    std::vector<std::string> mode;
    if (enumerate) mode.push_back("--enumerate-extension");
    const auto args = [&](std::vector<std::string> a) {
      a.insert(a.end(), mode.begin(), mode.end());
      a.push_back(Stem());
      a.push_back("dat");
      return a;
    };
    ExpectExit(RunTool(Launch(args({"--max-size", "128K", "--input", Path("first.raw")}))), 0);
    const auto lastOfFirst = ReadFile((rec_ / name(2)).string());

    // The sizes are the recording's own: no --max-size needed.
    const ToolResult r = RunTool(Launch(args({"--append", "--input", Path("second.raw")})));
    ExpectExit(r, 0);
    EXPECT_THAT(r.err, HasSubstr("--append: continuing '" + (rec_ / "run.dat").string()));
    EXPECT_THAT(r.err, HasSubstr("at segment 3 after 300000 bytes"));
    EXPECT_THAT(SummarySegments(r.err),
                ElementsAreArray(std::vector<Segment>{{name(3), 131072}, {name(4), 68928}}));
    EXPECT_THAT(r.err, HasSubstr("this run wrote counters 3 to 4; the recording holds 500000 "
                                 "bytes in 5 segments"));
    EXPECT_TRUE(ReadFile((rec_ / name(2)).string()) == lastOfFirst);

    const std::vector<std::string> files = ListDir(rec_);
    const ToolResult empty = RunTool(Launch(args({"--append", "--input", "/dev/null"})));
    ExpectExit(empty, 0);
    EXPECT_THAT(empty.err, HasSubstr("nothing appended, the recording is as it was"));
    EXPECT_EQ(ListDir(rec_), files);

    std::vector<std::string> cat = mode;
    cat.push_back(Stem());
    cat.push_back("dat");
    const ToolResult read = Mmfcat(cat);
    ExpectExit(read, 0);
    std::vector<unsigned char> both = first;
    both.insert(both.end(), second.begin(), second.end());
    EXPECT_TRUE(std::vector<unsigned char>(read.out.begin(), read.out.end()) == both);
    cat.insert(cat.begin(), "--verify");
    const ToolResult verify = Mmfcat(cat);
    ExpectExit(verify, 0);
    EXPECT_THAT(verify.out, HasSubstr("5 segments checked, 0 bad, 0 unchecked"));
    for (const std::string& f : ListDir(rec_)) fs::remove(rec_ / f);
  }
}

// A recorder killed mid-recording: --append recovers the recording (its
// zero tail cut) and continues it; the stream is every acknowledged byte of
// the killed run, then the new run's.
TEST_F(MmfwriteTest, AppendAfterAKillRecoversAndContinues) {
  const auto killed = Pattern(200000, 23);
  ASSERT_NO_FATAL_FAILURE(RecordAndKill("128K", killed));

  namespace rec = MemMappedFileIO::recording;
  rec::RecordInfo dead;
  ASSERT_EQ(rec::ReadRecord({Stem(), "dat", false}, &dead), rec::Result::kOk);
  ASSERT_EQ(dead.state, rec::RecordState::kLive);

  const auto second = Pattern(150000, 24);
  WriteFile("second.raw", second);
  const ToolResult r = RunTool(Launch({"--append", "--input", Path("second.raw"), Stem(), "dat"}));
  ExpectExit(r, 0);
  EXPECT_THAT(r.err, HasSubstr("--append: its recorder had died: "));
  EXPECT_THAT(r.err, HasSubstr("bytes past the " + std::to_string(dead.committed) + " committed"));
  EXPECT_THAT(r.err, HasSubstr("at segment " + std::to_string(dead.counter + 1) +
                               " after 200000 bytes"));
  const ToolResult read = Mmfcat({Stem(), "dat"});
  ExpectExit(read, 0);
  std::vector<unsigned char> both = killed;
  both.insert(both.end(), second.begin(), second.end());
  EXPECT_TRUE(std::vector<unsigned char>(read.out.begin(), read.out.end()) == both);
}

// Segments without a record that can be read: where their data ends is
// unknown, so --append refuses in one line and touches nothing; and it does
// not start a recording of the other naming mode beside an existing one.
TEST_F(MmfwriteTest, AppendRefusesWhatItCannotContinue) {
  const std::vector<unsigned char> old = {'o', 'l', 'd'};
  const struct {
    const char* what;
    std::vector<std::string> files;
    std::vector<std::string> extra;
    const char* says;
  } cases[] = {
      {"SegmentsWithoutRecord", {"run.dat", "run1.dat"}, {},
       "no record beside them, so where their data ends is unknown"},
      {"UnreadableRecord", {"run.dat", "run.dat.mmfrec"}, {}, "its record cannot be read ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& f : c.files) WriteFile("rec/" + f, old);
    const ToolResult r = RunTool(Launch({"--append", "--generate", "1M", Stem(), "dat"}));
    ExpectExit(r, 1);
    ASSERT_EQ(Lines(r.err).size(), 1u) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.says));
    EXPECT_THAT(r.err, HasSubstr("nothing to continue; give --overwrite"));
    EXPECT_EQ(ListDir(rec_), c.files);
    for (const std::string& f : c.files) EXPECT_EQ(ReadFile((rec_ / f).string()), old);
    for (const std::string& f : c.files) fs::remove(rec_ / f);
  }
  ExpectExit(RunTool(Launch({"--generate", "1000", "--enumerate-extension", Stem(), "dat"})), 0);
  const ToolResult r = RunTool(Launch({"--append", "--generate", "1000", Stem(), "dat"}));
  ExpectExit(r, 1);
  EXPECT_THAT(r.err, HasSubstr("give the same naming as it (with --enumerate-extension)"));
  EXPECT_EQ(ListDir(rec_), (std::vector<std::string>{"run.dat#.mmfrec", "run.dat0"}));
}

// A re-run on a closed recording's names: one line, exit 1, no usage (a
// supervisor that restarts the tool does not loop on an argument error),
// and the line says how to carry the recording on.
TEST_F(MmfwriteTest, ReRunOnARecordingSuggestsAppend) {
  ExpectExit(RunTool(Launch({"--generate", "1000", Stem(), "dat"})), 0);
  const ToolResult r = RunTool(Launch({"--generate", "1000", Stem(), "dat"}));
  ExpectExit(r, 1);
  ASSERT_EQ(Lines(r.err).size(), 1u) << r.err;
  EXPECT_THAT(r.err, HasSubstr("give --append to continue it, --overwrite to replace it"));
  EXPECT_THAT(r.err, Not(HasSubstr("usage")));
}

// Empty input leaves nothing behind: no segment, no record.
TEST_F(MmfwriteTest, EmptyInputLeavesNothing) {
  const ToolResult r = RunTool(Launch({Stem(), "dat"}));
  ExpectExit(r, 0);
  EXPECT_THAT(r.err, HasSubstr("no input: no segment was made"));
  EXPECT_TRUE(ListDir(rec_).empty());
}

// --- The commit record, recovery and durability -----------------------------

struct SyncCase {
  const char* what;
  const char* mode;
  MemMappedFileIO::recording::Durability durability;
};

void PrintTo(const SyncCase& c, std::ostream* os) { *os << c.what; }

class MmfwriteSyncTest : public MmfwriteTest, public ::testing::WithParamInterface<SyncCase> {};

// Each durability mode records the same bytes, and the record closed
// cleanly names them and the mode.
TEST_P(MmfwriteSyncTest, RecordsThroughTheRecorder) {
  const SyncCase& c = GetParam();
  std::vector<std::string> args = {"--generate", "700000", "--max-size", "256K"};
  if (c.mode != nullptr) {
    args.push_back("--sync");
    std::istringstream words(c.mode);
    for (std::string word; words >> word;) args.push_back(word);
  }
  args.insert(args.end(), {Stem(), "dat"});
  ExpectExit(RunTool(Launch(args)), 0);
  const auto all = Reassemble();
  ASSERT_EQ(all.size(), 700000u);
  EXPECT_EQ(FirstWrongWord(all), -1);
  namespace rec = MemMappedFileIO::recording;
  rec::RecordInfo info;
  ASSERT_EQ(rec::ReadRecord({Stem(), "dat", false}, &info), rec::Result::kOk);
  EXPECT_EQ(info.state, rec::RecordState::kClosed);
  EXPECT_EQ(info.durability, c.durability);
  EXPECT_EQ(info.total, 700000);
  EXPECT_EQ(info.counter, 2);
  EXPECT_EQ(info.maximumFileSize, 256 * 1024);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MmfwriteSyncTest,
    ::testing::Values(
        SyncCase{"Default", nullptr, MemMappedFileIO::recording::Durability::kNone},
        SyncCase{"None", "none", MemMappedFileIO::recording::Durability::kNone},
        SyncCase{"Segment", "segment", MemMappedFileIO::recording::Durability::kSegment},
        SyncCase{"Periodic", "periodic", MemMappedFileIO::recording::Durability::kPeriodic},
        SyncCase{"PeriodicWithFigures", "periodic --sync-interval 20ms --sync-bytes 64K",
                 MemMappedFileIO::recording::Durability::kPeriodic}),
    [](const auto& p) { return std::string(p.param.what); });

// kill -9 leaves the last segment at its grown length; --recover trims it
// to exactly the bytes the tool had read, and running it again changes
// nothing.
TEST_F(MmfwriteTest, RecoverTrimsAKilledRecording) {
  const auto input = Pattern(600001, 4);
  ASSERT_NO_FATAL_FAILURE(RecordAndKill("256K", input));
  ASSERT_GT(Reassemble().size(), input.size()) << "no zero tail to cut";

  const ToolResult r = RunTool(Launch({"--recover", Stem(), "dat"}));
  ExpectExit(r, 0);
  EXPECT_THAT(r.err, HasSubstr("cut "));
  EXPECT_TRUE(Reassemble() == input) << "recovered segments differ from the input";
  const ToolResult again = RunTool(Launch({"--recover", Stem(), "dat"}));
  ExpectExit(again, 0);
  EXPECT_THAT(again.err, HasSubstr("nothing to do"));
  EXPECT_TRUE(Reassemble() == input);
}

TEST_F(MmfwriteTest, RecoverWithoutARecordTrimsNothing) {
  WriteFile("rec/run.dat", std::vector<unsigned char>(1000, 0));
  const ToolResult r = RunTool(Launch({"--recover", Stem(), "dat"}));
  ExpectExit(r, 1);
  EXPECT_THAT(r.err, HasSubstr("no record"));
  EXPECT_EQ(FileLength((rec_ / "run.dat").string()), 1000);
}

// A crashed recording whose first segment was replaced by a link to
// another file: --recover refuses and the file keeps every byte.
TEST_F(MmfwriteTest, RecoverNeverCutsThroughALink) {
  namespace rec = MemMappedFileIO::recording;
  const rec::Names names{Stem(), "dat", false};
  const ChildResult crashed = RunInChild([&] {
    auto* r = new rec::Recorder;  // never closed: the record stays live
    rec::RecorderOptions o;
    o.maximumFileSize = 1 << 20;
    o.fileSizeIncreaseSteps = 1 << 16;
    const std::vector<unsigned char> bytes(1000, 1);
    if (r->Open(names, o) != rec::Result::kOk || r->Append(bytes.data(), 1000) != 0) return 1;
    ::_exit(0);
  });
  ASSERT_TRUE(crashed.exited && crashed.exitCode == 0);
  WriteFile("victim", std::vector<unsigned char>(50000, 9));
  const std::string first = (rec_ / "run.dat").string();
  ASSERT_EQ(::unlink(first.c_str()), 0);
  ASSERT_EQ(::symlink(Path("victim").c_str(), first.c_str()), 0);
  const ToolResult r = RunTool(Launch({"--recover", Stem(), "dat"}));
  ExpectExit(r, 1);
  EXPECT_THAT(r.err, HasSubstr("not a regular file"));
  EXPECT_EQ(FileLength(Path("victim")), 50000);
}

// A recorder stopped inside its start leaves a 0-byte record: nothing
// recorded, which --recover says and a new recording takes over.
TEST_F(MmfwriteTest, AnEmptyRecordIsNothingRecorded) {
  WriteFile("rec/run.dat.mmfrec", {});
  const ToolResult r = RunTool(Launch({"--recover", Stem(), "dat"}));
  ExpectExit(r, 0);
  EXPECT_THAT(r.err, HasSubstr("nothing recorded"));
  const ToolResult again = RunTool(Launch({"--generate", "1M", Stem(), "dat"}));
  ExpectExit(again, 0);
  EXPECT_THAT(Segments(), ElementsAreArray(std::vector<Segment>{{"run.dat", kMiB}}));
}

TEST_F(MmfwriteTest, QuietPrintsNothingOnSuccess) {
  const ToolResult r = RunTool(Launch({"--quiet", "--generate", "1M", Stem(), "dat"}));
  ExpectExit(r, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(Segments(), ElementsAreArray(std::vector<Segment>{{"run.dat", kMiB}}));
}

TEST_F(MmfwriteTest, HelpAndVersionGoToStandardOutput) {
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
  const ToolResult bad = RunTool(Launch({"--bogus", Stem(), "dat"}));
  ExpectExit(bad, 2);
  const auto lines = Lines(bad.err);
  ASSERT_EQ(lines.size(), 3u) << bad.err;
  const std::string first = lines[1];
  const std::string recover = lines[2];
  const std::string help = RunTool(Launch({"--help"})).out;
  std::vector<std::string> options;
  for (std::size_t at = help.find("--"); at != std::string::npos; at = help.find("--", at + 2)) {
    const std::size_t end = help.find_first_not_of("abcdefghijklmnopqrstuvwxyz-", at + 2);
    const std::string name = help.substr(at, end - at);
    if (name.size() > 2 && std::find(options.begin(), options.end(), name) == options.end()) {
      options.push_back(name);
    }
  }
  ASSERT_GT(options.size(), 20u) << help;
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
  const std::map<std::string, std::vector<std::string>> outer = {
      {"--on-close-output", {"--on-close", "true"}},
      {"--sync-interval", {"--sync", "periodic"}},
      {"--sync-bytes", {"--sync", "periodic"}},
      {"--rotate-align", {"--rotate-every", "1h"}}};
  for (const std::string& option : options) {
    if (option == "--help" || option == "--version" || option == "--recover") continue;
    EXPECT_TRUE(names(first, option)) << option << " is not in: " << first;
    std::vector<std::string> args = {"--recover"};
    if (outer.count(option) > 0) {
      for (const std::string& a : outer.at(option)) args.push_back(a);
    }
    args.push_back(option);
    const std::size_t at = first.find(option + " ");
    if (at != std::string::npos && first[at + option.size() + 1] != '[' &&
        first[at + option.size() + 1] != '|') {
      const std::size_t from = at + option.size() + 1;
      const std::string kind = first.substr(from, first.find_first_of(" ]", from) - from);
      if (values.count(kind) > 0) {
        for (const std::string& v : values.at(kind)) args.push_back(v);
      }
    }
    args.push_back(Stem());
    args.push_back("dat");
    const ToolResult r = RunTool(Launch(args));
    const bool taken = r.err.find("excludes") == std::string::npos;
    EXPECT_EQ(names(recover, option), taken)
        << option
        << (taken ? " is taken with --recover but not in: " : " is refused with --recover but in: ")
        << recover << "\n"
        << r.err;
  }
  EXPECT_TRUE(ListDir(rec_).empty());
}

// --- Bad arguments ----------------------------------------------------------

struct BadArgumentCase {
  const char* what;
  // "@STEM" stands for the stem, "@DIR" for the test's directory, and
  // "@REC/x" for x in the recording directory.
  std::vector<std::string> args;
  const char* named;  // the argument the message names
};

void PrintTo(const BadArgumentCase& c, std::ostream* os) { *os << c.what; }

class MmfwriteBadArgumentTest : public MmfwriteTest,
                                public ::testing::WithParamInterface<BadArgumentCase> {};

TEST_P(MmfwriteBadArgumentTest, OneLineNamingTheArgumentThenUsageExit2) {
  const BadArgumentCase& c = GetParam();
  std::vector<std::string> args;
  for (const std::string& a : c.args) {
    if (a == "@STEM") {
      args.push_back(Stem());
    } else if (a == "@DIR") {
      args.push_back(dir().string());
    } else if (a.rfind("@REC/", 0) == 0) {
      args.push_back((rec_ / a.substr(5)).string());
    } else {
      args.push_back(a);
    }
  }
  const ToolResult r = RunTool(Launch(args));
  ExpectExit(r, 2);
  EXPECT_EQ(r.out, "");
  const auto lines = Lines(r.err);
  ASSERT_EQ(lines.size(), 3u) << r.err;
  EXPECT_THAT(lines[0], HasSubstr(c.named));
  EXPECT_EQ(lines[0].rfind("mmfwrite: ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("usage: mmfwrite ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind("       mmfwrite --recover ", 0), 0u) << lines[2];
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
        BadArgumentCase{
            "KeepZeroWithCompress", {"--keep", "0", "--compress", "zstd", "@STEM", "dat"}, "--keep 0"},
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
        BadArgumentCase{"RotateAlignWithoutPeriod", {"--rotate-align", "@STEM", "dat"},
                        "--rotate-align: needs --rotate-every"},
        BadArgumentCase{"RotateAlignPartSeconds",
                        {"--rotate-every", "1500ms", "--rotate-align", "@STEM", "dat"},
                        "--rotate-every 1500ms: with --rotate-align"},
        BadArgumentCase{"RotateAlignLongerThanADay",
                        {"--rotate-every", "2d", "--rotate-align", "@STEM", "dat"},
                        "--rotate-every 2d: with --rotate-align"},
        BadArgumentCase{"AppendAndOverwrite", {"--append", "--overwrite", "@STEM", "dat"},
                        "--append excludes --overwrite"},
        BadArgumentCase{"RecoverWithAppend", {"--recover", "--append", "@STEM", "dat"},
                        "--recover"},
        BadArgumentCase{"OnCloseEmpty", {"--on-close", "", "@STEM", "dat"}, "--on-close"},
        BadArgumentCase{"SyncUnknown", {"--sync", "always", "@STEM", "dat"}, "--sync"},
        BadArgumentCase{"SyncIntervalWithoutPeriodic",
                        {"--sync", "segment", "--sync-interval", "1s", "@STEM", "dat"},
                        "--sync-interval"},
        BadArgumentCase{"SyncBytesWithoutPeriodic",
                        {"--sync-bytes", "1M", "@STEM", "dat"},
                        "--sync-bytes"},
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

// --- Segment sizes the user can rely on -----------------------------------

struct WarningCase {
  const char* what;
  std::vector<std::string> options;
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
  for (const bool quiet : {false, true}) {
    std::vector<std::string> args = c.options;
    if (quiet) args.push_back("--quiet");
    args.push_back(Stem());
    args.push_back("dat");
    const ToolResult r = RunTool(Launch(args));
    ExpectExit(r, 0);
    EXPECT_THAT(r.err, HasSubstr("mmfwrite: warning: "));
    EXPECT_THAT(r.err, HasSubstr(c.warning));
  }
}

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
  ToolLaunch launch = Launch({"--max-size", "128K", Stem(), "dat"});
  launch.stdinPipe = true;
  ToolProcess tool(launch);
  std::vector<unsigned char> input;
  for (int i = 0; i < 400; ++i) {
    const std::string line = "line " + std::to_string(i) + std::string(900, '.') + "\n";
    input.insert(input.end(), line.begin(), line.end());
    ASSERT_TRUE(tool.Feed(reinterpret_cast<const unsigned char*>(line.data()), line.size()));
    // Let the tool read every few lines on their own.
    if (i % 4 == 0) {
      ASSERT_TRUE(WaitUntilRecorded(static_cast<std::int64_t>(input.size())));
    }
  }
  const ToolResult r = tool.Wait();
  ExpectExit(r, 0);
  EXPECT_TRUE(Reassemble() == input);
  const auto segments = Segments();
  ASSERT_GE(segments.size(), 3u);
  EXPECT_LE(segments.size(), 6u);
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    EXPECT_GT(segments[i].size, 65536) << segments[i].name;
    EXPECT_LE(segments[i].size, 131072) << segments[i].name;
  }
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

// --- What happens to closed segments ---------------------------------------

// The lines of a file the on-close commands append to.
std::vector<std::string> LogLines(const std::string& path) {
  const auto bytes = ReadFile(path);
  return Lines(std::string(bytes.begin(), bytes.end()));
}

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
  ToolProcess tool(
      Launch({"--generate", "9M", "--max-size", "128K", "--on-close",
              "case \"$1\" in */run.dat) cat '" + gate + "' >/dev/null;; esac; echo \"$1\" >> '" +
                  log + "'",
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

namespace rec = MemMappedFileIO::recording;

rec::RecordInfo RecordOf(const std::string& stem) {
  rec::RecordInfo info;
  EXPECT_EQ(rec::ReadRecord({stem, "dat", false}, &info), rec::Result::kOk);
  return info;
}

// Writes `bytes` as a gzip file (zlib).
void WriteGzip(const std::string& path, const std::vector<unsigned char>& bytes) {
  gzFile out = gzopen(path.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(gzwrite(out, bytes.data(), static_cast<unsigned>(bytes.size())),
            static_cast<int>(bytes.size()));
  ASSERT_EQ(gzclose(out), Z_OK);
}

// Writes `bytes` as a zstd file, through mmfwrite's own compression.
void WriteZstd(const fs::path& dir, const std::string& path, const std::vector<unsigned char>& bytes) {
  const std::string plain = (dir / "plain").string();
  {
    std::ofstream out(plain, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  fs::remove(path);
  ASSERT_EQ(mmftools::CompressZstd(plain, static_cast<std::int64_t>(bytes.size()), path, false), "");
  fs::remove(plain);
}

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
        // The README's gzip example.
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

struct RetentionCase {
  const char* what;
  std::vector<std::string> args;  // hooks and retention
  std::vector<std::string> kept;  // what stays in the recording's directory beside the record
};

void PrintTo(const RetentionCase& c, std::ostream* os) { *os << c.what; }

class MmfwriteRetentionTest : public MmfwriteTest,
                              public ::testing::WithParamInterface<RetentionCase> {};

// Retention counts what each segment's hook left, where it left it, and
// removes the oldest of those; the record marks them removed, so that the
// rest reads back with --skip-removed.
TEST_P(MmfwriteRetentionTest, BoundsWhatTheHooksLeft) {
  const RetentionCase& c = GetParam();
  std::vector<std::string> args = {"--generate", "655360", "--max-size", "128K"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  args.push_back(Stem());
  args.push_back("dat");
  const ToolResult r = RunTool(Launch(args));
  ExpectExit(r, 0);
  EXPECT_THAT(r.err, Not(HasSubstr("cannot remove")));
  std::vector<std::string> expected = c.kept;
  expected.push_back("run.dat.mmfrec");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ListDir(rec_), expected);
  const std::size_t kept = c.kept.size();
  const rec::RecordInfo info = RecordOf(Stem());
  std::vector<bool> removed(5, true);
  for (std::size_t i = 5 - kept; i < 5; ++i) removed[i] = false;
  EXPECT_EQ(info.segmentRemoved, removed);
  const ToolResult cat = Mmfcat({"--skip-removed", Stem(), "dat"});
  ExpectExit(cat, 0);
  EXPECT_EQ(cat.out.size(), kept * 131072);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MmfwriteRetentionTest,
    ::testing::Values(
        // Today's README example with --keep: the outputs are what is kept.
        RetentionCase{"KeepWithGzip",
                      {"--keep", "2", "--on-close", "gzip \"$1\"", "--on-close-output", "{}.gz"},
                      {"run3.dat.gz", "run4.dat.gz"}},
        RetentionCase{"KeepWithZstd", {"--keep", "1", "--compress", "zstd"}, {"run4.dat.zst"}},
        // Three segments take 384 KiB, two 256 KiB.
        RetentionCase{"KeepSize", {"--keep-size", "300K"}, {"run3.dat", "run4.dat"}},
        // By the outputs' sizes: more than a whole segment's length fits.
        RetentionCase{"KeepSizeByOutputs",
                      {"--keep-size", "128K", "--compress", "zstd"},
                      {"run.dat.zst", "run1.dat.zst", "run2.dat.zst", "run3.dat.zst",
                       "run4.dat.zst"}},
        // Nothing is a day old.
        RetentionCase{"KeepAgeOfADay",
                      {"--keep-age", "1d"},
                      {"run.dat", "run1.dat", "run2.dat", "run3.dat", "run4.dat"}}));

// A hook that takes each segment away without --on-close-output leaves
// nothing retention can count: every output stays, the record marks
// nothing removed, and the run says so once rather than once a segment.
TEST_F(MmfwriteTest, KeepSaysOnceWhenAHookLeavesNothingItCanCount) {
  const ToolResult r = RunTool(Launch({"--generate", "655360", "--max-size", "128K", "--keep",
                                       "2", "--on-close", "gzip \"$1\"", Stem(), "dat"}));
  ExpectExit(r, 0);
  EXPECT_THAT(r.err, Not(HasSubstr("cannot remove")));
  const std::string said = "no --on-close-output says where its bytes went";
  const auto first = r.err.find(said);
  ASSERT_NE(first, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(said, first + 1), std::string::npos) << r.err;
  EXPECT_EQ(ListDir(rec_), (std::vector<std::string>{"run.dat.gz", "run.dat.mmfrec", "run1.dat.gz",
                                                     "run2.dat.gz", "run3.dat.gz",
                                                     "run4.dat.gz"}));
  EXPECT_EQ(RecordOf(Stem()).segmentRemoved, std::vector<bool>(5, false));
}

struct RunsRetentionCase {
  const char* what;
  std::vector<std::string> args;  // hooks and retention, the same for both runs
  int firstExit;                  // of the first run
  std::vector<std::string> kept;  // what stays beside the record after both
  int secondExit = 0;             // of the second run (a hook that failed again)
};

void PrintTo(const RunsRetentionCase& c, std::ostream* os) { *os << c.what; }

class MmfwriteRunsRetentionTest : public MmfwriteTest,
                                  public ::testing::WithParamInterface<RunsRetentionCase> {};

// Retention bounds the whole recording, not each run: a run that continues
// it counts the earlier runs' finished segments still on disk (where their
// hooks left them) before its own, oldest first, and removes the oldest of
// all. A segment whose hook failed is run again by the next run, and stays
// outside the count while it fails; once it has run, it counts.
TEST_P(MmfwriteRunsRetentionTest, BoundsTheWholeRecording) {
  const RunsRetentionCase& c = GetParam();
  const auto run = [&](std::vector<std::string> args) {
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(Stem());
    args.push_back("dat");
    return RunTool(Launch(args));
  };
  ExpectExit(run({"--generate", "5M", "--max-size", "1M"}), c.firstExit);
  const ToolResult second = run({"--append", "--generate", "3M"});
  ExpectExit(second, c.secondExit);
  EXPECT_THAT(second.err, Not(HasSubstr("cannot remove")));
  std::vector<std::string> expected = c.kept;
  expected.push_back("run.dat.mmfrec");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ListDir(rec_), expected);
  std::vector<bool> removed(8, true);
  for (const std::string& k : c.kept) {
    removed.at(static_cast<std::size_t>(rec::SegmentCounter({Stem(), "dat", false},
                                                            (rec_ / k.substr(0, k.find(".dat") + 4))
                                                                .string()))) = false;
  }
  EXPECT_EQ(RecordOf(Stem()).segmentRemoved, removed);
  const ToolResult cat = Mmfcat({"--skip-removed", Stem(), "dat"});
  ExpectExit(cat, 0);
  EXPECT_EQ(cat.out.size(), c.kept.size() * kMiB);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MmfwriteRunsRetentionTest,
    ::testing::Values(
        RunsRetentionCase{"Keep", {"--keep", "2"}, 0, {"run6.dat", "run7.dat"}},
        RunsRetentionCase{
            "KeepWithGzip",
            {"--keep", "2", "--on-close", "gzip \"$1\"", "--on-close-output", "{}.gz"},
            0,
            {"run6.dat.gz", "run7.dat.gz"}},
        // Two segments take 2 MiB, three 3 MiB.
        RunsRetentionCase{"KeepSize", {"--keep-size", "2500K"}, 0, {"run6.dat", "run7.dat"}},
        RunsRetentionCase{"FailedHookStaysOutside",
                          {"--keep", "2", "--on-close", "case \"$1\" in */run1.dat) exit 3;; esac"},
                          1,
                          {"run1.dat", "run6.dat", "run7.dat"},
                          1},
        // The hook fails on run1.dat the first time only (its mark is
        // beside the recording's directory).
        RunsRetentionCase{"FailedHookRunsAgainThenCounts",
                          {"--keep", "2", "--on-close",
                           "case \"$1\" in */run1.dat) [ -e \"${1%/*}/../failed-once\" ] || "
                           "{ : > \"${1%/*}/../failed-once\"; exit 3; };; esac"},
                          1,
                          {"run6.dat", "run7.dat"}}));

// Nanoseconds since the Unix epoch, now.
std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// --keep-age removes a segment once its last byte is older than the age:
// at the start of a run that continues the recording, the earlier segment
// already past it; during the run, the one whose age passes a second
// after the start, by the tool's own clock; a fresh one stays. The first
// run's segments are made older by their last-byte times in the record, so
// that the test waits for the removals (directory events), not the clock.
TEST_F(MmfwriteTest, KeepAgeRemovesWhatIsOlder) {
  ExpectExit(RunTool(Launch({"--generate", "300000", "--max-size", "128K", Stem(), "dat"})), 0);
  const rec::Names names{Stem(), "dat", false};
  constexpr std::int64_t kHour = std::int64_t{3600} * recording_test::kSecond;
  const std::int64_t now = NowNs();
  recording_test::WriteTimes(names, 0, now - 3 * kHour, {}, now - 2 * kHour);
  recording_test::WriteTimes(names, 1, now - 2 * kHour, {}, now - kHour + recording_test::kSecond);
  ASSERT_EQ(RecordOf(Stem()).segmentLastTimes.at(1), now - kHour + recording_test::kSecond);

  const int events = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(events, 0) << std::strerror(errno);
  ASSERT_GE(::inotify_add_watch(events, rec_.c_str(), IN_DELETE), 0) << std::strerror(errno);
  ToolLaunch launch = Launch({"--append", "--keep-age", "1h", Stem(), "dat"});
  launch.stdinPipe = true;
  ToolProcess tool(launch);
  // Both old segments go while the tool waits for input, the oldest first.
  std::vector<std::string> deleted;
  while (deleted.size() < 2) {
    pollfd p{events, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 60000), 1) << "removed so far: " << ::testing::PrintToString(deleted);
    alignas(inotify_event) char buffer[4096];
    const ssize_t got = ::read(events, buffer, sizeof buffer);
    ASSERT_GT(got, 0);
    for (ssize_t at = 0; at < got;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
      if (e->len > 0) deleted.push_back(e->name);
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  ::close(events);
  EXPECT_EQ(deleted, (std::vector<std::string>{"run.dat", "run1.dat"}));
  EXPECT_EQ(RecordOf(Stem()).segmentRemoved, (std::vector<bool>{true, true, false, false}));
  EXPECT_TRUE(fs::exists(rec_ / "run2.dat"));

  const auto input = Pattern(100000, 11);
  ASSERT_TRUE(tool.Feed(input.data(), input.size()));
  ExpectExit(tool.Wait(), 0);
  EXPECT_EQ(RecordOf(Stem()).segmentRemoved, (std::vector<bool>{true, true, false, false}));
  EXPECT_FALSE(fs::exists(rec_ / "run.dat"));
  EXPECT_FALSE(fs::exists(rec_ / "run1.dat"));
  EXPECT_THAT(Segments(), ElementsAreArray(std::vector<Segment>{{"run2.dat", 300000 - 2 * 131072},
                                                                {"run3.dat", 100000}}));
}

// A recorder killed while its hooks were pending: the first hook (of
// run.dat) held up reading a FIFO, the segments after it queued, the
// input still open (so that the record is live). Waits for the hook the
// killed recorder started to end; returns the record then. `gate`: where
// the FIFO goes.
rec::RecordInfo KillWithHooksPending(const std::string& gate, const std::string& stem) {
  EXPECT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  ToolLaunch launch;
  launch.program = MMFWRITE_PATH;
  launch.args = {"--max-size", "128K", "--on-close",
                 "echo \"hook $1\" >&2; case \"$1\" in */run.dat) cat '" + gate +
                     "' >/dev/null;; esac",
                 stem, "dat"};
  launch.stdinPipe = true;
  ToolProcess tool(launch);
  const auto input = Pattern(300000, 12);
  EXPECT_TRUE(tool.Feed(input.data(), input.size()));
  EXPECT_TRUE(tool.WaitForErr("hook " + stem + ".dat"));
  tool.Signal(SIGKILL);
  // The hook the killed recorder started ends (and with it the output the
  // tool's standard error shares).
  const int release = ::open(gate.c_str(), O_WRONLY | O_CLOEXEC);
  EXPECT_GE(release, 0) << std::strerror(errno);
  if (release >= 0) ::close(release);
  EXPECT_EQ(tool.Wait().end.signal, SIGKILL);
  // The killed recorder's lock on its record can outlast its reaping by a
  // moment (seen in the thread-sanitized build, after it had started a
  // hook): take it and let it go, so that the next run finds it free.
  const int record = ::open(rec::RecordPath({stem, "dat", false}).c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_GE(record, 0) << std::strerror(errno);
  if (record >= 0) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    EXPECT_EQ(::fcntl(record, F_OFD_SETLKW, &lock), 0) << std::strerror(errno);
    ::close(record);
  }
  return RecordOf(stem);
}

// Every segment path of the recording `stem` dat, counter 0 to its last.
std::vector<std::string> AllSegments(const std::string& stem) {
  const rec::RecordInfo info = RecordOf(stem);
  std::vector<std::string> all;
  for (std::int32_t c = 0; c <= info.counter; ++c) all.push_back(rec::SegmentPath({stem, "dat", false}, c));
  return all;
}

// --recover without the hook options says how many hooks a killed
// recorder left pending; with them it runs each once, in order, and notes
// it in the record; a second run finds none.
TEST_F(MmfwriteTest, RecoverRunsTheHooksAKilledRecorderLeftPending) {
  ASSERT_EQ(KillWithHooksPending(Path("gate"), Stem()).state, rec::RecordState::kLive);
  const std::string log = Path("log");

  const ToolResult told = RunTool(Launch({"--recover", Stem(), "dat"}));
  ExpectExit(told, 0);
  EXPECT_THAT(told.err, HasSubstr("a hook that never finished; run them with: mmfwrite --recover "
                                  "--on-close CMD " + Stem() + " dat"));
  const std::vector<std::string> all = AllSegments(Stem());
  ASSERT_FALSE(all.empty());

  const std::vector<std::string> hooks = {"--recover", "--on-close", "echo \"$1\" >> '" + log + "'",
                                          Stem(), "dat"};
  ExpectExit(RunTool(Launch(hooks)), 0);
  EXPECT_THAT(LogLines(log), ElementsAreArray(all));
  EXPECT_EQ(RecordOf(Stem()).segmentHookStates,
            std::vector<std::uint32_t>(all.size(), rec::kHookDone));
  const ToolResult again = RunTool(Launch(hooks));
  ExpectExit(again, 0);
  EXPECT_THAT(again.err, Not(HasSubstr("hook")));
  EXPECT_EQ(LogLines(log).size(), all.size());
}

// Two --recover runs at once: the one running the pending hooks holds the
// recording while it does, so the other refuses instead of running them a
// second time. The first hook of the first run waits on a FIFO until the
// second run has ended; only the first invocation of it waits.
TEST_F(MmfwriteTest, RecoverRunsPendingHooksOnceWhenTwoRunAtOnce) {
  ASSERT_EQ(KillWithHooksPending(Path("gate"), Stem()).state, rec::RecordState::kLive);
  const std::string log = Path("log");
  const std::string gate = Path("gate2");
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  const std::vector<std::string> hooks = {
      "--recover", "--on-close",
      "echo \"$1\" >> '" + log + "'; case \"$1\" in */run.dat) if mkdir '" + Path("held") +
          "' 2>/dev/null; then echo first hook waits >&2; cat '" + gate + "' >/dev/null; fi;; esac",
      Stem(), "dat"};
  ToolProcess first(Launch(hooks));
  std::string firstErr;
  ASSERT_TRUE(first.WaitForErr([&](const std::string& err) {
    firstErr = err;
    return err.find("first hook waits") != std::string::npos;
  })) << firstErr;
  const ToolResult second = RunTool(Launch(hooks));
  ExpectExit(second, 1);
  EXPECT_THAT(second.err, HasSubstr("held by a live recorder"));
  const int release = ::open(gate.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(release, 0) << std::strerror(errno);
  ::close(release);
  ExpectExit(first.Wait(), 0);
  const std::vector<std::string> all = AllSegments(Stem());
  EXPECT_THAT(LogLines(log), ElementsAreArray(all));
  EXPECT_EQ(RecordOf(Stem()).segmentHookStates,
            std::vector<std::uint32_t>(all.size(), rec::kHookDone));
}

// --append on a recording whose recorder was killed with hooks pending
// runs them once, in order, before the hooks of its own segments, and the
// record notes them done; the stream reads back whole.
TEST_F(MmfwriteTest, AppendRunsTheHooksAKilledRecorderLeftPending) {
  const rec::RecordInfo dead = KillWithHooksPending(Path("gate"), Stem());
  ASSERT_EQ(dead.state, rec::RecordState::kLive);
  const std::string log = Path("log");
  const ToolResult r = RunTool(Launch({"--append", "--generate", "300000", "--on-close",
                                       "echo \"$1\" >> '" + log + "'", Stem(), "dat"}));
  ExpectExit(r, 0);
  EXPECT_THAT(r.err, HasSubstr("--append: its recorder had died"));
  EXPECT_THAT(r.err, HasSubstr("--append: ran the pending hooks of "));
  const std::vector<std::string> all = AllSegments(Stem());
  ASSERT_GT(all.size(), static_cast<std::size_t>(dead.counter) + 1);
  EXPECT_THAT(LogLines(log), ElementsAreArray(all));
  EXPECT_EQ(RecordOf(Stem()).segmentHookStates,
            std::vector<std::uint32_t>(all.size(), rec::kHookDone));
  const ToolResult cat = Mmfcat({Stem(), "dat"});
  ExpectExit(cat, 0);
  EXPECT_EQ(cat.out.size(), static_cast<std::size_t>(dead.total) + 300000);
}

struct KilledAppendCase {
  const char* what;
  std::vector<std::string> hooks;    // of every run
  std::vector<std::string> recover;  // of --recover (no retention there)
  rec::HookMode mode;
  const char* pattern;
  bool readable;  // the stream reads back (nothing taken away for good)
  recording_test::FirstSegmentKill kill = recording_test::FirstSegmentKill::kBeforeTheFileIsMade;
};

void PrintTo(const KilledAppendCase& c, std::ostream* os) { *os << c.what; }

class MmfwriteKilledAppendTest : public MmfwriteTest,
                                 public ::testing::WithParamInterface<KilledAppendCase> {};

// An --append killed at its first segment (before or once its file is
// made, or after its first byte) on a recording whose hooks (or retention)
// took every segment away from its own name: --recover closes the
// recording (as it was, or with that byte), and the same --append started
// again continues it. The run is killed at that point by the recorder it
// runs (the same call, in a child that ends itself when it opens the run's
// first segment, or once it has appended a byte).
TEST_P(MmfwriteKilledAppendTest, IsRecoveredAndContinued) {
  const KilledAppendCase& c = GetParam();
  const auto with = [&](std::vector<std::string> hooks, std::vector<std::string> args) {
    args.insert(args.end(), hooks.begin(), hooks.end());
    args.push_back(Stem());
    args.push_back("dat");
    return args;
  };
  ExpectExit(RunTool(Launch(with(c.hooks, {"--generate", "300000", "--max-size", "128K"}))), 0);
  const rec::Names names{Stem(), "dat", false};
  const rec::RecordInfo before = RecordOf(Stem());
  ASSERT_EQ(before.counter, 2);
  ASSERT_FALSE(fs::exists(rec::SegmentPath(names, 2)));
  rec::RecorderOptions options;
  options.maximumFileSize = before.maximumFileSize;
  options.fileSizeIncreaseSteps = before.growthStep;
  options.hookMode = c.mode;
  options.hookOutputPattern = c.pattern;
  const ChildResult killed = recording_test::KillContinuingRun(names, options, c.kill);
  ASSERT_TRUE(killed.exited && killed.exitCode == 42) << killed.exitCode;
  ASSERT_EQ(RecordOf(Stem()).state, rec::RecordState::kLive);
  const std::int64_t byte = c.kill == recording_test::FirstSegmentKill::kAfterItsFirstByte ? 1 : 0;

  const ToolResult recovered = RunTool(Launch(with(c.recover, {"--recover"})));
  ExpectExit(recovered, 0);
  rec::RecordInfo info = RecordOf(Stem());
  EXPECT_EQ(info.state, rec::RecordState::kClosed);
  EXPECT_EQ(info.total, 300000 + byte);
  if (byte == 0) {
    EXPECT_THAT(recovered.err, HasSubstr("nothing to trim"));
    EXPECT_EQ(info.counter, 2);
    EXPECT_FALSE(fs::exists(rec::SegmentPath(names, 3)));
  }

  ExpectExit(RunTool(Launch(with(c.hooks, {"--append", "--generate", "100000"}))), 0);
  info = RecordOf(Stem());
  EXPECT_EQ(info.state, rec::RecordState::kClosed);
  EXPECT_EQ(info.total, 400000 + byte);
  if (c.readable) {
    const ToolResult cat = Mmfcat({Stem(), "dat"});
    ExpectExit(cat, 0);
    EXPECT_EQ(cat.out.size(), static_cast<std::size_t>(400000 + byte));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MmfwriteKilledAppendTest,
    ::testing::Values(KilledAppendCase{"Compress",
                                       {"--compress", "zstd"},
                                       {"--compress", "zstd"},
                                       rec::HookMode::kZstd,
                                       "",
                                       true},
                      KilledAppendCase{"GzipToItsOutput",
                                       {"--on-close", "gzip \"$1\"", "--on-close-output", "{}.gz"},
                                       {"--on-close", "gzip \"$1\"", "--on-close-output", "{}.gz"},
                                       rec::HookMode::kOutputPattern,
                                       "{}.gz",
                                       true},
                      KilledAppendCase{"KeepNoneWithARemovingHook",
                                       {"--keep", "0", "--on-close", "rm \"$1\""},
                                       {"--on-close", "rm \"$1\""},
                                       rec::HookMode::kOnClose,
                                       "",
                                       false},
                      KilledAppendCase{"CompressOnceItsFileIsMade",
                                       {"--compress", "zstd"},
                                       {"--compress", "zstd"},
                                       rec::HookMode::kZstd,
                                       "",
                                       true,
                                       recording_test::FirstSegmentKill::kAfterTheFileIsMade},
                      KilledAppendCase{"GzipAfterItsFirstByte",
                                       {"--on-close", "gzip \"$1\"", "--on-close-output", "{}.gz"},
                                       {"--on-close", "gzip \"$1\"", "--on-close-output", "{}.gz"},
                                       rec::HookMode::kOutputPattern,
                                       "{}.gz",
                                       true,
                                       recording_test::FirstSegmentKill::kAfterItsFirstByte}));

struct LeftCompressionCase {
  const char* what;
  // What the killed run left of segment 1 (run1.dat): its own file put
  // back, its .zst as it is, cut to half, moved to its temporary (cut to
  // half), or removed (a link to another file in the temporary's place);
  // and the hook state noted.
  bool segment;
  enum Zst { kWhole, kHalf, kTemporaryHalf, kNone, kNoneTemporaryALink } zst;
  std::uint32_t state;
  int exit;  // of --recover --compress zstd
};

void PrintTo(const LeftCompressionCase& c, std::ostream* os) { *os << c.what; }

class MmfwriteLeftCompressionTest : public MmfwriteTest,
                                    public ::testing::WithParamInterface<LeftCompressionCase> {};

// What a recorder killed in or after a compression leaves, as --recover
// --compress zstd finds it: a temporary it removes, a compression that
// failed before and runs again, a whole .zst beside its segment (killed
// before the segment went) or in its place (before it was noted), each
// noted done with the stream whole; a cut .zst under the output's own name
// (not a file this tool leaves), or a link where its temporary goes, is in
// the way and left as it is.
TEST_P(MmfwriteLeftCompressionTest, RecoverFinishesIt) {
  const LeftCompressionCase& c = GetParam();
  const std::vector<std::string> compress = {"--compress", "zstd", Stem(), "dat"};
  std::vector<std::string> first = {"--generate", "300000", "--max-size", "128K"};
  first.insert(first.end(), compress.begin(), compress.end());
  ExpectExit(RunTool(Launch(first)), 0);
  const ToolResult whole = Mmfcat({Stem(), "dat"});
  ExpectExit(whole, 0);
  ASSERT_EQ(whole.out.size(), 300000u);
  const rec::Names names{Stem(), "dat", false};
  const std::string segment = rec::SegmentPath(names, 1);
  const std::string zst = segment + ".zst";
  if (c.segment) {
    std::ofstream(segment, std::ios::binary).write(whole.out.data() + 131072, 131072);
  }
  if (c.zst == LeftCompressionCase::kHalf || c.zst == LeftCompressionCase::kTemporaryHalf) {
    fs::resize_file(zst, fs::file_size(zst) / 2);
  }
  if (c.zst == LeftCompressionCase::kTemporaryHalf) fs::rename(zst, zst + ".part");
  if (c.zst == LeftCompressionCase::kNone || c.zst == LeftCompressionCase::kNoneTemporaryALink) {
    fs::remove(zst);
  }
  if (c.zst == LeftCompressionCase::kNoneTemporaryALink) {
    WriteFile("elsewhere", {'e'});
    fs::create_symlink(Path("elsewhere"), zst + ".part");
  }
  ASSERT_EQ(rec::SetSegmentHookState(names, 1, c.state), rec::Result::kOk);
  const std::vector<std::string> left = ListDir(rec_);

  std::vector<std::string> recover = {"--recover"};
  recover.insert(recover.end(), compress.begin(), compress.end());
  const ToolResult r = RunTool(Launch(recover));
  ExpectExit(r, c.exit);
  const rec::RecordInfo info = RecordOf(Stem());
  if (c.exit != 0) {
    EXPECT_THAT(r.err, HasSubstr("is in the way"));
    EXPECT_EQ(info.segmentHookStates[1], rec::kHookFailed);
    EXPECT_EQ(ListDir(rec_), left);
    if (c.zst == LeftCompressionCase::kNoneTemporaryALink) {
      EXPECT_EQ(ReadFile(Path("elsewhere")), std::vector<unsigned char>{'e'});
    }
    return;
  }
  EXPECT_EQ(ListDir(rec_), (std::vector<std::string>{"run.dat.mmfrec", "run.dat.zst",
                                                     "run1.dat.zst", "run2.dat.zst"}));
  EXPECT_EQ(info.segmentHookStates[1], rec::kHookDone | rec::kHookOutputMoved);
  const ToolResult cat = Mmfcat({Stem(), "dat"});
  ExpectExit(cat, 0);
  EXPECT_TRUE(cat.out == whole.out);
  ExpectExit(Mmfcat({"--verify", Stem(), "dat"}), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MmfwriteLeftCompressionTest,
    ::testing::Values(
        LeftCompressionCase{"TemporaryLeft", true, LeftCompressionCase::kTemporaryHalf,
                            rec::kHookPending, 0},
        LeftCompressionCase{"FailedBefore", true, LeftCompressionCase::kNone, rec::kHookFailed, 0},
        LeftCompressionCase{"WholeBesideItsSegment", true, LeftCompressionCase::kWhole,
                            rec::kHookPending, 0},
        LeftCompressionCase{"WholeInItsPlace", false, LeftCompressionCase::kWhole,
                            rec::kHookPending, 0},
        LeftCompressionCase{"CutUnderItsOwnName", true, LeftCompressionCase::kHalf,
                            rec::kHookPending, 1},
        LeftCompressionCase{"ALinkInPlaceOfItsTemporary", true,
                            LeftCompressionCase::kNoneTemporaryALink, rec::kHookPending, 1}));

// A hook that finished (gzip ran: run1.dat.gz holds the bytes, run1.dat is
// gone) before its recorder could note it: --recover finds the output in
// place and notes it done, without running the command on a missing file;
// --list shows a hook that failed, and one left pending, beside the
// segment.
TEST_F(MmfwriteTest, RecoverNotesAFinishedHookDoneAndListMarksHookStates) {
  const std::vector<std::string> gzip = {"--on-close", "gzip \"$1\"", "--on-close-output",
                                         "{}.gz",      Stem(),        "dat"};
  std::vector<std::string> first = {"--generate", "300000", "--max-size", "128K"};
  first.insert(first.end(), gzip.begin(), gzip.end());
  ExpectExit(RunTool(Launch(first)), 0);
  const rec::Names names{Stem(), "dat", false};
  ASSERT_EQ(rec::SetSegmentHookState(names, 1, rec::kHookPending), rec::Result::kOk);
  ASSERT_EQ(rec::SetSegmentHookState(names, 2, rec::kHookFailed), rec::Result::kOk);

  const ToolResult list = Mmfcat({"--list", Stem(), "dat"});
  ExpectExit(list, 0);
  std::istringstream lines(list.out);
  std::string line;
  std::vector<std::string> marks;
  while (std::getline(lines, line)) {
    if (line.find("(hook ") != std::string::npos) marks.push_back(line.substr(line.find("(hook ")));
  }
  EXPECT_THAT(marks,
              ElementsAreArray(std::vector<std::string>{
                  "(hook pending)", "(hook failed: mmfwrite --recover or --append runs it again)"}))
      << list.out;

  std::vector<std::string> recover = {"--recover"};
  recover.insert(recover.end(), gzip.begin(), gzip.end());
  const ToolResult r = RunTool(Launch(recover));
  ExpectExit(r, 0);
  EXPECT_THAT(r.err, HasSubstr("the hooks of 2 closed segments had finished"));
  EXPECT_EQ(RecordOf(Stem()).segmentHookStates,
            std::vector<std::uint32_t>(3, rec::kHookDone | rec::kHookOutputMoved));
  const ToolResult cat = Mmfcat({Stem(), "dat"});
  ExpectExit(cat, 0);
  EXPECT_EQ(cat.out.size(), 300000u);
  const ToolResult after = Mmfcat({"--list", Stem(), "dat"});
  EXPECT_THAT(after.out, Not(HasSubstr("(hook ")));
}

// A stop signal while hooks run ends the recording: the record is closed
// with every byte, the hook that runs is waited for a bounded time (it
// ends within it, or is left running), no other hook starts, and the
// hooks that did not finish are noted pending in the record, for the next
// run, which runs them. The first hook blocks on a FIFO the test holds:
// at the end of the input, or with the queue full behind it.
TEST_F(MmfwriteTest, StopSignalWhileHooksRunEndsTheRecording) {
  struct StopCase {
    const char* what;
    int signal;
    std::string size;     // --generate
    std::string waitFor;  // what the tool says before the signal
    bool release;         // the hook ends while the tool waits for it
  };
  const std::vector<StopCase> cases = {
      {"hook hangs at the end", SIGTERM, "300000", "hook " + Stem() + ".dat", false},
      {"hook ends within the wait", SIGINT, "300000", "hook " + Stem() + ".dat", true},
      {"full queue", SIGHUP, "9M", "64 closed segments are waiting for their command", true},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(rec_);
    fs::create_directory(rec_);
    const std::string gate = Path("gate");
    fs::remove(gate);
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    ToolProcess tool(Launch(
        {"--generate", c.size, "--max-size", "128K", "--on-close",
         "echo \"hook $1\" >&2; case \"$1\" in */run.dat) cat '" + gate + "' >/dev/null;; esac",
         Stem(), "dat"}));
    EXPECT_TRUE(tool.WaitForErr(c.waitFor));
    tool.Signal(c.signal);
    EXPECT_TRUE(tool.WaitForErr("stopping: waiting up to "));
    const auto release = [&] {
      const int fd = ::open(gate.c_str(), O_WRONLY | O_CLOEXEC);
      EXPECT_GE(fd, 0) << std::strerror(errno);
      if (fd >= 0) ::close(fd);
    };
    if (c.release) {
      release();
    } else {
      // The tool ends while the hook still runs.
      EXPECT_EQ(tool.WaitForExit().exitCode, 128 + c.signal);
      release();
    }
    const ToolResult r = tool.Wait();
    ExpectExit(r, 128 + c.signal);
    const rec::RecordInfo info = RecordOf(Stem());
    EXPECT_EQ(info.state, rec::RecordState::kClosed);
    ASSERT_GT(info.counter, 0);
    const ToolResult cat = Mmfcat({Stem(), "dat"});
    ExpectExit(cat, 0);
    EXPECT_EQ(static_cast<std::int64_t>(cat.out.size()), info.total);
    EXPECT_EQ(FirstWrongWord(std::vector<unsigned char>(cat.out.begin(), cat.out.end())), -1);
    // The first hook done when it ended in time; every other one pending.
    std::vector<std::uint32_t> states(static_cast<std::size_t>(info.counter) + 1,
                                      rec::kHookPending);
    if (c.release) states[0] = rec::kHookDone;
    EXPECT_EQ(info.segmentHookStates, states);
    const std::size_t left = states.size() - (c.release ? 1 : 0);
    EXPECT_THAT(r.err, HasSubstr("the hooks of " + std::to_string(left) +
                                 " segments are left pending in the record"));
    EXPECT_EQ(r.err.find("left running") != std::string::npos, !c.release) << r.err;
    // The next run runs exactly those, in order.
    const std::string log = Path("log");
    fs::remove(log);
    ExpectExit(
        RunTool(Launch({"--recover", "--on-close", "echo \"$1\" >> '" + log + "'", Stem(), "dat"})),
        0);
    std::vector<std::string> all = AllSegments(Stem());
    if (c.release) all.erase(all.begin());
    EXPECT_THAT(LogLines(log), ElementsAreArray(all));
  }
}

// A stop signal while the hooks a killed recorder left pending run, first
// thing in --append and --recover, ends that run as it ends a recording's
// hooks: the hook that runs is waited for a bounded time and left running,
// no other starts, the tool exits by the signal's status with the record
// closed and its bytes those the killed recorder committed, every hook
// still noted pending; a later --recover runs them all. The first hook
// blocks on a FIFO the test holds.
TEST_F(MmfwriteTest, StopSignalWhileThePendingHooksRunEndsTheRun) {
  struct PendingStopCase {
    const char* what;
    std::vector<std::string> run;  // before the hook options
  };
  const std::vector<PendingStopCase> cases = {
      {"--append", {"--append", "--generate", "300000"}},
      {"--recover", {"--recover"}},
  };
  for (const PendingStopCase& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(rec_);
    fs::create_directory(rec_);
    for (const char* fifo : {"gate", "gate2"}) fs::remove(Path(fifo));
    const rec::RecordInfo dead = KillWithHooksPending(Path("gate"), Stem());
    ASSERT_EQ(dead.state, rec::RecordState::kLive);
    const std::string gate = Path("gate2");
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    std::vector<std::string> args = c.run;
    for (const std::string& a :
         {std::string("--on-close"),
          "echo \"hook $1\" >&2; case \"$1\" in */run.dat) cat '" + gate + "' >/dev/null;; esac",
          Stem(), std::string("dat")}) {
      args.push_back(a);
    }
    ToolProcess tool(Launch(args));
    EXPECT_TRUE(tool.WaitForErr("hook " + Stem() + ".dat"));
    tool.Signal(SIGTERM);
    const bool stopping = tool.WaitForErr("stopping: waiting up to ");
    EXPECT_TRUE(stopping);
    // The tool ends while the hook still runs.
    if (stopping) {
      EXPECT_EQ(tool.WaitForExit().exitCode, 128 + SIGTERM);
    }
    const int release = ::open(gate.c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_GE(release, 0) << std::strerror(errno);
    if (release >= 0) ::close(release);
    const ToolResult r = tool.Wait();
    ExpectExit(r, 128 + SIGTERM);
    EXPECT_THAT(r.err, HasSubstr("left running"));
    EXPECT_THAT(r.err, Not(HasSubstr("hook " + Stem() + "1.dat")));
    const rec::RecordInfo info = RecordOf(Stem());
    EXPECT_EQ(info.state, rec::RecordState::kClosed);
    EXPECT_EQ(info.total, dead.total);
    const ToolResult cat = Mmfcat({Stem(), "dat"});
    ExpectExit(cat, 0);
    const auto input = Pattern(300000, 12);
    EXPECT_EQ(std::vector<unsigned char>(cat.out.begin(), cat.out.end()),
              std::vector<unsigned char>(input.begin(), input.begin() + dead.total));
    const std::vector<std::string> all = AllSegments(Stem());
    EXPECT_EQ(info.segmentHookStates, std::vector<std::uint32_t>(all.size(), rec::kHookPending));
    EXPECT_THAT(r.err, HasSubstr("SIGTERM: the hooks of " + std::to_string(all.size()) +
                                 " segments are left pending in the record"));
    // The next run runs them all, in order.
    const std::string log = Path("log");
    fs::remove(log);
    ExpectExit(
        RunTool(Launch({"--recover", "--on-close", "echo \"$1\" >> '" + log + "'", Stem(), "dat"})),
        0);
    EXPECT_THAT(LogLines(log), ElementsAreArray(all));
    EXPECT_EQ(RecordOf(Stem()).segmentHookStates,
              std::vector<std::uint32_t>(all.size(), rec::kHookDone));
  }
}

// No process the tool starts holds a descriptor of the recording, not even
// before it execs: the hooks are started by a process that has none. A
// hook shows what its parent holds, and while it still runs the recorder is
// killed: the next --append takes the recording at once.
TEST_F(MmfwriteTest, HooksHoldNothingOfAKilledRecordersRecording) {
  const std::string gate = Path("gate");
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  const std::string held = Path("held");
  ToolLaunch launch =
      Launch({"--max-size", "128K", "--on-close",
              "case \"$1\" in */run.dat) for f in /proc/$PPID/fd/*; do readlink \"$f\"; done > '" +
                  held + "'; echo \"hook $1\" >&2; cat '" + gate + "' >/dev/null;; esac",
              Stem(), "dat"});
  launch.stdinPipe = true;
  ToolProcess tool(launch);
  const auto input = Pattern(300000, 13);
  ASSERT_TRUE(tool.Feed(input.data(), input.size()));
  ASSERT_TRUE(tool.WaitForErr("hook " + Stem() + ".dat"));
  for (const std::string& file : LogLines(held)) {
    EXPECT_EQ(file.find(rec_.string()), std::string::npos) << "the hook's parent holds " << file;
  }
  tool.Signal(SIGKILL);
  EXPECT_EQ(tool.WaitForExit().signal, SIGKILL);
  // The hook still runs.
  EXPECT_FALSE(RecordOf(Stem()).locked);
  const ToolResult next =
      RunTool(Launch({"--append", "--generate", "1000", "--on-close", "true", Stem(), "dat"}));
  ExpectExit(next, 0);
  EXPECT_THAT(next.err, Not(HasSubstr("held by a live recorder")));
  const int release = ::open(gate.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(release, 0) << std::strerror(errno);
  ::close(release);
  (void)tool.Wait();
}

// A run whose record went while it ran (a hook removed it) has no
// recording to show for it: exit 1, with one line that says so; also when
// --keep cannot remove segments because of it.
TEST_F(MmfwriteTest, RecordGoneDuringTheRunIsAFailure) {
  const std::string record = rec::RecordPath({Stem(), "dat", false});
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{}, std::vector<std::string>{"--keep", "1"}}) {
    SCOPED_TRACE(extra.empty() ? "hook" : "--keep");
    fs::remove_all(rec_);
    fs::create_directory(rec_);
    std::vector<std::string> args = {"--generate", "300000",     "--max-size",
                                     "128K",       "--on-close", "rm -f '" + record + "'"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {Stem(), "dat"});
    const ToolResult r = RunTool(Launch(args));
    ExpectExit(r, 1);
    EXPECT_THAT(r.err, HasSubstr("the record '" + record + "' is gone"));
  }
}

// Rotation on a schedule: input arriving in three bursts, each once the
// one before is recorded and the rotation period has passed since, lands in
// three segments whose counter runs on; idle time makes no empty segment.
TEST_F(MmfwriteTest, RotateEveryStartsTheNextSegmentOnSchedule) {
  constexpr auto kPeriod = std::chrono::milliseconds(400);
  ToolLaunch launch = Launch({"--rotate-every", "400ms", Stem(), "dat"});
  launch.stdinPipe = true;
  ToolProcess tool(launch);
  ExpectOneSegmentPerBurst(&tool, [&](int) {
    // The schedule is what is tested: the period itself must pass (the
    // tool took the burst's first byte before it was recorded).
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + kPeriod);
  });
}

// --rotate-every 1s --rotate-align: each segment holds the blocks of one
// second of the wall clock. Blocks are fed one at a time, each once the one
// before is recorded, until the record names a fourth segment; the time
// before a block is fed and after it is recorded bound when the tool took
// it. Two blocks a second's boundary lies between are in different
// segments, two within one second in the same one.
TEST_F(MmfwriteTest, RotateAlignEndsSegmentsAtTheClocksBoundaries) {
  namespace rec = MemMappedFileIO::recording;
  using WallClock = std::chrono::system_clock;
  ToolLaunch launch = Launch({"--rotate-every", "1s", "--rotate-align", Stem(), "dat"});
  launch.stdinPipe = true;
  ToolProcess tool(launch);
  struct Block {
    std::int64_t offset;
    std::int64_t fedSecond;      // whole second before it was fed
    std::int64_t recordedSecond;  // whole second once it was recorded
  };
  const auto second = [] {
    return std::chrono::floor<std::chrono::seconds>(WallClock::now().time_since_epoch()).count();
  };
  std::vector<Block> blocks;
  std::vector<unsigned char> all;
  rec::Reader reader;
  rec::FollowOptions follow;
  follow.waitForStart = std::chrono::seconds(60);
  constexpr std::size_t kBlock = 4096;
  std::vector<unsigned char> buffer(kBlock);
  bool started = false;
  while (blocks.size() < 100000) {
    const auto block = Pattern(kBlock, static_cast<int>(blocks.size()));
    Block b{static_cast<std::int64_t>(all.size()), second(), 0};
    ASSERT_TRUE(tool.Feed(block.data(), block.size()));
    all.insert(all.end(), block.begin(), block.end());
    if (!started) {
      ASSERT_EQ(reader.Follow({Stem(), "dat", false}, follow), rec::Result::kOk);
      started = true;
    }
    while (reader.Position() < static_cast<std::int64_t>(all.size())) {
      ASSERT_GT(reader.Read(buffer.data(), static_cast<std::int64_t>(buffer.size())), 0)
          << reader.LastError().message;
    }
    b.recordedSecond = second();
    blocks.push_back(b);
    rec::RecordInfo live;
    ASSERT_EQ(rec::ReadRecord({Stem(), "dat", false}, &live), rec::Result::kOk);
    if (live.counter >= 3) break;
  }
  tool.CloseStdin();
  ExpectExit(tool.Wait(), 0);
  rec::RecordInfo info;
  ASSERT_EQ(rec::ReadRecord({Stem(), "dat", false}, &info), rec::Result::kOk);
  ASSERT_GE(info.counter, 3);
  // Where each segment starts in the stream.
  std::vector<std::int64_t> starts = {0};
  for (const std::int64_t length : info.segmentLengths) starts.push_back(starts.back() + length);
  const auto segmentOf = [&](std::int64_t offset) {
    return static_cast<int>(std::upper_bound(starts.begin(), starts.end(), offset) -
                            starts.begin()) - 1;
  };
  for (std::size_t i = 0; i + 1 < blocks.size(); ++i) {
    const Block& a = blocks[i];
    const Block& b = blocks[i + 1];
    ASSERT_EQ(segmentOf(a.offset), segmentOf(a.offset + kBlock - 1)) << "a block was split";
    if (a.recordedSecond < b.fedSecond) {
      EXPECT_LT(segmentOf(a.offset), segmentOf(b.offset)) << "block " << i;
    }
    if (a.fedSecond == b.recordedSecond) {
      EXPECT_EQ(segmentOf(a.offset), segmentOf(b.offset)) << "block " << i;
    }
  }
  EXPECT_TRUE(Reassemble() == all);
}

// The JSON summary, read back with Python's parser.
TEST_F(MmfwriteTest, SummaryJson) {
  const std::string json = Path("summary.json");
  const ToolResult r = RunTool(
      Launch({"--generate", "2500000", "--max-size", "1M", "--summary-json", json, Stem(), "dat"}));
  ExpectExit(r, 0);
  const std::string script = Path("read.py");
  {
    std::ofstream py(script);
    py << "import json, sys\n"
          "d = json.load(open(sys.argv[1]))\n"
          "print(d['total_bytes'], d['segment_count'], d['exit_cause'], d['exit_status'],\n"
          "      d['bytes_per_second'] > 0, d['seconds'] > 0, d['max_size'], d['step'])\n"
          "for s in d['segments']:\n"
          "    print(s['path'], s['size'], s['removed'])\n"
          "for s in d['segments']:\n"
          "    print(s['first_time'], s['first_time_ns'], s['last_time'], s['last_time_ns'])\n";
  }
  const std::string out = Path("read.out");
  ASSERT_EQ(std::system(("python3 '" + script + "' '" + json + "' > '" + out + "'").c_str()), 0);
  const std::string prefix = (rec_ / "run").string();
  std::vector<std::string> expected = {
      "2500000 3 done 0 True True 1048576 1048576", prefix + ".dat 1048576 False",
      prefix + "1.dat 1048576 False", prefix + "2.dat 402848 False"};
  // Each segment's times, as the record holds them (None where unknown).
  namespace rec = MemMappedFileIO::recording;
  rec::RecordInfo info;
  ASSERT_EQ(rec::ReadRecord(rec::Names{prefix, "dat", false}, &info), rec::Result::kOk);
  ASSERT_EQ(info.segmentFirstTimes.size(), 3u);
  for (std::size_t c = 0; c < 3; ++c) {
    std::string line;
    for (const std::int64_t t : {info.segmentFirstTimes[c], info.segmentLastTimes[c]}) {
      if (!line.empty()) line += ' ';
      line += t > 0 ? mmfwrite::FormatTime(t, 9) + " " + std::to_string(t) : "None None";
    }
    expected.push_back(line);
  }
  EXPECT_THAT(LogLines(out), ElementsAreArray(expected));
}

// The JSON summary has exactly the members mmfwrite(1) documents, in its
// order and of its types, and writes a name with control characters and
// letters beyond ASCII as mmfwrite always has (\u00XX, and the UTF-8 bytes).
TEST_F(MmfwriteTest, SummaryJsonFollowsItsManualPage) {
  using json = nlohmann::ordered_json;  // keeps the members in their order
  struct Member {
    const char* name;
    json::value_t type;  // number_unsigned stands for any integer
  };
  const std::vector<Member> top = {{"stem", json::value_t::string},
                                   {"extension", json::value_t::string},
                                   {"enumerate_extension", json::value_t::boolean},
                                   {"max_size", json::value_t::number_unsigned},
                                   {"step", json::value_t::number_unsigned},
                                   {"segments", json::value_t::array},
                                   {"segment_count", json::value_t::number_unsigned},
                                   {"total_bytes", json::value_t::number_unsigned},
                                   {"seconds", json::value_t::number_float},
                                   {"bytes_per_second", json::value_t::number_unsigned},
                                   {"on_close_failures", json::value_t::number_unsigned},
                                   {"exit_cause", json::value_t::string},
                                   {"message", json::value_t::string},
                                   {"exit_status", json::value_t::number_unsigned}};
  const std::vector<Member> segment = {{"path", json::value_t::string},
                                       {"size", json::value_t::number_unsigned},
                                       {"removed", json::value_t::boolean},
                                       {"first_time", json::value_t::string},
                                       {"first_time_ns", json::value_t::number_unsigned},
                                       {"last_time", json::value_t::string},
                                       {"last_time_ns", json::value_t::number_unsigned}};
  const auto matches = [](const json& value, json::value_t type) {
    if (type == json::value_t::number_unsigned) return value.is_number_integer();
    if (type == json::value_t::number_float) return value.is_number();
    return value.type() == type;
  };
  const auto expectMembers = [&](const json& object, const std::vector<Member>& members) {
    ASSERT_TRUE(object.is_object());
    std::vector<std::string> names;
    for (const auto& item : object.items()) names.push_back(item.key());
    std::vector<std::string> documented;
    for (const Member& m : members) documented.emplace_back(m.name);
    EXPECT_THAT(names, ElementsAreArray(documented));
    for (const Member& m : members) {
      if (object.contains(m.name)) {
        EXPECT_TRUE(matches(object[m.name], m.type)) << m.name;
      }
    }
  };

  // The manual page's section names each member.
  const auto page = ReadFile(MMFWRITE_MANUAL);
  const std::string manual(page.begin(), page.end());
  const auto at = manual.find(".SH SUMMARY JSON");
  ASSERT_NE(at, std::string::npos) << "mmfwrite(1) has no SUMMARY JSON section";
  const std::string section = manual.substr(at, manual.find(".SH ", at + 1) - at);
  for (const auto* members : {&top, &segment}) {
    for (const Member& m : *members) {
      EXPECT_NE(section.find(m.name), std::string::npos) << m.name << " is not in mmfwrite(1)";
    }
  }

  // A stem with a tab, a control character and an e acute.
  const std::string stem = (rec_ / "r\t\x01\xC3\xA9").string();
  const std::string file = Path("summary.json");
  ExpectExit(RunTool(Launch({"--quiet", "--generate", "300000", "--max-size", "128K",
                             "--summary-json", file, stem, "dat"})),
             0);
  const auto bytes = mmf_test::ReadFile(file);
  const std::string text(bytes.begin(), bytes.end());
  EXPECT_NE(text.find("r\\u0009\\u0001\xC3\xA9\""), std::string::npos) << text;
  const json summary = json::parse(text, nullptr, false);
  ASSERT_FALSE(summary.is_discarded()) << text;
  expectMembers(summary, top);
  ASSERT_EQ(summary["segments"].size(), 3u);
  EXPECT_EQ(summary["segment_count"], 3);
  for (const json& s : summary["segments"]) expectMembers(s, segment);
  EXPECT_EQ(summary["stem"], stem);
  EXPECT_EQ(summary["exit_cause"], "done");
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

// --- Signals ----------------------------------------------------------------

struct SignalCase {
  const char* what;
  int signal;
  bool streaming;  // the producer is still writing when the signal comes
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.what; }

class MmfwriteSignalTest : public MmfwriteTest, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(MmfwriteSignalTest, StopsCleanlyWithTrimmedPrefix) {
  const SignalCase& c = GetParam();
  const auto stream = Pattern(8 << 20, 11);
  ToolLaunch launch = Launch({"--max-size", "1M", "--step", "256K", Stem(), "dat"});
  launch.stdinPipe = true;
  ToolProcess tool(launch);

  std::size_t fed = 0;
  const std::size_t before = 3 << 20;
  ASSERT_TRUE(tool.Feed(stream.data(), before));
  fed = before;
  if (c.streaming) {
    // Keep the pipe full from another thread, the stream repeated without
    // end, until the tool has exited and the pipe breaks.
    std::thread producer([&] {
      for (;;) {
        const std::size_t at = fed % stream.size();
        const std::size_t n = std::min<std::size_t>(65536, stream.size() - at);
        if (!tool.Feed(stream.data() + at, n)) break;
        fed += n;
      }
    });
    // Signal once the tool is well into the stream the producer keeps up.
    EXPECT_TRUE(WaitUntilRecorded(static_cast<std::int64_t>(before) + (1 << 20)));
    tool.Signal(c.signal);
    // The signal alone must end it: standard input stays open.
    const ToolResult r = tool.Wait(/*closeStdin=*/false);
    producer.join();
    ExpectExit(r, 128 + c.signal);
    EXPECT_THAT(r.err, HasSubstr("stopped by"));
    const auto all = Reassemble();
    // All but what the pipe held was read, and all that was read is there.
    ASSERT_GE(all.size(), before - (1 << 20));
    ASSERT_LE(all.size(), fed);
    std::size_t wrong = 0;
    while (wrong < all.size() && all[wrong] == stream[wrong % stream.size()]) ++wrong;
    EXPECT_EQ(wrong, all.size()) << "segments are not a prefix of the stream";
    EXPECT_EQ(SummarySegments(r.err), Segments());
    for (const Segment& s : Segments()) EXPECT_LE(s.size, 1 << 20) << s.name;
    return;
  }
  // Idle: wait until the tool has recorded everything, then signal while it
  // waits for more. Every byte it read must be in the segments.
  ASSERT_TRUE(WaitUntilRecorded(static_cast<std::int64_t>(before)));
  tool.Signal(c.signal);
  // Standard input stays open: the tool must stop on the signal alone.
  const ToolResult r = tool.Wait(/*closeStdin=*/false);
  ExpectExit(r, 128 + c.signal);
  EXPECT_EQ(r.out, "");
  const auto all = Reassemble();
  ASSERT_EQ(all.size(), before);
  EXPECT_TRUE(std::equal(all.begin(), all.end(), stream.begin()));
  EXPECT_THAT(Segments(), ElementsAreArray(std::vector<Segment>{
                              {"run.dat", kMiB}, {"run1.dat", kMiB}, {"run2.dat", kMiB}}));
  EXPECT_THAT(r.err, HasSubstr(std::to_string(before) + " bytes"));
}

// SIGUSR1 ends the current segment and starts the next, the counter
// running on, and the recording goes on; SIGUSR2 is ignored. Each burst of
// input lands in its own segment.
TEST_F(MmfwriteTest, Sigusr1StartsTheNextSegmentAndSigusr2IsIgnored) {
  ToolLaunch launch = Launch({Stem(), "dat"});
  launch.stdinPipe = true;
  ToolProcess tool(launch);
  ExpectOneSegmentPerBurst(&tool, [&](int) {
    tool.Signal(SIGUSR2);
    tool.Signal(SIGUSR1);
  });
  const ToolResult r = tool.Wait();
  for (const char* next : {"run1.dat", "run2.dat"}) {
    EXPECT_THAT(r.err, HasSubstr("now writing '" + (rec_ / next).string() + "'"));
  }
}

// SIGUSR1 starts the next segment with the next block: one just before the
// end of the input, or a second one with nothing written since the first,
// starts no empty segment.
TEST_F(MmfwriteTest, Sigusr1StartsNoEmptySegment) {
  ToolLaunch launch = Launch({Stem(), "dat"});
  launch.stdinPipe = true;
  ToolProcess tool(launch);
  const auto input = Pattern(200000, 21);
  ASSERT_TRUE(tool.Feed(input.data(), 100000));
  ASSERT_TRUE(WaitUntilRecorded(100000));
  tool.Signal(SIGUSR1);
  tool.Signal(SIGUSR1);
  ASSERT_TRUE(tool.Feed(input.data() + 100000, 100000));
  ASSERT_TRUE(WaitUntilRecorded(200000));
  tool.Signal(SIGUSR1);
  const ToolResult r = tool.Wait();
  ExpectExit(r, 0);
  EXPECT_TRUE(Reassemble() == input);
  EXPECT_THAT(Segments(),
              ElementsAreArray(std::vector<Segment>{{"run.dat", 100000}, {"run1.dat", 100000}}));
  EXPECT_EQ(RecordOf(Stem()).counter, 1);
}

// The recorder ignores SIGUSR2; its hook commands do not inherit that.
TEST_F(MmfwriteTest, HookCommandsStartWithSigusr2AtItsDefault) {
  const std::string log = Path("log");
  ExpectExit(RunTool(Launch({"--generate", "1000", "--on-close",
                             "grep SigIgn /proc/self/status >> '" + log + "'", Stem(), "dat"})),
             0);
  const std::vector<std::string> lines = LogLines(log);
  ASSERT_EQ(lines.size(), 1u);
  const std::uint64_t ignored = std::stoull(lines[0].substr(lines[0].find_last_of(" \t") + 1),
                                            nullptr, 16);
  EXPECT_EQ(ignored & (std::uint64_t{1} << (SIGUSR2 - 1)), 0u) << lines[0];
}

// Under a service manager: READY=1 once the recording is live, WATCHDOG=1
// pings when WATCHDOG_USEC asks for them (none otherwise), STOPPING=1 at
// the end. A datagram socket stands in for systemd's notify socket.
TEST_F(MmfwriteTest, TellsTheServiceManagerReadyWatchdogAndStopping) {
  const std::string socketPath = Path("notify");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socketPath.size(), sizeof address.sun_path) << socketPath;
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  const int listener = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // The next message, or "" when none comes within a minute.
  const auto next = [listener]() -> std::string {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 60000) != 1) return "";
    char buffer[4096];
    const ssize_t n = ::recv(listener, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
  };
  for (const bool watchdog : {true, false}) {
    SCOPED_TRACE(watchdog ? "with watchdog" : "without watchdog");
    fs::remove_all(rec_);
    fs::create_directory(rec_);
    ToolLaunch launch = Launch({Stem(), "dat"});
    launch.stdinPipe = true;
    launch.env = {"NOTIFY_SOCKET=" + socketPath};
    if (watchdog) launch.env.push_back("WATCHDOG_USEC=100000");
    ToolProcess tool(launch);
    EXPECT_EQ(next().rfind("READY=1\n", 0), 0u);
    EXPECT_TRUE(fs::exists(rec_ / "run.dat.mmfrec")) << "ready before the recording was live";
    if (watchdog) {
      // Pings go on while the tool waits for input.
      for (int i = 0; i < 3; ++i) EXPECT_EQ(next(), "WATCHDOG=1");
    }
    const auto input = Pattern(100000, 2);
    ASSERT_TRUE(tool.Feed(input.data(), input.size()));
    tool.CloseStdin();
    std::string message;
    do {
      message = next();
    } while (watchdog && message == "WATCHDOG=1");
    EXPECT_EQ(message, "STOPPING=1");
    ExpectExit(tool.Wait(), 0);
    EXPECT_TRUE(Reassemble() == input);
  }
  ::close(listener);
}

// Generated input never waits, so the signal is only seen between blocks.
TEST_F(MmfwriteTest, SignalStopsGeneratedStream) {
  const std::string json = Path("summary.json");
  ToolProcess tool(
      Launch({"--generate", "1G", "--max-size", "64M", "--summary-json", json, Stem(), "bin"}));
  // Signal once the stream is under way.
  EXPECT_TRUE(WaitUntilRecorded(1 << 20, "bin"));
  tool.Signal(SIGTERM);
  const ToolResult r = tool.Wait();
  ExpectExit(r, 128 + SIGTERM);
  EXPECT_THAT(r.err, HasSubstr("stopped by SIGTERM"));
  const auto summary = ReadFile(json);
  EXPECT_THAT(std::string(summary.begin(), summary.end()),
              HasSubstr("\"exit_cause\": \"SIGTERM\""));
  const auto all = Reassemble();
  EXPECT_LT(all.size(), std::size_t{1} << 30);
  EXPECT_EQ(FirstWrongWord(all), -1) << "segment content is not a prefix of the stream";
  EXPECT_EQ(SummarySegments(r.err), Segments());
}

// A standard error whose reader has gone (a closed log pipe) is not a
// failure of the recording: the tool records all of it, closes the record
// and exits with the recording's status, also when its first line is
// --append's.
TEST_F(MmfwriteTest, LostStandardErrorIsNoFailureOfTheRecording) {
  struct LostCase {
    const char* what;
    std::vector<std::string> args;
    std::int64_t total;  // bytes of the recording after the run
  };
  const std::vector<LostCase> cases = {
      {"new", {"--generate", "3M", "--max-size", "1M", Stem(), "dat"}, 3 << 20},
      {"--append", {"--append", "--generate", "1M", "--max-size", "1M", Stem(), "dat"}, 4 << 20},
  };
  for (const LostCase& c : cases) {
    SCOPED_TRACE(c.what);
    ToolLaunch launch = Launch(c.args);
    launch.stderrLost = true;
    const ToolResult r = RunTool(launch);
    ExpectExit(r, 0);
    const rec::RecordInfo info = RecordOf(Stem());
    EXPECT_EQ(info.state, rec::RecordState::kClosed);
    EXPECT_EQ(info.total, c.total);
  }
  const ToolResult cat = Mmfcat({Stem(), "dat"});
  ExpectExit(cat, 0);
  EXPECT_EQ(cat.out.size(), std::size_t{4} << 20);
}

INSTANTIATE_TEST_SUITE_P(Cases, MmfwriteSignalTest,
                         ::testing::Values(SignalCase{"TermWhileStreaming", SIGTERM, true},
                                           SignalCase{"IntWhileStreaming", SIGINT, true},
                                           SignalCase{"TermWhileIdle", SIGTERM, false},
                                           SignalCase{"IntWhileIdle", SIGINT, false},
                                           SignalCase{"HupWhileStreaming", SIGHUP, true},
                                           SignalCase{"HupWhileIdle", SIGHUP, false}),
                         [](const auto& p) { return std::string(p.param.what); });

// --- The progress line on a terminal --------------------------------------

// Redraws of the progress line in what a terminal showed: carriage
// returns that neither clear the line nor belong to the terminal's "\r\n".
std::size_t Redraws(const std::string& shown) {
  std::size_t redraws = 0;
  for (std::size_t at = shown.find('\r'); at != std::string::npos; at = shown.find('\r', at + 1)) {
    if (shown.compare(at + 1, 3, "\x1b[K") != 0 && shown.compare(at + 1, 1, "\n") != 0) {
      ++redraws;
    }
  }
  return redraws;
}

// mmfwrite with standard error on a terminal and standard input from a
// pipe fed in 15 chunks of 100000 bytes; the first three each once the
// terminal shows one more redraw of the line (with --quiet, none comes).
ToolResult RunOnTerminal(ToolLaunch launch) {
  launch.stdinPipe = true;
  launch.stderrTerminal = true;
  const bool quiet = std::find(launch.args.begin(), launch.args.end(), "--quiet") !=
                     launch.args.end();
  ToolProcess tool(launch);
  const std::vector<unsigned char> chunk(100000, 0x5A);
  for (std::size_t i = 0; i < 15; ++i) {
    if (!tool.Feed(chunk.data(), chunk.size())) break;
    if (!quiet && i < 3) {
      EXPECT_TRUE(tool.WaitForErr([i](const std::string& shown) { return Redraws(shown) > i; }));
    }
  }
  return tool.Wait();
}

TEST_F(MmfwriteTest, ProgressLineOnTerminal) {
  const ToolResult r = RunOnTerminal(Launch({"--max-size", "512K", Stem(), "dat"}));
  const std::string& shown = r.err;
  ExpectExit(r, 0);
  // Several redraws of one line, each with bytes, rate, segment and count.
  EXPECT_GE(Redraws(shown), 3u) << shown;
  EXPECT_THAT(shown, HasSubstr(" written  "));
  EXPECT_THAT(shown, HasSubstr("/s  segment run"));
  EXPECT_THAT(shown, HasSubstr(" segments, "));
  // The line is cleared before the summary, which ends the output.
  const std::size_t summary = shown.find("mmfwrite: 1500000 bytes");
  ASSERT_NE(summary, std::string::npos) << shown;
  EXPECT_EQ(shown.rfind("\r\x1b[K", summary), summary - 4);
  EXPECT_EQ(shown.find("written  ", summary), std::string::npos);
  EXPECT_EQ(r.out, "");
}

// A known total (generated here; a regular file as input alike) adds the
// share done and the time left. --keep 1 bounds the disk it takes; SIGINT
// ends it once the terminal shows such a line.
TEST_F(MmfwriteTest, ProgressShowsShareAndTimeLeftWhenTheTotalIsKnown) {
  ToolLaunch launch =
      Launch({"--generate", "64G", "--max-size", "64M", "--keep", "1", Stem(), "dat"});
  launch.stderrTerminal = true;
  ToolProcess tool(launch);
  const ::testing::Matcher<const std::string&> line = ::testing::ContainsRegex(
      "written  [^\r]*/s  [0-9]+\\.[0-9]%  [^\r]* left  segment run");
  EXPECT_TRUE(tool.WaitForErr([&](const std::string& shown) { return line.Matches(shown); }));
  tool.Signal(SIGINT);
  const ToolResult r = tool.Wait();
  ExpectExit(r, 128 + SIGINT);
  EXPECT_THAT(r.err, line);
}

TEST_F(MmfwriteTest, QuietShowsNoProgressOnTerminal) {
  const ToolResult r = RunOnTerminal(Launch({"--quiet", Stem(), "dat"}));
  ExpectExit(r, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(FileLength((rec_ / "run.dat").string()), 1500000);
}

}  // namespace
}  // namespace mmf_test
