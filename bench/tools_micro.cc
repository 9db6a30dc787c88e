// mmf_tools_micro: what the tools' hand-written parts cost beside the
// libraries that replaced them, with Google Benchmark: ParseTime and
// FormatTime (the calendar arithmetic), and a JSON string literal (the
// --summary-json escaper). Built against another tree's mmfwrite_util
// (-DMMF_TOOLS_MICRO_FORMAT_JSON for one whose JsonString is in Format.h),
// the same rows measure that tree's code.
//
//   mmf_tools_micro [--benchmark_filter=...] [other benchmark flags]
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "Format.h"
#include "Times.h"
#if !defined(MMF_TOOLS_MICRO_FORMAT_JSON)
#include "Json.h"
#endif

namespace {

constexpr std::int64_t kNow = 1798106400LL * 1000000000LL;

void BM_ParseTime(benchmark::State& state) {
  const char* const texts[] = {"2026-12-24T10:00:00Z", "2026-12-24T10:00:00.25+01:00",
                               "1999-02-28 23:59:60.123456789-0530", "2200-03-01t00:00z"};
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(mmfwrite::ParseTime(texts[i++ & 3], kNow));
  }
}

void BM_FormatTime(benchmark::State& state) {
  std::int64_t t = kNow;
  for (auto _ : state) {
    benchmark::DoNotOptimize(mmfwrite::FormatTime(t, 9));
    t += 86399123456789LL;  // a new day and time each round
  }
}

void BM_JsonString(benchmark::State& state) {
  const std::string path = "/var/lib/mmfwrite/capture/20261224T100000Z17.dat \xC3\xA9t\xC3\xA9\t";
  for (auto _ : state) benchmark::DoNotOptimize(mmfwrite::JsonString(path));
}

}  // namespace

BENCHMARK(BM_ParseTime);
BENCHMARK(BM_FormatTime);
BENCHMARK(BM_JsonString);
BENCHMARK_MAIN();
