// mmfwrite as a user runs it: the hooks a killed recorder left pending, run by --recover and
// --append, and stop signals while hooks run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "MemMappedFileIO/Recorder.h"
#include "MmfwriteTestSupport.h"
#include "recording/CraftedTimes.h"
#include "recording/RecordingTestSupport.h"

namespace mmf_test {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// A recorder killed while its hooks were pending: the first hook (of
// run.dat) held up reading a FIFO, the segments after it queued, the
// input still open (so that the record is live). Waits for the hook the
// killed recorder started to end; returns the record then. `gate`: where
// the FIFO goes.
rec::RecordInfo KillWithHooksPending(const std::string& gate, const std::string& stem) {
  EXPECT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  ToolLaunch launch;
  launch.program = MMFWRITE_PATH;
  launch.args = {
      "--max-size",
      "128K",
      "--on-close",
      "echo \"hook $1\" >&2; case \"$1\" in */run.dat) cat '" + gate + "' >/dev/null;; esac",
      stem,
      "dat"};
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
  for (std::int32_t c = 0; c <= info.counter; ++c)
    all.push_back(rec::SegmentPath({stem, "dat", false}, c));
  return all;
}

// --- Hooks left pending -----------------------------------------------------

// --recover without the hook options says how many hooks a killed
// recorder left pending; with them it runs each once, in order, and notes
// it in the record; a second run finds none.
TEST_F(MmfwriteTest, RecoverRunsTheHooksAKilledRecorderLeftPending) {
  ASSERT_EQ(KillWithHooksPending(Path("gate"), Stem()).state, rec::RecordState::kLive);
  const std::string log = Path("log");

  const ToolResult told = RunTool(Launch({"--recover", Stem(), "dat"}));
  ExpectExit(told, 0);
  EXPECT_THAT(told.err, HasSubstr("a hook that never finished; run them with: mmfwrite --recover "
                                  "--on-close CMD " +
                                  Stem() + " dat"));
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

}  // namespace
}  // namespace mmf_test
