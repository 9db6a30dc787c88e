// The fixture and helpers of the mmfwrite tests, which run the tool as a
// user runs it.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "MemMappedFileIO/Recording.h"
#include "MemMappedFileIO/RecordingReader.h"
#include "support/TestSupport.h"
#include "support/ToolProcess.h"

namespace mmf_test {

namespace fs = std::filesystem;
namespace rec = MemMappedFileIO::recording;

inline constexpr std::int64_t kMiB = 1 << 20;

struct Segment {
  std::string name;
  std::int64_t size;
  bool operator==(const Segment&) const = default;
};

inline void PrintTo(const Segment& s, std::ostream* os) { *os << s.name << ":" << s.size; }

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
      const auto want = std::min<std::int64_t>(static_cast<std::int64_t>(buffer.size()),
                                               bytes - reader.Position());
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
    EXPECT_THAT(Segments(), ::testing::ElementsAreArray(std::vector<Segment>{
                                {"run.dat", 100000}, {"run1.dat", 100000}, {"run2.dat", 100000}}));
    EXPECT_EQ(SummarySegments(r.err), Segments());
  }

  fs::path rec_;
};

// Offset of the first 8-byte word of generated output that does not hold
// its own offset, or -1 when all do.
inline std::int64_t FirstWrongWord(const std::vector<unsigned char>& all) {
  for (std::size_t i = 0; i + 8 <= all.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, all.data() + i, 8);
    if (word != i) return static_cast<std::int64_t>(i);
  }
  return -1;
}

inline void ExpectExit(const ToolResult& r, int code) {
  EXPECT_TRUE(r.end.exited) << "died by signal " << r.end.signal << "\n" << r.err;
  EXPECT_EQ(r.end.exitCode, code) << r.err;
}

// The recording's stream as mmfcat gives it, and its exit status.
inline ToolResult Mmfcat(const std::vector<std::string>& args) {
  ToolLaunch launch;
  launch.program = MMFCAT_PATH;
  launch.args = args;
  return RunTool(launch);
}

// The lines of a file the on-close commands append to.
inline std::vector<std::string> LogLines(const std::string& path) {
  const auto bytes = ReadFile(path);
  return Lines(std::string(bytes.begin(), bytes.end()));
}

inline rec::RecordInfo RecordOf(const std::string& stem) {
  rec::RecordInfo info;
  EXPECT_EQ(rec::ReadRecord({stem, "dat", false}, &info), rec::Result::kOk);
  return info;
}

}  // namespace mmf_test
