// mmf_two_writers: the 16-byte append rate of one writer alone, and beside a
// second writer in the same process that rolls over continuously (creates,
// grows, rolls over, trims and closes segments on another thread), with
// Google Benchmark.
//
//   mmf_two_writers [--dir=DIR] [--benchmark_filter=...] [other benchmark flags]
//
// The two variants are registered in turns (alone, beside, alone, ...), so
// that a drift of the machine shows in both. Before each cell the memory the
// cell will fault in is touched once and given back, so that every cell
// finds the kernel's free pages alike. Files go to DIR (default /dev/shm
// where it exists, else $TMPDIR or /tmp) and are removed afterwards.
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchDirectory.h"
#include "MemMappedFileIO/MemMapFileIO.h"

namespace {

constexpr std::int64_t kGranule = 65536;
constexpr std::int64_t kStep = std::int64_t{64} << 20;
constexpr std::int64_t kLargeLimit = std::int64_t{1} << 62;
constexpr std::size_t kPrewarm = std::size_t{512} << 20;
constexpr int kRounds = 3;

std::string g_dir;
int g_run = 0;

std::string FreshStem(const char* what) {
  return g_dir + "/mmf-two-writers-" + std::to_string(::getpid()) + "-" + what + "-" +
         std::to_string(++g_run);
}

std::u16string Widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Touches kPrewarm bytes of fresh memory and gives them back.
void Prewarm() {
  void* p = ::mmap(nullptr, kPrewarm, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return;
  std::memset(p, 1, kPrewarm);
  ::munmap(p, kPrewarm);
}

// The second writer: segments of two granules, each filled with four
// granules (two rollovers), then closed and removed, until told to stop.
class RollingWriter {
 public:
  RollingWriter() : thread_([this] { Run(); }) {}
  ~RollingWriter() {
    stop_.store(true, std::memory_order_relaxed);
    thread_.join();
  }
  std::uint64_t Rollovers() const { return rollovers_.load(std::memory_order_relaxed); }

 private:
  void Run() {
    const std::string stem = FreshStem("rolling");
    const std::vector<unsigned char> data(4 * kGranule, 0x33);
    MemMappedFileIO::MemMapFileIO writer(2 * kGranule, kGranule);
    while (!stop_.load(std::memory_order_relaxed)) {
      writer.OpenWriterW(Widen(stem).c_str(), u"dat", false);
      if (writer.Append(data.data(), static_cast<std::int64_t>(data.size())) != 0) break;
      writer.Close();
      for (const char* name : {".dat", "1.dat", "2.dat"}) std::remove((stem + name).c_str());
      rollovers_.fetch_add(2, std::memory_order_relaxed);
    }
    writer.Close();
  }

  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> rollovers_{0};
  std::thread thread_;
};

void Append16(benchmark::State& state, bool beside) {
  static const std::vector<unsigned char> source(16, 0x5a);
  Prewarm();
  const std::string stem = FreshStem("measured");
  MemMappedFileIO::MemMapFileIO writer(kLargeLimit, kStep);
  writer.OpenWriterW(Widen(stem).c_str(), u"dat", false);
  {
    std::unique_ptr<RollingWriter> other;
    if (beside) other = std::make_unique<RollingWriter>();
    for (auto _ : state) {
      if (writer.Append(source.data(), 16) != 0) {
        state.SkipWithError("Append failed");
        break;
      }
    }
    if (other) state.counters["rollovers"] = static_cast<double>(other->Rollovers());
  }
  state.SetBytesProcessed(state.iterations() * 16);
  writer.Close();
  std::remove((stem + ".dat").c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  g_dir = mmf_bench::TakeDirectory(argc, argv, &args);
  for (int round = 0; round < kRounds; ++round) {
    benchmark::RegisterBenchmark("Append16/alone", [](benchmark::State& s) { Append16(s, false); });
    benchmark::RegisterBenchmark("Append16/beside_rolling_writer",
                                 [](benchmark::State& s) { Append16(s, true); });
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 2;
  benchmark::AddCustomContext("directory", g_dir);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
