// mmf_cost_probe: the machine costs that bound every mmap write path, so
// that the benchmark's figures can be read against them.
//
//   mmf_cost_probe [DIR] [MiB]
//
// In a fresh file in DIR (default $TMPDIR or /tmp), over MiB mebibytes
// (default 256), per 64 KiB granule unless stated:
//   - a system call (getppid), in ns;
//   - fallocate growth, per granule, in 16 MiB calls (the views below grow
//     their file the same way, ahead of the data);
//   - mmap + munmap of one granule, untouched;
//   - first write to each page of a fresh granule view (demand faults);
//   - MADV_POPULATE_WRITE of a fresh granule view, then the copy;
//   - memcpy of a granule into memory that is already mapped;
//   - pwrite of a granule, for comparison.
// Figures are medians of three passes.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr long kGranule = 65536;
constexpr long kChunk = 16L << 20;

double Median3(const std::function<double()>& f) {
  double v[3] = {f(), f(), f()};
  std::sort(v, v + 3);
  return v[1];
}

double Since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : "";
  if (dir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    dir = tmp != nullptr && *tmp != 0 ? tmp : "/tmp";
  }
  const long total = (argc > 2 ? std::atol(argv[2]) : 256) << 20;
  const long granules = total / kGranule;
  const std::string path = dir + "/mmf-cost-probe.dat";
  std::vector<char> source(kGranule, 'x');

  // Opens an empty file.
  const auto fresh = [&](bool) {
    (void)::unlink(path.c_str());
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      std::perror("open");
      std::exit(1);
    }
    return fd;
  };
  // Maps granule `index`, growing the file by 16 MiB first when the granule
  // reaches past its end, as the writer does with a 16 MiB step. (On ext4 a
  // file grown far ahead of the data makes each first write much dearer.)
  const auto map = [&](int fd, long index) {
    if (index % (kChunk / kGranule) == 0 && ::fallocate(fd, 0, index * kGranule, kChunk) != 0) {
      std::perror("fallocate");
      std::exit(1);
    }
    void* p = ::mmap(nullptr, kGranule, PROT_READ | PROT_WRITE, MAP_SHARED, fd, index * kGranule);
    if (p == MAP_FAILED) {
      std::perror("mmap");
      std::exit(1);
    }
    return static_cast<char*>(p);
  };

  const double syscallNs = Median3([] {
    constexpr int kCalls = 100000;
    const auto t = Clock::now();
    for (int i = 0; i < kCalls; ++i) (void)::syscall(SYS_getppid);
    return Since(t) * 1000 / kCalls;
  });
  const double fallocateUs = Median3([&] {
    const int fd = fresh(false);
    const auto t = Clock::now();
    for (long at = 0; at < total; at += kChunk) (void)::fallocate(fd, 0, at, kChunk);
    const double us = Since(t);
    ::close(fd);
    return us / granules;
  });
  const double mapUs = Median3([&] {
    const int fd = fresh(true);
    const auto t = Clock::now();
    for (long i = 0; i < granules; ++i) (void)::munmap(map(fd, i), kGranule);
    const double us = Since(t);
    ::close(fd);
    return us / granules;
  });
  const double faultUs = Median3([&] {
    const int fd = fresh(true);
    const auto t = Clock::now();
    for (long i = 0; i < granules; ++i) {
      char* v = map(fd, i);
      std::memcpy(v, source.data(), kGranule);
      (void)::munmap(v, kGranule);
    }
    const double us = Since(t);
    ::close(fd);
    return us / granules;
  });
  double populateUs = 0;
#if defined(MADV_POPULATE_WRITE)
  populateUs = Median3([&] {
    const int fd = fresh(true);
    const auto t = Clock::now();
    for (long i = 0; i < granules; ++i) {
      char* v = map(fd, i);
      (void)::madvise(v, kGranule, MADV_POPULATE_WRITE);
      std::memcpy(v, source.data(), kGranule);
      (void)::munmap(v, kGranule);
    }
    const double us = Since(t);
    ::close(fd);
    return us / granules;
  });
#endif
  const double copyUs = Median3([&] {
    std::vector<char> target(static_cast<std::size_t>(kChunk), 1);
    const long rounds = total / kChunk;
    const auto t = Clock::now();
    for (long r = 0; r < rounds; ++r) {
      for (long at = 0; at < kChunk; at += kGranule) {
        std::memcpy(target.data() + at, source.data(), kGranule);
      }
    }
    const double us = Since(t);
    volatile char sink = target[static_cast<std::size_t>(kChunk - 1)];
    (void)sink;
    return us / granules;
  });
  const double pwriteUs = Median3([&] {
    const int fd = fresh(false);
    const auto t = Clock::now();
    for (long i = 0; i < granules; ++i) {
      (void)!::pwrite(fd, source.data(), kGranule, i * kGranule);
    }
    const double us = Since(t);
    ::close(fd);
    return us / granules;
  });
  (void)::unlink(path.c_str());

  const auto gbps = [](double usPerGranule) {
    return usPerGranule > 0 ? kGranule / usPerGranule / 1e3 : 0.0;
  };
  std::printf("cost probe in %s, %ld MiB, per 64 KiB granule (16 pages)\n", dir.c_str(),
              total >> 20);
  std::printf("  system call (getppid)              %8.0f ns\n", syscallNs);
  std::printf("  fallocate growth                   %8.2f us\n", fallocateUs);
  std::printf("  mmap + munmap, untouched (+growth)  %7.2f us\n", mapUs);
  std::printf("  view + demand faults + copy        %8.2f us  (%.2f GB/s, %.2f us/page)\n", faultUs,
              gbps(faultUs), (faultUs - mapUs - copyUs) / 16);
  std::printf("  view + populate + copy             %8.2f us  (%.2f GB/s, %.2f us/page)\n",
              populateUs, gbps(populateUs), (populateUs - mapUs - copyUs) / 16);
  std::printf("  memcpy into mapped memory          %8.2f us  (%.2f GB/s)\n", copyUs, gbps(copyUs));
  std::printf("  pwrite                             %8.2f us  (%.2f GB/s)\n", pwriteUs,
              gbps(pwriteUs));
  return 0;
}
