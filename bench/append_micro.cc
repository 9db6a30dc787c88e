// mmf_append_micro: what one append costs through the whole call path, at
// the small sizes where that cost is most of the time, with Google Benchmark.
//
//   mmf_append_micro [--dir=DIR] [--benchmark_filter=...] [other benchmark flags]
//
// Each run appends into a fresh file in DIR (default /dev/shm where it
// exists, else $TMPDIR or /tmp) with a growth step of 64 MiB, and removes it
// afterwards. Beside the time per call, the counter user_ns gives the user
// time per call of the benchmark's thread: the call path itself, without the
// kernel's page faults and growth, which show in the rest of the CPU time.
// The rows besides the library's are the same appends through fwrite, a
// write(2) behind a 64 KiB buffer, and a bare memcpy to a moving cursor
// (the bookkeeping and copy any writer has to do at the least).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "BenchDirectory.h"
#include "MemMappedFileIO/MemMapFileIO.h"
#include "MemMappedFileIO/mmf.h"
#include "MemMappedFileIO/mmf_recording.h"
#if defined(MMF_BENCH_HAVE_FACADE)
#include "MemMappedFileIO/MMFWriter.h"
#endif

namespace {

constexpr std::int64_t kStep = std::int64_t{64} << 20;
constexpr std::int64_t kLargeLimit = std::int64_t{1} << 62;

std::string g_dir;
int g_run = 0;

// A fresh path in the benchmark directory, without extension.
std::string FreshStem() {
  return g_dir + "/mmf-append-micro-" + std::to_string(::getpid()) + "-" + std::to_string(++g_run);
}

std::u16string Widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

double UserSeconds() {
  struct rusage u;
  ::getrusage(RUSAGE_THREAD, &u);
  return static_cast<double>(u.ru_utime.tv_sec) + static_cast<double>(u.ru_utime.tv_usec) / 1e6;
}

// Sets the counters every row reports.
void Finish(benchmark::State& state, double userBefore) {
  const auto n = static_cast<double>(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.counters["user_ns"] = n > 0 ? (UserSeconds() - userBefore) * 1e9 / n : 0;
}

const std::vector<unsigned char>& Source() {
  static const std::vector<unsigned char> source(1 << 20, 0x5a);
  return source;
}

void BM_MemMapFileIO(benchmark::State& state) {
  const auto n = state.range(0);
  const unsigned char* data = Source().data();
  const std::string stem = FreshStem();
  MemMappedFileIO::MemMapFileIO writer(kLargeLimit, kStep);
  writer.OpenWriterW(Widen(stem).c_str(), u"dat", false);
  const double user = UserSeconds();
  for (auto _ : state) {
    if (writer.Append(data, n) != 0) {
      state.SkipWithError("Append failed");
      break;
    }
  }
  Finish(state, user);
  writer.Close();
  std::remove((stem + ".dat").c_str());
}

// The C interface's writer and recorder: the path the .NET and other
// foreign-function callers take.
void BM_CWriter(benchmark::State& state) {
  const auto n = state.range(0);
  const unsigned char* data = Source().data();
  const std::string stem = FreshStem();
  mmf_writer* writer = mmf_create(kLargeLimit, kStep);
  if (writer == nullptr || mmf_open_utf8(writer, stem.c_str(), "dat", 0) != MMF_OK) {
    state.SkipWithError("open failed");
    mmf_destroy(writer);
    return;
  }
  const double user = UserSeconds();
  for (auto _ : state) {
    if (mmf_append(writer, data, n) != MMF_OK) {
      state.SkipWithError("mmf_append failed");
      break;
    }
  }
  Finish(state, user);
  mmf_destroy(writer);
  std::remove((stem + ".dat").c_str());
}

void BM_CRecorder(benchmark::State& state) {
  const auto n = state.range(0);
  const unsigned char* data = Source().data();
  const std::string stem = FreshStem();
  mmf_recorder_options options;
  mmf_recorder_options_init(&options);
  options.maximum_file_size = kLargeLimit;
  options.file_size_increase_steps = kStep;
  mmf_recorder* recorder = mmf_recorder_create();
  if (recorder == nullptr ||
      mmf_recorder_open(recorder, stem.c_str(), "dat", 0, &options) != MMF_OK) {
    state.SkipWithError("open failed");
    mmf_recorder_destroy(recorder);
    return;
  }
  const double user = UserSeconds();
  for (auto _ : state) {
    if (mmf_recorder_append(recorder, data, n) != MMF_OK) {
      state.SkipWithError("mmf_recorder_append failed");
      break;
    }
  }
  Finish(state, user);
  mmf_recorder_destroy(recorder);
  mmf_recording_remove(stem.c_str(), "dat", 0);
}

#if defined(MMF_BENCH_HAVE_FACADE)
void BM_MMFWriter(benchmark::State& state) {
  namespace host = MemMappedFileIO::host;
  const auto n = state.range(0);
  const host::IntPtr data(const_cast<unsigned char*>(Source().data()));
  const std::string stem = FreshStem();
  MemMappedFileIO::MMFWriter writer(kLargeLimit, kStep);
  writer.Open(host::String(Widen(stem).c_str()), host::String(u"dat"), false);
  const double user = UserSeconds();
  for (auto _ : state) writer.Append(data, n);
  Finish(state, user);
  writer.Close();
  std::remove((stem + ".dat").c_str());
}
#endif

void BM_Fwrite(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const unsigned char* data = Source().data();
  const std::string path = FreshStem() + ".dat";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    state.SkipWithError("fopen failed");
    return;
  }
  const double user = UserSeconds();
  for (auto _ : state) {
    if (std::fwrite(data, 1, n, f) != n) {
      state.SkipWithError("fwrite failed");
      break;
    }
  }
  Finish(state, user);
  std::fclose(f);
  std::remove(path.c_str());
}

void BM_BufferedWrite64K(benchmark::State& state) {
  constexpr std::size_t kBuffer = 64 << 10;
  const auto n = static_cast<std::size_t>(state.range(0));
  const unsigned char* data = Source().data();
  const std::string path = FreshStem() + ".dat";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    state.SkipWithError("open failed");
    return;
  }
  std::vector<unsigned char> buffer(kBuffer);
  std::size_t used = 0;
  bool ok = true;
  const double user = UserSeconds();
  for (auto _ : state) {
    if (used + n > kBuffer) {
      ok = ::write(fd, buffer.data(), used) == static_cast<ssize_t>(used) && ok;
      used = 0;
    }
    std::memcpy(buffer.data() + used, data, n);
    used += n;
  }
  Finish(state, user);
  ok = ::write(fd, buffer.data(), used) == static_cast<ssize_t>(used) && ok;
  ::close(fd);
  std::remove(path.c_str());
  if (!ok) state.SkipWithError("write failed");
}

void BM_Memcpy(benchmark::State& state) {
  constexpr std::size_t kArea = 16 << 20;
  const auto n = static_cast<std::size_t>(state.range(0));
  const unsigned char* data = Source().data();
  std::vector<unsigned char> area(kArea, 1);
  std::size_t pos = 0;
  const double user = UserSeconds();
  for (auto _ : state) {
    if (pos + n > kArea) pos = 0;
    std::memcpy(area.data() + pos, data, n);
    pos += n;
    benchmark::ClobberMemory();
  }
  Finish(state, user);
}

BENCHMARK(BM_MemMapFileIO)->Arg(16)->Arg(100);
BENCHMARK(BM_CWriter)->Arg(16)->Arg(100);
BENCHMARK(BM_CRecorder)->Arg(16)->Arg(100);
#if defined(MMF_BENCH_HAVE_FACADE)
BENCHMARK(BM_MMFWriter)->Arg(16)->Arg(100);
#endif
BENCHMARK(BM_Fwrite)->Arg(16)->Arg(100);
BENCHMARK(BM_BufferedWrite64K)->Arg(16)->Arg(100);
BENCHMARK(BM_Memcpy)->Arg(16)->Arg(100);

}  // namespace

int main(int argc, char** argv) {
  // --dir=DIR is ours; everything else goes to Google Benchmark.
  std::vector<char*> args;
  g_dir = mmf_bench::TakeDirectory(argc, argv, &args);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 2;
  benchmark::AddCustomContext("directory", g_dir);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
