// The fuzz target's scenarios in the ordinary suite: every input of the
// kept corpus, and a batch of seeded random ones, run against the writer and
// the reference model.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "WriterScenario.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

class ModelReplayTest : public mmf_test::TempDirTest {};

TEST_F(ModelReplayTest, CorpusAgreesWithTheModel) {
  int inputs = 0;
  for (const auto& entry : fs::directory_iterator(MMF_FUZZ_CORPUS_DIR)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<std::uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
    const std::string error = mmf_fuzz::RunScenario(bytes.data(), bytes.size(), dir().string());
    EXPECT_EQ(error, "") << entry.path().filename();
    ++inputs;
  }
  EXPECT_GT(inputs, 0) << "no corpus in " << MMF_FUZZ_CORPUS_DIR;
}

TEST_F(ModelReplayTest, SeededRandomScenariosAgreeWithTheModel) {
  std::mt19937 rng(20261222);
  for (int run = 0; run < 300 && !HasFailure(); ++run) {
    std::vector<std::uint8_t> bytes(8 + rng() % 200);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    const std::string error = mmf_fuzz::RunScenario(bytes.data(), bytes.size(), dir().string());
    EXPECT_EQ(error, "") << "run " << run;
  }
}

}  // namespace
