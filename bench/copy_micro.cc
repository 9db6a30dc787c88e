// mmf_copy_micro: the guarded copy's variants side by side (rep movsb, SSE2
// moves, the portable sigsetjmp copy) and plain memcpy, at the sizes appends
// use, from a hot source into a hot destination, with Google Benchmark.
//
//   mmf_copy_micro [--benchmark_filter=...] [other benchmark flags]
//
// The variant the processor's features choose is printed first; the
// others are forced for their rows only.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "MemMappedFileIO/platform/ViewGuard.h"

namespace {

namespace platform = MemMappedFileIO::platform;
using platform::CopyVariant;

constexpr std::size_t kSpan = std::size_t{1} << 20;  // cycled through, stays in L2/L3

const char* Name(CopyVariant v) {
  switch (v) {
    case CopyVariant::kStringMoves:
      return "rep movsb";
    case CopyVariant::kVectorMoves:
      return "SSE2 moves";
    case CopyVariant::kPortable:
      return "portable";
  }
  return "?";
}

template <typename Copy>
void Run(benchmark::State& state, Copy copy) {
  const auto n = static_cast<std::size_t>(state.range(0));
  static std::vector<unsigned char> source(kSpan + 65536, 0x5a);
  static std::vector<unsigned char> destination(kSpan + 65536);
  std::size_t at = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(copy(destination.data() + at, source.data() + at, n));
    at += n;
    if (at + n > kSpan) at = (at + 1) & 63;  // a new alignment each round
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_Guarded(benchmark::State& state, CopyVariant variant) {
  const CopyVariant chosen = platform::ChosenCopyVariant();
  platform::UseCopyVariant(variant);
  if (variant == CopyVariant::kPortable) {
    Run(state, platform::GuardedCopyToViewPortable);
  } else {
    Run(state, platform::GuardedCopyToView);
  }
  platform::UseCopyVariant(chosen);
}

void BM_Memcpy(benchmark::State& state) {
  Run(state, [](void* d, const void* s, std::size_t n) {
    std::memcpy(d, s, n);
    return true;
  });
}

#define MMF_SIZES Arg(16)->Arg(100)->Arg(256)->Arg(4096)->Arg(65536)
BENCHMARK_CAPTURE(BM_Guarded, string_moves, CopyVariant::kStringMoves)->MMF_SIZES;
BENCHMARK_CAPTURE(BM_Guarded, vector_moves, CopyVariant::kVectorMoves)->MMF_SIZES;
BENCHMARK_CAPTURE(BM_Guarded, portable, CopyVariant::kPortable)->MMF_SIZES;
BENCHMARK(BM_Memcpy)->MMF_SIZES;

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::printf("copy variant chosen for this processor: %s\n", Name(platform::ChosenCopyVariant()));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
