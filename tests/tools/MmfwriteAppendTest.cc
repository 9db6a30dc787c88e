// mmfwrite as a user runs it: an earlier recording of the same names (refused, --overwrite),
// --append, the commit record, recovery and durability.
#include <unistd.h>

#include "MemMappedFileIO/Recorder.h"
#include "MmfwriteTestSupport.h"

namespace mmf_test {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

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

// A re-run with --append carries the recording on: its segments start at
// the counter after the last one, the first run's segments keep their
// bytes, and mmfcat reads both runs back as one stream, each segment
// checked. A re-run that gets no input leaves the recording as it was.
TEST_F(MmfwriteTest, AppendContinuesWithTheNextCounter) {
  for (const bool enumerate : {false, true}) {
    SCOPED_TRACE(enumerate ? "enumerated" : "plain");
    const auto name = [enumerate](int counter) {
      return enumerate      ? "run.dat" + std::to_string(counter)
             : counter == 0 ? std::string("run.dat")
                            : "run" + std::to_string(counter) + ".dat";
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
  EXPECT_THAT(r.err,
              HasSubstr("at segment " + std::to_string(dead.counter + 1) + " after 200000 bytes"));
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
      {"SegmentsWithoutRecord",
       {"run.dat", "run1.dat"},
       {},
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

}  // namespace
}  // namespace mmf_test
