// The fuzz target's scenarios in the ordinary suite: every input of the
// kept corpus, and a batch of seeded random ones, run against the writer and
// the reference model.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "FaultTestUtil.h"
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

class ModelReplayTest : public mmf_test::TempDirTest {};

TEST_F(ModelReplayTest, CorpusAgreesWithTheModel) {
  InLimitedChild([&] {
    int inputs = 0;
    for (const auto& entry : fs::directory_iterator(MMF_FUZZ_CORPUS_DIR)) {
      std::ifstream in(entry.path(), std::ios::binary);
      const std::vector<std::uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
      const std::string error = mmf_fuzz::RunScenario(bytes.data(), bytes.size(), dir().string());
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

}  // namespace
