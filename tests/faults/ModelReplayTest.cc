// The fuzz target's scenarios in the ordinary suite: every input of the
// kept corpus, and a batch of seeded random ones, run against the writer and
// the reference model.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "FaultTestUtil.h"
#include "MemMappedFileIO/platform/Testing.h"
#include "WriterScenario.h"

namespace {

namespace fs = std::filesystem;
using MemMappedFileIO::fault_test::RunChecksInChild;

// The scenarios ask for growth far beyond the disk; in a child whose file
// size limit refuses it before anything is allocated.
void InLimitedChild(const std::function<void()>& body) {
  EXPECT_CHILD_OK(RunChecksInChild([&] {
    EXPECT_TRUE(mmf_fuzz::LimitFileSize());
    if (::testing::Test::HasFailure()) return 1;
    body();
    return 0;
  }));
}

std::uint64_t g_failures = 0;  // calls the random faults failed

// The system calls a fault scenario may fail: all but close and unlink,
// whose refusal the layer cannot see through.
constexpr std::uint32_t kFaultableCalls =
    ~((1u << static_cast<int>(MemMappedFileIO::platform::Syscall::kClose)) |
      (1u << static_cast<int>(MemMappedFileIO::platform::Syscall::kUnlink)));

mmf_fuzz::FaultHooks FaultHooksForTests() {
  return {[](std::uint64_t seed, std::uint32_t oneIn, int error, std::uint32_t calls) {
            MemMappedFileIO::platform::testing::FailRandomly(seed, oneIn, error, calls);
          },
          [] {
            g_failures += MemMappedFileIO::platform::testing::RandomFailures();
            MemMappedFileIO::platform::testing::ClearFaults();
          },
          kFaultableCalls};
}

class ModelReplayTest : public mmf_test::TempDirTest {};

TEST_F(ModelReplayTest, CorpusAgreesWithTheModel) {
  InLimitedChild([&] {
    int inputs = 0;
    for (const auto& entry : fs::directory_iterator(MMF_FUZZ_CORPUS_DIR)) {
      std::ifstream in(entry.path(), std::ios::binary);
      const std::vector<std::uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
      // Inputs that start with 0xFA are fault scenarios, as in the fuzz target.
      const std::string error =
          !bytes.empty() && bytes[0] == 0xFA
              ? mmf_fuzz::RunFaultScenario(bytes.data() + 1, bytes.size() - 1, dir().string(),
                                           FaultHooksForTests())
              : mmf_fuzz::RunScenario(bytes.data(), bytes.size(), dir().string());
      EXPECT_EQ(error, "") << entry.path().filename();
      ++inputs;
    }
    EXPECT_GT(inputs, 0) << "no corpus in " << MMF_FUZZ_CORPUS_DIR;
  });
}

TEST_F(ModelReplayTest, SeededRandomScenariosAgreeWithTheModel) {
  InLimitedChild([&] {
    std::mt19937 rng(20261222);
    for (int run = 0; run < 300 && !HasFailure(); ++run) {
      std::vector<std::uint8_t> bytes(8 + rng() % 200);
      for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
      const std::string error = mmf_fuzz::RunScenario(bytes.data(), bytes.size(), dir().string());
      EXPECT_EQ(error, "") << "run " << run;
    }
  });
}

// Seeded random faults under the writer (one call in N of the chosen kinds
// fails with the chosen errno): appends may fail, but every accepted byte is
// in the segments, in order, over both ways of serving views.
TEST_F(ModelReplayTest, SeededFaultScenariosKeepEveryAcceptedByte) {
  const mmf_fuzz::FaultHooks hooks = FaultHooksForTests();
  InLimitedChild([&] {
    std::mt19937 rng(20261223);
    for (int run = 0; run < 300 && !HasFailure(); ++run) {
      const MemMappedFileIO::platform::testing::ScopedPlainPath plain(run % 2 == 1);
      std::vector<std::uint8_t> bytes(12 + rng() % 120);
      for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
      const std::string error =
          mmf_fuzz::RunFaultScenario(bytes.data(), bytes.size(), dir().string(), hooks);
      EXPECT_EQ(error, "") << "run " << run;
    }
    std::printf("%llu system calls failed\n", static_cast<unsigned long long>(g_failures));
  });
}

}  // namespace
