// mmfwrite as a user runs it: retention: --keep, --keep-size, --keep-age, over this run and the
// runs before.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "MmfwriteTestSupport.h"
#include "recording/CraftedTimes.h"

namespace mmf_test {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// Nanoseconds since the Unix epoch, now.
std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// --- Retention --------------------------------------------------------------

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
        // The user guide's example with --keep: the outputs are what is kept.
        RetentionCase{"KeepWithGzip",
                      {"--keep", "2", "--on-close", "gzip \"$1\"", "--on-close-output", "{}.gz"},
                      {"run3.dat.gz", "run4.dat.gz"}},
        RetentionCase{"KeepWithZstd", {"--keep", "1", "--compress", "zstd"}, {"run4.dat.zst"}},
        // Three segments take 384 KiB, two 256 KiB.
        RetentionCase{"KeepSize", {"--keep-size", "300K"}, {"run3.dat", "run4.dat"}},
        // By the outputs' sizes: more than a whole segment's length fits.
        RetentionCase{
            "KeepSizeByOutputs",
            {"--keep-size", "128K", "--compress", "zstd"},
            {"run.dat.zst", "run1.dat.zst", "run2.dat.zst", "run3.dat.zst", "run4.dat.zst"}},
        // Nothing is a day old.
        RetentionCase{"KeepAgeOfADay",
                      {"--keep-age", "1d"},
                      {"run.dat", "run1.dat", "run2.dat", "run3.dat", "run4.dat"}}));

// A hook that takes each segment away without --on-close-output leaves
// nothing retention can count: every output stays, the record marks
// nothing removed, and the run says so once rather than once a segment.
TEST_F(MmfwriteTest, KeepSaysOnceWhenAHookLeavesNothingItCanCount) {
  const ToolResult r = RunTool(Launch({"--generate", "655360", "--max-size", "128K", "--keep", "2",
                                       "--on-close", "gzip \"$1\"", Stem(), "dat"}));
  ExpectExit(r, 0);
  EXPECT_THAT(r.err, Not(HasSubstr("cannot remove")));
  const std::string said = "no --on-close-output says where its bytes went";
  const auto first = r.err.find(said);
  ASSERT_NE(first, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(said, first + 1), std::string::npos) << r.err;
  EXPECT_EQ(ListDir(rec_), (std::vector<std::string>{"run.dat.gz", "run.dat.mmfrec", "run1.dat.gz",
                                                     "run2.dat.gz", "run3.dat.gz", "run4.dat.gz"}));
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
    removed.at(static_cast<std::size_t>(rec::SegmentCounter(
        {Stem(), "dat", false}, (rec_ / k.substr(0, k.find(".dat") + 4)).string()))) = false;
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

}  // namespace
}  // namespace mmf_test
