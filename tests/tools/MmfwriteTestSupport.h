// The fixture and helpers of the mmfwrite tests, which run the tool as a
// user runs it.
#pragma once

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
#include <memory>
#include <mutex>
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

// Writes `bytes` as a gzip file (zlib).
inline void WriteGzip(const std::string& path, const std::vector<unsigned char>& bytes) {
  gzFile out = gzopen(path.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(gzwrite(out, bytes.data(), static_cast<unsigned>(bytes.size())),
            static_cast<int>(bytes.size()));
  ASSERT_EQ(gzclose(out), Z_OK);
}

// Writes `bytes` as a zstd file, through mmfwrite's own compression.
inline void WriteZstd(const fs::path& dir, const std::string& path,
                      const std::vector<unsigned char>& bytes) {
  const std::string plain = (dir / "plain").string();
  {
    std::ofstream out(plain, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  fs::remove(path);
  ASSERT_EQ(mmftools::CompressZstd(plain, static_cast<std::int64_t>(bytes.size()), path, false),
            "");
  fs::remove(plain);
}

// Nanoseconds since the Unix epoch, now.
inline std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A recorder killed while its hooks were pending: the first hook (of
// run.dat) held up reading a FIFO, the segments after it queued, the
// input still open (so that the record is live). Waits for the hook the
// killed recorder started to end; returns the record then. `gate`: where
// the FIFO goes.
inline rec::RecordInfo KillWithHooksPending(const std::string& gate, const std::string& stem) {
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
inline std::vector<std::string> AllSegments(const std::string& stem) {
  const rec::RecordInfo info = RecordOf(stem);
  std::vector<std::string> all;
  for (std::int32_t c = 0; c <= info.counter; ++c)
    all.push_back(rec::SegmentPath({stem, "dat", false}, c));
  return all;
}

}  // namespace mmf_test
