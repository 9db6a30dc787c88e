// mmfcat as a user runs it: the stream in counter order on standard output,
// --list, and --follow of a live recording.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "RecordingTestSupport.h"

namespace {

using namespace recording_test;
using mmf_test::Pattern;
using rec::Names;
using rec::Recorder;
using rec::Result;
using Bytes = std::vector<unsigned char>;

class MmfcatTest : public mmf_test::TempDirTest {
 protected:
  // Starts mmfcat with `args`, standard output and error to files.
  pid_t Start(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {MMFCAT_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int out = ::open(Path("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = ::open(Path("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(err, 2);
      std::vector<char*> cargv;
      for (auto& a : argv) cargv.push_back(a.data());
      cargv.push_back(nullptr);
      ::execv(cargv[0], cargv.data());
      ::_exit(127);
    }
    return pid;
  }
  int Wait(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  int Run(const std::vector<std::string>& args) { return Wait(Start(args)); }
  std::string Text(const std::string& name) {
    const Bytes b = mmf_test::ReadFile(Path(name));
    return std::string(b.begin(), b.end());
  }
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
  for (const bool enumerate : {false, true}) {
    const Names names{Path("run"), "dat", enumerate};
    Record(names, data);
    std::vector<std::string> args = {names.stem, "dat"};
    if (enumerate) args.insert(args.begin(), "--enumerate-extension");
    ASSERT_EQ(Run(args), 0) << Text("err");
    EXPECT_EQ(mmf_test::ReadFile(Path("out")), data);

    args.insert(args.begin(), "--list");
    ASSERT_EQ(Run(args), 0) << Text("err");
    const std::string list = Text("out");
    EXPECT_NE(list.find("closed, 25 segments, " + std::to_string(data.size()) + " bytes"),
              std::string::npos)
        << list;
    EXPECT_NE(list.find(rec::SegmentPath(names, 24)), std::string::npos) << list;
  }
  EXPECT_EQ(Run({Path("none"), "dat"}), 1);
  EXPECT_NE(Text("err").find("no recording"), std::string::npos) << Text("err");
  EXPECT_EQ(Run({"--list", "--follow", Path("run"), "dat"}), 2);
}

// Retention's removals are known from the record: refused by default,
// skipped with a note on request, marked in the listing with the totals
// agreeing. A segment gone without the record's knowledge is an error
// naming it and its bytes, for the stream and the listing; an empty record
// is nothing recorded.
TEST_F(MmfcatTest, TellsRetentionFromAGapAndAnEmptyRecordFromARefusal) {
  const Names names{Path("run"), "dat", false};
  const Bytes data = Pattern(static_cast<std::size_t>(2 * kG), 23);
  Record(names, data);  // four segments of half a granule
  ASSERT_EQ(rec::RetireSegment(names, 0), Result::kOk);

  EXPECT_EQ(Run({names.stem, "dat"}), 1);
  EXPECT_NE(Text("err").find("removed by retention"), std::string::npos) << Text("err");
  ASSERT_EQ(Run({"--skip-removed", names.stem, "dat"}), 0) << Text("err");
  EXPECT_EQ(mmf_test::ReadFile(Path("out")), Bytes(data.begin() + kG / 2, data.end()));
  EXPECT_NE(Text("err").find("skipped " + rec::SegmentPath(names, 0)), std::string::npos)
      << Text("err");
  ASSERT_EQ(Run({"--list", names.stem, "dat"}), 0) << Text("err");
  EXPECT_NE(Text("out").find("(removed by retention)"), std::string::npos) << Text("out");
  EXPECT_NE(Text("out").find("total " + std::to_string(2 * kG) + " bytes, of them " +
                             std::to_string(kG / 2) + " in segments removed by retention"),
            std::string::npos)
      << Text("out");

  std::filesystem::remove(rec::SegmentPath(names, 2));
  const std::string range = "bytes " + std::to_string(kG) + " to " + std::to_string(3 * kG / 2);
  for (const bool list : {false, true}) {
    std::vector<std::string> args = {"--skip-removed", names.stem, "dat"};
    if (list) args[0] = "--list";
    EXPECT_EQ(Run(args), 1);
    EXPECT_NE(Text("err").find(rec::SegmentPath(names, 2)), std::string::npos) << Text("err");
    EXPECT_NE(Text("err").find(range), std::string::npos) << Text("err");
  }

  const Names empty{Path("empty"), "dat", false};
  WriteFile("empty.dat.mmfrec", {});
  ASSERT_EQ(Run({empty.stem, "dat"}), 0) << Text("err");
  EXPECT_TRUE(mmf_test::ReadFile(Path("out")).empty());
  ASSERT_EQ(Run({"--list", empty.stem, "dat"}), 0) << Text("err");
  EXPECT_NE(Text("out").find("nothing recorded"), std::string::npos) << Text("out");
}

TEST_F(MmfcatTest, FollowsALiveRecordingToItsEnd) {
  const Names names{Path("live"), "dat", false};
  const Bytes data = Pattern(static_cast<std::size_t>(5 * kG + 3), 22);
  const pid_t pid = Start({"--follow", "--wait-ms", "10000", names.stem, "dat"});
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  {
    Recorder r;
    ASSERT_EQ(r.Open(names, Options(kG, kG)), Result::kOk);
    for (std::size_t at = 0; at < data.size(); at += 10000) {
      const auto n = std::min<std::size_t>(10000, data.size() - at);
      ASSERT_EQ(r.Append(data.data() + at, static_cast<std::int64_t>(n)), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(r.Close(), Result::kOk);
  }
  ASSERT_EQ(Wait(pid), 0) << Text("err");
  EXPECT_EQ(mmf_test::ReadFile(Path("out")), data);
}

}  // namespace
