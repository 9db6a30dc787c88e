// mmfwrite as a user runs it: signals: stop, SIGUSR1's next segment, SIGUSR2, the service manager,
// a lost standard error.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "MmfwriteTestSupport.h"

namespace mmf_test {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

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
  const std::uint64_t ignored =
      std::stoull(lines[0].substr(lines[0].find_last_of(" \t") + 1), nullptr, 16);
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

}  // namespace
}  // namespace mmf_test
