// A writer process killed with SIGKILL at random points while appending.
// It reports every append that returned 0 through a pipe; afterwards every
// byte of those appends is in the segments, in order; closed segments are
// trimmed; the last one is untrimmed (whole growth steps, zeros after the
// data); the lock went with the process, and a new writer takes the names.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "FaultTestUtil.h"
#include "WriterModel.h"
#include "support/WriterTestSupport.h"

namespace MemMappedFileIO {
namespace {

namespace fs = std::filesystem;
using fault_test::kG;
using Bytes = std::vector<unsigned char>;

struct CrashConfig {
  std::int64_t limit;
  std::int64_t step;
};
// Limits and steps that roll over often, rarely, and in between.
const CrashConfig kConfigs[] = {
    {std::int64_t{1} << 40, kG}, {4 * kG, kG}, {kG, kG}, {6 * kG, 2 * kG}, {0, kG},
    {10 * kG, 3 * kG},
};

constexpr int kAppends = 40;

std::vector<std::int64_t> AppendSizes(std::mt19937& rng) {
  std::vector<std::int64_t> sizes;
  for (int i = 0; i < kAppends; ++i) {
    const unsigned kind = rng() % 10;
    if (kind < 5) {
      sizes.push_back(1 + rng() % 4096);
    } else if (kind < 8) {
      sizes.push_back(4096 + rng() % (kG + kG / 2));
    } else {
      sizes.push_back(1 + rng() % (3 * kG));
    }
  }
  return sizes;
}

// The writer process: appends and reports each success; never returns.
[[noreturn]] void WriteUntilKilled(const std::string& stem, bool enumerate, const CrashConfig& c,
                                   const std::vector<std::int64_t>& sizes, const Bytes& stream,
                                   int report) {
  MemMapFileIO w(c.limit, c.step);
  w.OpenWriterW(mmf_test::ToU16(stem).c_str(), u"dat", enumerate);
  std::int64_t at = 0;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    if (w.Append(stream.data() + at, sizes[i]) != 0) ::_exit(3);
    at += sizes[i];
    const auto index = static_cast<std::uint32_t>(i);
    if (::write(report, &index, sizeof index) != sizeof index) ::_exit(4);
  }
  for (;;) ::pause();
}

struct Outcome {
  int reported = 0;
  bool inFlightSeen = false;  // bytes or length of an unreported append on disk
};

class CrashTest : public mmf_test::TempDirTest {
 protected:
  // One run: returns what was observed; failures are reported as test
  // failures.
  Outcome RunOnce(std::uint32_t seed) {
    Outcome outcome;
    std::mt19937 rng(seed);
    const CrashConfig& config = kConfigs[seed % std::size(kConfigs)];
    const bool enumerate = (seed / std::size(kConfigs)) % 2 != 0;
    const std::vector<std::int64_t> sizes = AppendSizes(rng);
    std::int64_t total = 0;
    for (auto n : sizes) total += n;
    const Bytes stream = mmf_test::Pattern(static_cast<std::size_t>(total), seed);
    const fs::path runDir = dir() / ("seed" + std::to_string(seed));
    fs::create_directory(runDir);
    const std::string stem = (runDir / "run").string();

    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
      ADD_FAILURE() << "pipe";
      return outcome;
    }
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(pipeFds[0]);
      WriteUntilKilled(stem, enumerate, config, sizes, stream, pipeFds[1]);
    }
    ::close(pipeFds[1]);
    // The crash point: after a random number of reports, then a random
    // short delay, so that kills land inside appends as well as between.
    const int waitFor = static_cast<int>(rng() % (kAppends + 1));
    std::uint32_t index;
    while (outcome.reported < waitFor && ::read(pipeFds[0], &index, sizeof index) == sizeof index) {
      ++outcome.reported;
    }
    const unsigned delayUs = rng() % 3 == 0 ? 0 : rng() % 400;
    if (delayUs > 0) ::usleep(delayUs);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    while (::read(pipeFds[0], &index, sizeof index) == sizeof index) ++outcome.reported;
    ::close(pipeFds[0]);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "seed " << seed << ": the writer ended on its own (status " << status << ")";

    Check(seed, runDir, enumerate, config, sizes, stream, &outcome);

    // The lock went with the process: a new writer takes the names.
    {
      MemMapFileIO w(config.limit, config.step);
      w.OpenWriterW(mmf_test::ToU16(stem).c_str(), u"dat", enumerate);
      EXPECT_EQ(w.Append(stream.data(), 10), 0) << "seed " << seed;
      w.Close();
    }
    fs::remove_all(runDir);
    return outcome;
  }

  // Compares the directory with the model after `reported` appends (A) and
  // after the next one (B), which may have been in flight.
  void Check(std::uint32_t seed, const fs::path& runDir, bool enumerate, const CrashConfig& c,
             const std::vector<std::int64_t>& sizes, const Bytes& stream, Outcome* outcome) {
    const int k = outcome->reported;
    mmf_model::Disk diskA, diskB;
    mmf_model::WriterModel a(&diskA, c.limit, c.step, kG), b(&diskB, c.limit, c.step, kG);
    const std::u16string stem = u"run", ext = u"dat";
    a.Open(&stem, &ext, enumerate);
    b.Open(&stem, &ext, enumerate);
    std::int64_t at = 0;
    for (int i = 0; i <= k && i < static_cast<int>(sizes.size()); ++i) {
      if (i < k) {
        EXPECT_EQ(a.Append(stream.data() + at, sizes[i]), 0);
      }
      EXPECT_EQ(b.Append(stream.data() + at, sizes[i]), 0);
      at += sizes[i];
    }
    const std::string current = a.current();
    const std::string next = b.current();
    const std::int64_t step = a.step();
    const std::string where =
        "seed " + std::to_string(seed) + ", " + std::to_string(k) + " appends reported, ";

    std::set<std::string> onDisk;
    for (const auto& entry : fs::directory_iterator(runDir)) {
      onDisk.insert(entry.path().filename().string());
    }
    for (const auto& [name, want] : diskA.files) {
      const std::string path = (runDir / name).string();
      if (onDisk.count(name) == 0) {
        // Killed before the first segment was created.
        EXPECT_EQ(k, 0) << where << name << " is missing";
        continue;
      }
      const Bytes got = mmf_test::ReadFile(path);
      if (name != current) {
        // A segment closed by a rollover: trimmed, exact.
        EXPECT_EQ(got, want) << where << name;
        continue;
      }
      // The segment being written: untrimmed whole growth steps, or trimmed
      // by the rollover of the append in flight.
      const auto length = static_cast<std::int64_t>(got.size());
      // (Killed inside the open, the first segment may not be grown yet.)
      const bool wholeSteps =
          length % step == 0 && (length >= static_cast<std::int64_t>(want.size()) || k == 0);
      const auto& trimmed = diskB.files[name];
      const bool rolledOver = name != next && length == static_cast<std::int64_t>(trimmed.size());
      EXPECT_TRUE(wholeSteps || rolledOver)
          << where << name << " has length " << length << " (step " << step << ")";
      // Every reported byte in place; after it only the append in flight
      // or zeros.
      const std::int64_t written = a.write_position();
      EXPECT_TRUE(std::equal(want.begin(), want.begin() + written, got.begin()))
          << where << name << ": reported bytes differ";
      for (std::int64_t i = written; i < length; ++i) {
        const unsigned char inFlight = i < static_cast<std::int64_t>(trimmed.size())
                                           ? trimmed[static_cast<std::size_t>(i)]
                                           : 0;
        if (got[static_cast<std::size_t>(i)] != 0) outcome->inFlightSeen = true;
        if (got[static_cast<std::size_t>(i)] != 0 && got[static_cast<std::size_t>(i)] != inFlight) {
          ADD_FAILURE() << where << name << ": byte " << i << " is neither data nor zero";
          break;
        }
      }
      if (length != static_cast<std::int64_t>(want.size())) outcome->inFlightSeen = true;
    }
    // At most one segment beyond A's: the one the append in flight rolled
    // over into, empty or grown in whole steps, holding its bytes or zeros.
    for (const auto& name : onDisk) {
      if (diskA.files.count(name) != 0) continue;
      outcome->inFlightSeen = true;
      EXPECT_EQ(name, next) << where << "unexpected file " << name;
      const Bytes got = mmf_test::ReadFile((runDir / name).string());
      EXPECT_EQ(static_cast<std::int64_t>(got.size()) % step, 0) << where << name;
      const auto& want = diskB.files[name];
      for (std::size_t i = 0; i < got.size(); ++i) {
        if (got[i] != 0 && (i >= want.size() || got[i] != want[i])) {
          ADD_FAILURE() << where << name << ": byte " << i << " is neither data nor zero";
          break;
        }
      }
    }
    // The writer's lock is gone with the process.
    if (!current.empty() && onDisk.count(current) != 0) {
      EXPECT_TRUE(mmf_test::CanLockExclusively((runDir / current).string()))
          << where << "still locked";
    }
  }
};

TEST_F(CrashTest, KilledWhileAppendingLosesNothingAccepted) {
  // Fewer under the sanitizers, which slow each run down tenfold.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  int runs = 60;
#else
  int runs = 240;
#endif
  if (const char* env = std::getenv("MMF_CRASH_RUNS")) runs = std::atoi(env);
  std::set<int> crashPoints;
  int inFlight = 0;
  for (int seed = 1; seed <= runs && !HasFailure(); ++seed) {
    const Outcome o = RunOnce(static_cast<std::uint32_t>(seed));
    crashPoints.insert(o.reported);
    if (o.inFlightSeen) ++inFlight;
  }
  std::printf(
      "%d kills, after %zu distinct numbers of accepted appends; %d caught an append "
      "in flight\n",
      runs, crashPoints.size(), inFlight);
}

}  // namespace
}  // namespace MemMappedFileIO
