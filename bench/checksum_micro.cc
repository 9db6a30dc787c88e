// mmf_checksum_micro: the record's CRC-32C (common/src/Crc32c.cc, the
// processor's instruction in three streams) beside ISA-L's crc32_iscsi, at
// 4 KiB to 64 MiB, and the library's UTF-8/UTF-16 conversion beside
// utfcpp's, with Google Benchmark.
//
//   mmf_checksum_micro [--benchmark_filter=...] [other benchmark flags]
//
// The memory is written before the first row (prewarmed), and the rows of
// one size run one after the other, the candidates alternating; run with
// --benchmark_repetitions=N to see the spread.
#include <benchmark/benchmark.h>
#include <isa-l/crc.h>
#include <utf8.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "MemMappedFileIO/common/Crc32c.h"
#include "MemMappedFileIO/common/Utf.h"

namespace {

namespace common = MemMappedFileIO::common;

constexpr std::size_t kLargest = std::size_t{64} << 20;

const std::vector<unsigned char>& Data() {
  static const std::vector<unsigned char> data = [] {
    std::vector<unsigned char> d(kLargest);
    std::uint32_t x = 0x9e3779b9u;
    for (auto& b : d) {
      x = x * 1664525u + 1013904223u;
      b = static_cast<unsigned char>(x >> 24);
    }
    return d;
  }();
  return data;
}

// ISA-L's crc32_iscsi takes and returns the raw register (no inversion) and
// an int length.
std::uint32_t IsalCrc32c(std::uint32_t crc, const unsigned char* p, std::size_t n) {
  std::uint32_t c = ~crc;
  while (n > 0) {
    const std::size_t step = n < (std::size_t{1} << 30) ? n : std::size_t{1} << 30;
    c = crc32_iscsi(const_cast<unsigned char*>(p), static_cast<int>(step), c);
    p += step;
    n -= step;
  }
  return ~c;
}

template <typename Sum>
void RunCrc(benchmark::State& state, Sum sum) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto& data = Data();
  std::size_t at = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(sum(0, data.data() + at, n));
    at += n;
    if (at + n > data.size()) at = 0;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_Crc32c_Record(benchmark::State& state) {
  RunCrc(state, [](std::uint32_t c, const unsigned char* p, std::size_t n) {
    return common::Crc32cOwn(c, p, n);
  });
}

void BM_Crc32c_Isal(benchmark::State& state) { RunCrc(state, IsalCrc32c); }

// Text of mixed widths: ASCII, two-, three- and four-byte sequences.
const std::string& Utf8Text() {
  static const std::string text = [] {
    const std::string piece =
        "segment-0001.dat \xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac "
        "\xf0\x9f\x93\x81 recording/";
    std::string t;
    while (t.size() < (std::size_t{1} << 20)) t += piece;
    return t;
  }();
  return text;
}

// The longest prefix of at most n bytes that ends on a code point.
std::string_view Utf8Prefix(std::size_t n) {
  const std::string& t = Utf8Text();
  while (n > 0 && (static_cast<unsigned char>(t[n]) & 0xc0) == 0x80) --n;
  return {t.data(), n};
}

void BM_Utf8ToUtf16_Library(benchmark::State& state) {
  const std::string_view in = Utf8Prefix(static_cast<std::size_t>(state.range(0)));
  std::u16string out;
  for (auto _ : state) {
    benchmark::DoNotOptimize(common::Utf8ToUtf16(in, &out));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_Utf8ToUtf16_Utfcpp(benchmark::State& state) {
  const std::string_view in = Utf8Prefix(static_cast<std::size_t>(state.range(0)));
  std::u16string out;
  for (auto _ : state) {
    out.clear();
    bool ok = true;
    try {
      utf8::utf8to16(in.begin(), in.end(), std::back_inserter(out));
    } catch (const utf8::exception&) {
      ok = false;
    }
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

const std::u16string& Utf16Text() {
  static const std::u16string text = [] {
    std::u16string t;
    common::Utf8ToUtf16(Utf8Text().substr(0, 900000), &t);
    return t;
  }();
  return text;
}

void BM_Utf16ToUtf8_Library(benchmark::State& state) {
  std::size_t n = static_cast<std::size_t>(state.range(0));
  if (n > 0 && Utf16Text()[n - 1] >= 0xd800 && Utf16Text()[n - 1] < 0xdc00) --n;  // no split pair
  const std::u16string_view in(Utf16Text().data(), n);
  std::string out;
  for (auto _ : state) {
    benchmark::DoNotOptimize(common::Utf16ToUtf8(in, &out));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0) * 2);
}

void BM_Utf16ToUtf8_Utfcpp(benchmark::State& state) {
  std::size_t n = static_cast<std::size_t>(state.range(0));
  if (n > 0 && Utf16Text()[n - 1] >= 0xd800 && Utf16Text()[n - 1] < 0xdc00) --n;  // no split pair
  const std::u16string_view in(Utf16Text().data(), n);
  std::string out;
  for (auto _ : state) {
    out.clear();
    bool ok = true;
    try {
      utf8::utf16to8(in.begin(), in.end(), std::back_inserter(out));
    } catch (const utf8::exception&) {
      ok = false;
    }
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0) * 2);
}

}  // namespace

int main(int argc, char** argv) {
  // Same sums before any figure: a candidate that computes something else
  // is not measured.
  const auto& data = Data();
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{9}, std::size_t{4095},
                        std::size_t{3 * 4096 + 7}, kLargest}) {
    if (common::Crc32cOwn(0, data.data(), n) != IsalCrc32c(0, data.data(), n) ||
        common::Crc32c(0, data.data(), n) != IsalCrc32c(0, data.data(), n)) {
      std::fprintf(stderr, "crc32_iscsi differs from the record's CRC-32C at %zu bytes\n", n);
      return 1;
    }
  }
  std::printf("record's CRC-32C uses the instruction: %s\n",
              common::Crc32cUsesInstruction() ? "yes" : "no");
  // Alternated: for each size, the record's sum, then ISA-L's.
  for (std::int64_t n = 4096; n <= static_cast<std::int64_t>(kLargest); n *= 4) {
    benchmark::RegisterBenchmark("crc32c/record", BM_Crc32c_Record)->Arg(n);
    benchmark::RegisterBenchmark("crc32c/isal", BM_Crc32c_Isal)->Arg(n);
  }
  for (std::int64_t n : {16, 64, 256, 4096, 65536}) {
    benchmark::RegisterBenchmark("utf8to16/library", BM_Utf8ToUtf16_Library)->Arg(n);
    benchmark::RegisterBenchmark("utf8to16/utfcpp", BM_Utf8ToUtf16_Utfcpp)->Arg(n);
  }
  for (std::int64_t n : {16, 64, 256, 4096, 65536}) {
    benchmark::RegisterBenchmark("utf16to8/library", BM_Utf16ToUtf8_Library)->Arg(n);
    benchmark::RegisterBenchmark("utf16to8/utfcpp", BM_Utf16ToUtf8_Utfcpp)->Arg(n);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
