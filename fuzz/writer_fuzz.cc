// libFuzzer target: random scenarios of constructor arguments, opens in
// both naming modes, appends of any size, closes, reopens and bad native
// input, checked after every call against the reference model.
//
// Build with -DMMF_BUILD_FUZZ=ON and clang; run e.g.
//   ./build-fuzz/fuzz/writer_fuzz -max_total_time=60 fuzz/corpus
// Segments are written under $MMF_FUZZ_DIR, else /dev/shm, else /tmp.

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "MemMappedFileIO/platform/Testing.h"
#include "ScratchDirectory.h"
#include "WriterScenario.h"

namespace {

std::string g_root;

const std::string& Root() {
  if (g_root.empty()) {
    g_root = mmf_fuzz::MakeScratchDirectory("mmf-fuzz");
    if (!mmf_fuzz::LimitFileSize()) {
      std::fprintf(stderr, "cannot set the file size limit\n");
      std::abort();
    }
  }
  return g_root;
}

// The system calls a fault scenario may fail: all but close and unlink,
// whose refusal the layer cannot see through (a descriptor would leak).
constexpr std::uint32_t kFaultableCalls =
    ~((1u << static_cast<int>(MemMappedFileIO::platform::Syscall::kClose)) |
      (1u << static_cast<int>(MemMappedFileIO::platform::Syscall::kUnlink)));

void Arm(std::uint64_t seed, std::uint32_t oneIn, int error, std::uint32_t calls) {
  MemMappedFileIO::platform::testing::FailRandomly(seed, oneIn, error, calls);
}
void Disarm() { MemMappedFileIO::platform::testing::ClearFaults(); }

// Inputs that start with this byte are fault scenarios; the rest are the
// model scenarios of the corpus.
constexpr std::uint8_t kFaultScenario = 0xFA;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 0 && data[0] == kFaultScenario) {
    const std::string error =
        mmf_fuzz::RunFaultScenario(data + 1, size - 1, Root(), {Arm, Disarm, kFaultableCalls});
    if (!error.empty()) {
      std::fprintf(stderr, "the writer lost or reordered an accepted byte: %s\n", error.c_str());
      std::abort();
    }
    return 0;
  }
  const std::string error = mmf_fuzz::RunScenario(data, size, Root());
  if (!error.empty()) {
    std::fprintf(stderr, "writer and model disagree: %s\n", error.c_str());
    std::abort();
  }
  return 0;
}
