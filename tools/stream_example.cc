// Streams generated data into segments with the native writer and lists the
// segments it made.
//
//   stream_example [DIRECTORY]
//
// Writes 100 MiB in 1 MiB blocks with a 32 MiB segment limit into
// DIRECTORY (default: a new directory under /tmp).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "MemMappedFileIO/MemMapFileIO.h"

namespace {

std::u16string Widen(const std::string& s) {
  // Paths here are ASCII; a real program converts UTF-8 properly.
  return std::u16string(s.begin(), s.end());
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::string dir;
  if (argc > 1) {
    dir = argv[1];
    fs::create_directories(dir);
  } else {
    char templ[] = "/tmp/mmf-example-XXXXXX";
    if (::mkdtemp(templ) == nullptr) {
      std::perror("mkdtemp");
      return 1;
    }
    dir = templ;
  }

  constexpr std::int64_t kLimit = 32 << 20;
  constexpr std::int64_t kStep = 4 << 20;
  constexpr std::size_t kBlock = 1 << 20;
  constexpr int kBlocks = 100;

  std::vector<unsigned char> block(kBlock);
  MemMappedFileIO::MemMapFileIO writer(kLimit, kStep);
  writer.OpenWriterW(Widen(dir + "/capture").c_str(), u"bin", false);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kBlocks; ++i) {
    for (std::size_t k = 0; k < kBlock; k += 4096) block[k] = static_cast<unsigned char>(i);
    const std::int64_t rc = writer.Append(block.data(), static_cast<std::int64_t>(kBlock));
    if (rc != 0) {
      std::fprintf(stderr, "append %d failed with result %lld\n", i, static_cast<long long>(rc));
      return 1;
    }
  }
  writer.Close();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::printf("wrote %d MiB in %.3f s (%.2f GB/s) into %s:\n", kBlocks, seconds,
              static_cast<double>(kBlocks) * kBlock / seconds / 1e9, dir.c_str());
  std::vector<fs::directory_entry> entries(fs::directory_iterator(dir), {});
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path() < b.path(); });
  for (const auto& e : entries) {
    std::printf("  %-20s %12llu bytes\n", e.path().filename().c_str(),
                static_cast<unsigned long long>(e.file_size()));
  }
  return 0;
}
