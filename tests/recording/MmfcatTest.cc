// mmfcat as a user runs it: the stream in counter order on standard output,
// --list, and --follow of a live recording.
#include <algorithm>
#include <string>
#include <vector>

#include "RecordingTestSupport.h"
#include "support/ToolProcess.h"

namespace {

using namespace recording_test;
using mmf_test::Pattern;
using mmf_test::ToolLaunch;
using mmf_test::ToolProcess;
using mmf_test::ToolResult;
using rec::Names;
using rec::Recorder;
using rec::Result;
using Bytes = std::vector<unsigned char>;

class MmfcatTest : public mmf_test::TempDirTest {
 protected:
  static ToolLaunch Launch(const std::vector<std::string>& args) {
    ToolLaunch launch;
    launch.program = MMFCAT_PATH;
    launch.args = args;
    return launch;
  }
  // Runs mmfcat with `args` to its end; its exit status (128 + N for
  // signal N) goes to *status.
  static ToolResult Run(const std::vector<std::string>& args, int* status) {
    const ToolResult r = mmf_test::RunTool(Launch(args));
    *status = r.end.exited ? r.end.exitCode : 128 + r.end.signal;
    return r;
  }
  static Bytes BytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }
  // A recording of `data` appended in halves of a granule, one half per
  // segment.
  void Record(const Names& names, const Bytes& data) {
    Recorder r;
    ASSERT_EQ(r.Open(names, Options(kG, kG)), Result::kOk);
    for (std::size_t at = 0; at < data.size(); at += kG / 2) {
      const auto n = std::min<std::size_t>(kG / 2, data.size() - at);
      ASSERT_EQ(r.Append(data.data() + at, static_cast<std::int64_t>(n)), 0);
    }
    ASSERT_EQ(r.Close(), Result::kOk);
  }
};

TEST_F(MmfcatTest, WritesTheStreamInCounterOrderAndListsTheSegments) {
  const Bytes data = Pattern(static_cast<std::size_t>(12 * kG + 5), 21);
  int status = -1;
  for (const bool enumerate : {false, true}) {
    const Names names{Path("run"), "dat", enumerate};
    Record(names, data);
    std::vector<std::string> args = {names.stem, "dat"};
    if (enumerate) args.insert(args.begin(), "--enumerate-extension");
    ToolResult r = Run(args, &status);
    ASSERT_EQ(status, 0) << r.err;
    EXPECT_EQ(BytesOf(r.out), data);

    args.insert(args.begin(), "--list");
    r = Run(args, &status);
    ASSERT_EQ(status, 0) << r.err;
    EXPECT_NE(r.out.find("closed, 25 segments, " + std::to_string(data.size()) + " bytes"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(rec::SegmentPath(names, 24)), std::string::npos) << r.out;
  }
  const ToolResult none = Run({Path("none"), "dat"}, &status);
  EXPECT_EQ(status, 1);
  EXPECT_NE(none.err.find("no recording"), std::string::npos) << none.err;
  (void)Run({"--list", "--follow", Path("run"), "dat"}, &status);
  EXPECT_EQ(status, 2);
}

// mmfcat started before the recording, which it waits for, hands out each
// append's bytes while the recording is live (the test appends the next
// piece only once mmfcat has written the one before) and ends at its close.
TEST_F(MmfcatTest, FollowsALiveRecordingToItsEnd) {
  const Names names{Path("live"), "dat", false};
  const Bytes data = Pattern(static_cast<std::size_t>(5 * kG + 3), 22);
  ToolProcess cat(Launch({"--follow", "--wait-ms", "10000", names.stem, "dat"}));
  {
    Recorder r;
    ASSERT_EQ(r.Open(names, Options(kG, kG)), Result::kOk);
    for (std::size_t at = 0; at < data.size(); at += 10000) {
      const auto n = std::min<std::size_t>(10000, data.size() - at);
      ASSERT_EQ(r.Append(data.data() + at, static_cast<std::int64_t>(n)), 0);
      ASSERT_TRUE(cat.WaitForOut([&](const std::string& out) { return out.size() >= at + n; }))
          << "mmfcat did not hand out the bytes committed so far";
    }
    ASSERT_EQ(r.Close(), Result::kOk);
  }
  const ToolResult r = cat.Wait();
  ASSERT_TRUE(r.end.exited && r.end.exitCode == 0) << r.err;
  EXPECT_EQ(BytesOf(r.out), data);
}

TEST_F(MmfcatTest, HelpAndVersionGoToStandardOutput) {
  int status = -1;
  for (const char* flag : {"--help", "-h", "--version"}) {
    const ToolResult r = Run({flag}, &status);
    EXPECT_EQ(status, 0) << flag << ": " << r.err;
    EXPECT_EQ(r.err, "") << flag;
    EXPECT_NE(r.out.find("mmfcat"), std::string::npos) << flag << ": " << r.out;
  }
  EXPECT_NE(Run({"--help"}, &status).out.find("--follow"), std::string::npos);
}

// --follow without --wait-ms waits for a recording that has not started,
// as tail -F does, and says so once; the recording starts only after that.
TEST_F(MmfcatTest, FollowWaitsForARecordingThatHasNotStarted) {
  const Names names{Path("later"), "dat", false};
  const Bytes data = Pattern(static_cast<std::size_t>(kG + 7), 23);
  ToolProcess cat(Launch({"--follow", names.stem, "dat"}));
  ASSERT_TRUE(cat.WaitForErr("waiting for the recording " + rec::SegmentPath(names, 0)));
  Record(names, data);
  const ToolResult r = cat.Wait();
  ASSERT_TRUE(r.end.exited && r.end.exitCode == 0) << r.err;
  EXPECT_EQ(BytesOf(r.out), data);
}

}  // namespace
