// mmf_bench: write throughput of the library's writers side by side with what
// a program would use instead, in one run, with the CPU time and the memory
// each one costs.
//
//   mmf_bench [--total SIZE] [--dir DIR] [--reps N] [--blocks SIZE,...]
//             [--rows NAME,...|all] [--step SIZE] [--steps SIZE,...]
//             [--prefetch] [--budget SECONDS] [--out PREFIX] ...
//   (mmf_bench --help lists every option)
//
// Every row writes the same total in the same block size into the same
// directory (a fresh directory inside DIR; DIR defaults to $TMPDIR or /tmp).
// Default rows:
//   library      MemMapFileIO::Append and MMFWriter::Append with a large size
//                limit and the growth step --step; with --prefetch also both
//                with the writer's prefetch thread turned on (where the
//                library has no such setting, those rows run without it and
//                the report says so);
//   alternative  write(2) behind a 64 KiB and behind a 1 MiB buffer, fwrite,
//                std::ofstream::write, and a plain mmap window writer (16 MiB
//                windows, fallocate growth, memcpy, trim at close);
//   limit        memcpy into a pre-faulted buffer of the total's size.
// More rows by name (--rows all): the library writers with a limit that
// forces many rollovers, write(2) per block, the window writer with each
// window prefaulted.
//
// Each cell is timed from open to close (the trim included, no flush). Per
// cell the report gives the median rate of --reps repetitions in GB/s (10^9
// bytes per second), the CPU time of the whole process (user + system, all
// threads) per GiB written, and the peak growth of the resident set over the
// cell. A cell that runs longer than --budget seconds stops early and
// reports the rate of the bytes it wrote (marked in the table).
//
// --steps turns the run into a growth-step sweep: the native writer (and its
// prefetch row with --prefetch) once per step, with each cell's ratio to the
// best step at its block size.
//
// The memory pass then writes the total once more for a few rows, sampling
// the resident set and the mappings of the row's files as it goes, to show
// whether memory stays flat in the total written.
//
// The targets are printed as achieved ratios in the same run. Results go to
// stdout and to PREFIX.md, PREFIX.csv and PREFIX-memory.csv. Nothing passes
// or fails on the figures: the exit status is non-zero only when a writer
// reports an error or the arguments are bad.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Format.h"
#include "MemMappedFileIO/MemMapFileIO.h"
#if defined(MMF_BENCH_HAVE_FACADE)
#include "MemMappedFileIO/MMFWriter.h"
#endif

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kKiB = 1024;
constexpr std::int64_t kMiB = 1024 * kKiB;
constexpr std::int64_t kGiB = 1024 * kMiB;
constexpr std::int64_t kWindow = 16 * kMiB;      // window of the mmap writer
constexpr std::int64_t kSourceSize = 32 * kMiB;  // source bytes the blocks cycle through
constexpr std::int64_t kRssEvery = 32 * kMiB;    // resident-set sample interval in timed cells
constexpr const char* kStemPrefix = "mmfbench-";

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "mmf_bench: %s\n", what.c_str());
  std::exit(2);
}

std::string ErrnoText(const char* call) { return std::string(call) + ": " + std::strerror(errno); }

// --- Prefetch --------------------------------------------------------------------
//
// The writer's opt-in prefetch setting, where the library has one: a
// setting of each writer, and a process default that writers constructed
// afterwards start with, which is how MMFWriter's inner writer gets it. A
// build of the library without it compiles too: the prefetch rows then run
// without and the report says so.

template <typename W>
constexpr bool kHasPrefetch = requires(W& w) {
  w.SetPrefetch(true);
  W::SetDefaultPrefetch(true);
};

constexpr bool kPrefetch = kHasPrefetch<MemMappedFileIO::MemMapFileIO>;

template <typename W = MemMappedFileIO::MemMapFileIO>
void SetPrefetch(W& writer, bool on) {
  if constexpr (kHasPrefetch<W>) writer.SetPrefetch(on);
}

template <typename W = MemMappedFileIO::MemMapFileIO>
void SetDefaultPrefetch(bool on) {
  if constexpr (kHasPrefetch<W>) W::SetDefaultPrefetch(on);
}

// Sets the process default for the writers constructed while it lives.
class DefaultPrefetch {
 public:
  explicit DefaultPrefetch(bool on) : on_(on) {
    if (on_) SetDefaultPrefetch(true);
  }
  ~DefaultPrefetch() {
    if (on_) SetDefaultPrefetch(false);
  }
  DefaultPrefetch(const DefaultPrefetch&) = delete;
  DefaultPrefetch& operator=(const DefaultPrefetch&) = delete;

 private:
  bool on_;
};

// --- Options ------------------------------------------------------------------

struct Options {
  std::int64_t total = kGiB;
  std::string dir;  // parent of the run directory; empty: $TMPDIR or /tmp
  int reps = 3;
  std::vector<std::int64_t> blocks = {16, 100, 4 * kKiB, 64 * kKiB, 1 * kMiB, 16 * kMiB};
  std::vector<std::int64_t> memoryBlocks = {100, 1 * kMiB};
  std::vector<std::string> rows;    // empty: the default rows
  std::vector<std::int64_t> steps;  // non-empty: growth-step sweep
  double budget = 10.0;             // seconds per cell
  std::string out = "mmf-bench";
  std::int64_t rolloverLimit = 0;  // 0: chosen from the total
  // Growth step of the library rows: mmfwrite's default.
  std::int64_t step = 64 * kMiB;
  bool prefetch = false;
  bool memory = true;
  bool sync = true;
  bool smoke = false;
};

// A SIZE argument as mmfwrite takes it: whole bytes, optionally K, M, G or
// T (powers of 1024).
CLI::Validator SizeList() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        const std::optional<std::int64_t> value = mmfwrite::ParseSize(text);
        if (!value || *value == 0) {
          return "'" + text + "' is not a positive size (whole bytes, optionally K, M, G or T)";
        }
        return std::string();
      },
      "SIZE");
}

std::int64_t SizeOf(const std::string& text) { return *mmfwrite::ParseSize(text); }

std::vector<std::int64_t> SizesOf(const std::vector<std::string>& texts) {
  std::vector<std::int64_t> out;
  for (const std::string& t : texts) out.push_back(SizeOf(t));
  return out;
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  CLI::App app(
      "Write throughput, CPU time and resident memory of the library's writers side by side\n"
      "with write(2), stdio, iostreams, an mmap window writer and memcpy, in one run.",
      "mmf_bench");
  app.footer(
      "SIZE is a whole number of bytes, optionally followed by K, M, G or T (powers of 1024).\n"
      "Lists are comma-separated. Rows by name: MemMapFileIO, MMFWriter, \"MemMapFileIO\n"
      "prefetch\", \"MMFWriter prefetch\", \"MemMapFileIO rollover\", \"MMFWriter rollover\",\n"
      "\"buffered write(2) 64 KiB\", \"buffered write(2) 1 MiB\", \"write(2)\", fwrite,\n"
      "ofstream, \"mmap window\", \"mmap window prefault\", memcpy; or all.");
  std::string total;
  std::string step;
  std::string rolloverLimit;
  std::vector<std::string> blocks;
  std::vector<std::string> memoryBlocks;
  std::vector<std::string> steps;
  app.add_option("--total", total, "Bytes per cell (default 1G; 4M with --smoke)")
      ->check(SizeList());
  app.add_option("--dir", o.dir, "Parent of the run directory (default $TMPDIR or /tmp)");
  auto* reps = app.add_option("--reps", o.reps, "Repetitions per cell, median reported (3)")
                   ->check(CLI::Range(1, 1000));
  app.add_option("--blocks", blocks, "Block sizes (16,100,4K,64K,1M,16M)")
      ->delimiter(',')
      ->check(SizeList());
  app.add_option("--rows", o.rows, "Rows to run by name, or all (default: see above)")
      ->delimiter(',');
  app.add_option("--step", step, "Growth step of the library rows (64M)")->check(SizeList());
  app.add_option("--steps", steps, "Growth-step sweep of the native writer, e.g. 1M,16M,64M")
      ->delimiter(',')
      ->check(SizeList());
  app.add_flag("--prefetch", o.prefetch, "Add the library rows with the prefetch thread on");
  auto* budget = app.add_option("--budget", o.budget, "Seconds per cell before it stops (10)")
                     ->check(CLI::PositiveNumber);
  app.add_option("--out", o.out, "Prefix of the .md and .csv files (mmf-bench)");
  app.add_option("--rollover-limit", rolloverLimit,
                 "Size limit of the rollover rows (total/64 within 1M..64M)")
      ->check(SizeList());
  app.add_option("--memory-blocks", memoryBlocks, "Block sizes of the memory pass (100,1M)")
      ->delimiter(',')
      ->check(SizeList());
  bool noMemory = false;
  bool noSync = false;
  app.add_flag("--no-memory", noMemory, "Skip the memory pass");
  app.add_flag("--no-sync", noSync, "Do not syncfs the directory before each cell");
  app.add_flag("--smoke", o.smoke, "4 MiB per cell, one repetition: proves the harness works");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help prints and exits 0; a bad argument prints why and exits 2.
    std::exit(app.exit(e) == 0 ? 0 : 2);
  }
  if (!total.empty()) o.total = SizeOf(total);
  if (!step.empty()) o.step = SizeOf(step);
  if (!rolloverLimit.empty()) o.rolloverLimit = SizeOf(rolloverLimit);
  if (!blocks.empty()) o.blocks = SizesOf(blocks);
  if (!memoryBlocks.empty()) o.memoryBlocks = SizesOf(memoryBlocks);
  o.steps = SizesOf(steps);
  o.memory = !noMemory;
  o.sync = !noSync;
  if (o.smoke) {
    // A quick pass through every row and block size: proves the harness and
    // the writers work, says nothing about speed.
    if (total.empty()) o.total = 4 * kMiB;
    if (reps->count() == 0) o.reps = 1;
    if (budget->count() == 0) o.budget = 2.0;
  }
  return o;
}

// --- Writers ---------------------------------------------------------------------
//
// Each writer has Open(path stem), Append(data, n) -> bool and Close() ->
// bool. The timed loop is a template over the writer, so no row pays for a
// virtual call per block.

// The limit: memcpy into a buffer that was faulted in before the clock ran.
class MemcpyLimit {
 public:
  explicit MemcpyLimit(unsigned char* buffer) : buffer_(buffer) {}
  bool Open(const std::string&) {
    pos_ = 0;
    return true;
  }
  bool Append(const unsigned char* data, std::int64_t n) {
    std::memcpy(buffer_ + pos_, data, static_cast<std::size_t>(n));
    pos_ += n;
    return true;
  }
  bool Close() {
    // Keeps the copies from being optimised away.
    volatile unsigned char sink = buffer_[pos_ > 0 ? pos_ - 1 : 0];
    (void)sink;
    return true;
  }

 private:
  unsigned char* buffer_;
  std::int64_t pos_ = 0;
};

std::u16string Widen(const std::string& s) {
  // The benchmark's paths are ASCII.
  return std::u16string(s.begin(), s.end());
}

class NativeWriter {
 public:
  NativeWriter(std::int64_t limit, std::int64_t step, bool prefetch) : writer_(limit, step) {
    if (prefetch) SetPrefetch(writer_, true);
  }
  bool Open(const std::string& stem) {
    writer_.OpenWriterW(Widen(stem).c_str(), u"dat", false);
    return true;
  }
  bool Append(const unsigned char* data, std::int64_t n) { return writer_.Append(data, n) == 0; }
  bool Close() {
    writer_.Close();
    return true;
  }

 private:
  MemMappedFileIO::MemMapFileIO writer_;
};

#if defined(MMF_BENCH_HAVE_FACADE)
class FacadeWriter {
 public:
  // The facade constructs its writer in its own constructor, under the
  // process default.
  FacadeWriter(std::int64_t limit, std::int64_t step, bool prefetch)
      : default_(prefetch), writer_(limit, step) {
    if (prefetch) SetDefaultPrefetch(false);
  }
  bool Open(const std::string& stem) {
    try {
      writer_.Open(MemMappedFileIO::host::String(Widen(stem).c_str()),
                   MemMappedFileIO::host::String(u"dat"), false);
      return true;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "MMFWriter::Open: %s\n", e.what());
      return false;
    }
  }
  bool Append(const unsigned char* data, std::int64_t n) {
    try {
      writer_.Append(MemMappedFileIO::host::IntPtr(const_cast<unsigned char*>(data)), n);
      return true;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "MMFWriter::Append: %s\n", e.what());
      return false;
    }
  }
  bool Close() {
    bool ok = true;
    try {
      writer_.Close();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "MMFWriter::Close: %s\n", e.what());
      ok = false;
    }
    return ok;
  }

 private:
  DefaultPrefetch default_;
  MemMappedFileIO::MMFWriter writer_;
};
#endif

bool WriteAll(int fd, const unsigned char* data, std::int64_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, static_cast<std::size_t>(n));
    if (w < 0) {
      if (errno == EINTR) continue;
      std::perror("write");
      return false;
    }
    data += w;
    n -= w;
  }
  return true;
}

int CreateOut(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) std::perror(("open " + path).c_str());
  return fd;
}

// write(2) for every block.
class WritePerBlock {
 public:
  bool Open(const std::string& stem) {
    fd_ = CreateOut(stem + ".dat");
    return fd_ >= 0;
  }
  bool Append(const unsigned char* data, std::int64_t n) { return WriteAll(fd_, data, n); }
  bool Close() { return ::close(fd_) == 0; }

 private:
  int fd_ = -1;
};

// write(2) behind a buffer of the given size; a block at least as large as
// the buffer goes straight through when the buffer is empty.
class BufferedWrite {
 public:
  explicit BufferedWrite(std::int64_t size) : size_(size), buffer_(new unsigned char[size]) {}
  bool Open(const std::string& stem) {
    used_ = 0;
    fd_ = CreateOut(stem + ".dat");
    return fd_ >= 0;
  }
  bool Append(const unsigned char* data, std::int64_t n) {
    if (used_ == 0 && n >= size_) return WriteAll(fd_, data, n);
    while (n > 0) {
      const std::int64_t take = std::min(n, size_ - used_);
      std::memcpy(buffer_.get() + used_, data, static_cast<std::size_t>(take));
      used_ += take;
      data += take;
      n -= take;
      if (used_ == size_) {
        if (!WriteAll(fd_, buffer_.get(), used_)) return false;
        used_ = 0;
      }
    }
    return true;
  }
  bool Close() {
    const bool ok = WriteAll(fd_, buffer_.get(), used_);
    used_ = 0;
    return ::close(fd_) == 0 && ok;
  }

 private:
  std::int64_t size_;
  std::unique_ptr<unsigned char[]> buffer_;
  std::int64_t used_ = 0;
  int fd_ = -1;
};

// fwrite with stdio's default buffering.
class Fwrite {
 public:
  bool Open(const std::string& stem) {
    file_ = std::fopen((stem + ".dat").c_str(), "wb");
    return file_ != nullptr;
  }
  bool Append(const unsigned char* data, std::int64_t n) {
    if (std::fwrite(data, 1, static_cast<std::size_t>(n), file_) == static_cast<std::size_t>(n)) {
      return true;
    }
    std::perror("fwrite");
    return false;
  }
  bool Close() { return std::fclose(file_) == 0; }

 private:
  std::FILE* file_ = nullptr;
};

// std::ofstream::write with the stream's default buffer.
class Ofstream {
 public:
  bool Open(const std::string& stem) {
    out_.open(stem + ".dat", std::ios::binary | std::ios::trunc);
    return out_.is_open();
  }
  bool Append(const unsigned char* data, std::int64_t n) {
    out_.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n));
    if (out_.good()) return true;
    std::perror("ofstream::write");
    return false;
  }
  bool Close() {
    out_.close();
    return !out_.fail();
  }

 private:
  std::ofstream out_;
};

// The classic mmap writable file: map a 16 MiB window, grow the file with
// fallocate to the window's end, memcpy into it, move to the next window when
// it is full, trim to the bytes written at close.
class WindowMmap {
 public:
  explicit WindowMmap(bool prefault) : prefault_(prefault) {}
  bool Open(const std::string& stem) {
    fd_ = ::open((stem + ".dat").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      std::perror("open");
      return false;
    }
    pos_ = 0;
    windowStart_ = 0;
    window_ = nullptr;
    return true;
  }
  bool Append(const unsigned char* data, std::int64_t n) {
    while (n > 0) {
      if (window_ == nullptr || pos_ == windowStart_ + kWindow) {
        if (!NextWindow()) return false;
      }
      const std::int64_t take = std::min(n, windowStart_ + kWindow - pos_);
      std::memcpy(window_ + (pos_ - windowStart_), data, static_cast<std::size_t>(take));
      pos_ += take;
      data += take;
      n -= take;
    }
    return true;
  }
  bool Close() {
    bool ok = true;
    if (window_ != nullptr) ok = ::munmap(window_, kWindow) == 0;
    window_ = nullptr;
    ok = ::ftruncate(fd_, pos_) == 0 && ok;
    return ::close(fd_) == 0 && ok;
  }

 private:
  bool NextWindow() {
    if (window_ != nullptr) {
      (void)::munmap(window_, kWindow);
      window_ = nullptr;
      windowStart_ += kWindow;
    }
    if (::fallocate(fd_, 0, windowStart_, kWindow) != 0) {
      std::perror("fallocate");
      return false;
    }
    void* p = ::mmap(nullptr, kWindow, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, windowStart_);
    if (p == MAP_FAILED) {
      std::perror("mmap");
      return false;
    }
    window_ = static_cast<unsigned char*>(p);
#if defined(MADV_POPULATE_WRITE)
    // Fault the whole window in writable in one call.
    if (prefault_ && ::madvise(p, kWindow, MADV_POPULATE_WRITE) != 0) {
      std::perror("madvise(MADV_POPULATE_WRITE)");
      return false;
    }
#else
    if (prefault_) {
      for (std::int64_t i = 0; i < kWindow; i += 4096) window_[i] = 0;
    }
#endif
    return true;
  }

  bool prefault_;
  int fd_ = -1;
  std::int64_t pos_ = 0;
  std::int64_t windowStart_ = 0;
  unsigned char* window_ = nullptr;
};

// --- Rows ------------------------------------------------------------------------

enum class Kind { kLibrary, kAlternative, kLimit };

enum class Impl {
  kNative,
  kFacade,
  kWritePerBlock,
  kBuffered,
  kFwrite,
  kOfstream,
  kMmapWindow,
  kMmapWindowPrefault,
  kMemcpy,
};

struct Row {
  std::string name;
  Kind kind = Kind::kLibrary;
  Impl impl = Impl::kNative;
  bool memory = false;      // measured in the memory pass
  bool byDefault = false;   // run without --rows
  bool prefetch = false;    // the library's prefetch thread on
  bool rollover = false;    // small size limit: many rollovers
  std::int64_t buffer = 0;  // buffered write(2): buffer size
  std::int64_t step = 0;    // library rows: growth step (0: --step)
  std::string base;         // sweep rows: the row they vary
};

// True when the prefetch row really runs with the setting.
bool PrefetchReal(const Row& row) { return row.prefetch && kPrefetch; }

struct Config {
  Options options;
  std::string runDir;
  std::int64_t largeLimit = std::int64_t{1} << 62;
  std::int64_t rolloverLimit = 0;
  std::int64_t rolloverStep = 0;
  unsigned char* limitBuffer = nullptr;  // total bytes, pre-faulted
  std::vector<unsigned char> source;
};

std::string SizeName(std::int64_t n) {
  char text[32];
  if (n >= kGiB && n % kGiB == 0) {
    std::snprintf(text, sizeof text, "%lld GiB", static_cast<long long>(n / kGiB));
  } else if (n >= kMiB && n % kMiB == 0) {
    std::snprintf(text, sizeof text, "%lld MiB", static_cast<long long>(n / kMiB));
  } else if (n >= kKiB && n % kKiB == 0) {
    std::snprintf(text, sizeof text, "%lld KiB", static_cast<long long>(n / kKiB));
  } else {
    std::snprintf(text, sizeof text, "%lld B", static_cast<long long>(n));
  }
  return text;
}

std::vector<Row> AllRows(const Options& o) {
  std::vector<Row> rows;
  const auto library = [&](const std::string& name, Impl impl, bool prefetch, bool rollover) {
    Row r;
    r.name = name;
    r.kind = Kind::kLibrary;
    r.impl = impl;
    r.memory = true;
    r.byDefault = !rollover && (!prefetch || o.prefetch);
    r.prefetch = prefetch;
    r.rollover = rollover;
    rows.push_back(r);
  };
  library("MemMapFileIO", Impl::kNative, false, false);
  library("MemMapFileIO prefetch", Impl::kNative, true, false);
#if defined(MMF_BENCH_HAVE_FACADE)
  library("MMFWriter", Impl::kFacade, false, false);
  library("MMFWriter prefetch", Impl::kFacade, true, false);
#endif
  library("MemMapFileIO rollover", Impl::kNative, false, true);
#if defined(MMF_BENCH_HAVE_FACADE)
  library("MMFWriter rollover", Impl::kFacade, false, true);
#endif
  const auto other = [&](const std::string& name, Kind kind, Impl impl, bool byDefault, bool memory,
                         std::int64_t buffer = 0) {
    Row r;
    r.name = name;
    r.kind = kind;
    r.impl = impl;
    r.byDefault = byDefault;
    r.memory = memory;
    r.buffer = buffer;
    rows.push_back(r);
  };
  other("buffered write(2) 64 KiB", Kind::kAlternative, Impl::kBuffered, true, true, 64 * kKiB);
  other("buffered write(2) 1 MiB", Kind::kAlternative, Impl::kBuffered, true, true, kMiB);
  other("write(2)", Kind::kAlternative, Impl::kWritePerBlock, false, false);
  other("fwrite", Kind::kAlternative, Impl::kFwrite, true, false);
  other("ofstream", Kind::kAlternative, Impl::kOfstream, true, false);
  other("mmap window", Kind::kAlternative, Impl::kMmapWindow, true, true);
  other("mmap window prefault", Kind::kAlternative, Impl::kMmapWindowPrefault, false, true);
  other("memcpy", Kind::kLimit, Impl::kMemcpy, true, false);
  return rows;
}

// The rows of this run: by name, all, or the defaults; a sweep replaces
// each library row with one row per step.
std::vector<Row> SelectRows(const Options& o) {
  std::vector<Row> picked;
  const bool all = o.rows.size() == 1 && o.rows[0] == "all";
  for (const Row& row : AllRows(o)) {
    bool want;
    if (all) {
      want = true;
    } else if (!o.rows.empty()) {
      want = std::find(o.rows.begin(), o.rows.end(), row.name) != o.rows.end();
    } else if (!o.steps.empty()) {
      want = row.impl == Impl::kNative && !row.rollover && (!row.prefetch || o.prefetch);
    } else {
      want = row.byDefault;
    }
    if (want) picked.push_back(row);
  }
  if (o.steps.empty()) return picked;
  std::vector<Row> swept;
  for (const Row& row : picked) {
    if (row.kind != Kind::kLibrary || row.rollover) {
      swept.push_back(row);
      continue;
    }
    for (std::int64_t step : o.steps) {
      Row r = row;
      r.base = row.name;
      r.step = step;
      r.name = row.name + " step " + SizeName(step);
      r.memory = false;
      swept.push_back(r);
    }
  }
  return swept;
}

std::string StemFor(const Config& config, const std::string& rowName) {
  std::string id;
  for (char c : rowName) id += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return config.runDir + "/" + kStemPrefix + id;
}

void RemoveOutputs(const Config& config) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(config.runDir, ec)) {
    if (entry.path().filename().string().rfind(kStemPrefix, 0) == 0) {
      fs::remove(entry.path(), ec);
    }
  }
}

void SyncDir(const Config& config) {
  if (!config.options.sync) return;
  const int fd = ::open(config.runDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::syncfs(fd);
  (void)::close(fd);
}

// --- Sampling ---------------------------------------------------------------------

// Resident set of the process in KiB, from /proc/self/statm (cheap enough to
// read inside a timed cell every few tens of MiB).
std::int64_t ResidentKiB() {
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[128];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return 0;
  text[n] = 0;
  long long size = 0;
  long long resident = 0;
  if (std::sscanf(text, "%lld %lld", &size, &resident) != 2) return 0;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

struct MemorySample {
  std::int64_t rssKiB = 0;
  std::int64_t rssFileKiB = 0;
  std::int64_t rssShmemKiB = 0;
  int mappings = 0;              // mappings of this row's segment files
  std::int64_t mappedBytes = 0;  // their total length
};

std::int64_t StatusField(const std::string& text, const char* field) {
  const auto at = text.find(field);
  if (at == std::string::npos) return 0;
  return std::atoll(text.c_str() + at + std::strlen(field));
}

MemorySample Sample(const std::string& stem) {
  MemorySample s;
  {
    std::ifstream in("/proc/self/status");
    std::stringstream text;
    text << in.rdbuf();
    const std::string status = text.str();
    s.rssKiB = StatusField(status, "VmRSS:");
    s.rssFileKiB = StatusField(status, "RssFile:");
    s.rssShmemKiB = StatusField(status, "RssShmem:");
  }
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find(stem) == std::string::npos) continue;
    unsigned long long from = 0;
    unsigned long long to = 0;
    if (std::sscanf(line.c_str(), "%llx-%llx", &from, &to) == 2) {
      ++s.mappings;
      s.mappedBytes += static_cast<std::int64_t>(to - from);
    }
  }
  return s;
}

struct MemoryResult {
  std::int64_t bytes = 0;
  MemorySample start;
  MemorySample peak;  // each field its own maximum
  MemorySample end;
  std::int64_t eighthRssKiB = 0;        // once an eighth of the total was written
  std::int64_t peakAfterEighthKiB = 0;  // peak from there on
  int samples = 0;
};

double LoadAverage() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

double CpuSeconds() {
  struct rusage u;
  if (::getrusage(RUSAGE_SELF, &u) != 0) return 0;
  const auto sec = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

// --- The timed loop ----------------------------------------------------------------

struct CellRun {
  bool ok = true;
  bool capped = false;
  std::int64_t bytes = 0;
  double seconds = 0;
  double cpuSeconds = 0;
  std::int64_t rssGrowthKiB = 0;  // peak resident set minus that before the open
};

// Writes the total (or what the budget allows) in blocks of `block` bytes.
// `probe(written, start)` is called every checkEvery bytes and returns false
// to stop early. The resident set is sampled every kRssEvery bytes.
template <typename Writer, typename Probe>
CellRun WriteStream(Writer& writer, const Config& config, const std::string& stem,
                    std::int64_t block, Probe&& probe) {
  CellRun run;
  const std::int64_t total = config.options.total;
  const unsigned char* source = config.source.data();
  const auto sourceSize = static_cast<std::int64_t>(config.source.size());
  const std::int64_t checkEvery = std::max(block, kMiB);
  const std::int64_t rssBefore = ResidentKiB();
  std::int64_t rssPeak = rssBefore;
  const double cpuBefore = CpuSeconds();
  const auto start = Clock::now();
  if (!writer.Open(stem)) {
    run.ok = false;
    return run;
  }
  std::int64_t written = 0;
  std::int64_t offset = 0;
  std::int64_t nextCheck = checkEvery;
  std::int64_t nextRss = kRssEvery;
  while (written < total) {
    const std::int64_t n = std::min(block, total - written);
    if (!writer.Append(source + offset, n)) {
      std::fprintf(stderr, "append failed at byte %lld\n", static_cast<long long>(written));
      run.ok = false;
      break;
    }
    written += n;
    offset += n;
    if (offset + block > sourceSize) offset = 0;
    if (written >= nextCheck) {
      nextCheck += checkEvery;
      if (written >= nextRss) {
        nextRss += kRssEvery;
        rssPeak = std::max(rssPeak, ResidentKiB());
      }
      if (!probe(written, start)) {
        run.capped = written < total;
        break;
      }
    }
  }
  rssPeak = std::max(rssPeak, ResidentKiB());
  if (!writer.Close()) run.ok = false;
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.cpuSeconds = CpuSeconds() - cpuBefore;
  run.bytes = written;
  run.rssGrowthKiB = rssPeak - rssBefore;
  return run;
}

template <typename Probe>
CellRun RunRow(const Row& row, const Config& config, std::int64_t block, Probe&& probe) {
  const std::string stem = StemFor(config, row.name);
  const std::int64_t limit = row.rollover ? config.rolloverLimit : config.largeLimit;
  const std::int64_t step =
      row.rollover ? config.rolloverStep : (row.step > 0 ? row.step : config.options.step);
  const auto run = [&](auto& writer) { return WriteStream(writer, config, stem, block, probe); };
  switch (row.impl) {
    case Impl::kNative: {
      NativeWriter w(limit, step, row.prefetch);
      return run(w);
    }
    case Impl::kFacade: {
#if defined(MMF_BENCH_HAVE_FACADE)
      FacadeWriter w(limit, step, row.prefetch);
      return run(w);
#else
      break;
#endif
    }
    case Impl::kWritePerBlock: {
      WritePerBlock w;
      return run(w);
    }
    case Impl::kBuffered: {
      BufferedWrite w(row.buffer);
      return run(w);
    }
    case Impl::kFwrite: {
      Fwrite w;
      return run(w);
    }
    case Impl::kOfstream: {
      Ofstream w;
      return run(w);
    }
    case Impl::kMmapWindow: {
      WindowMmap w(false);
      return run(w);
    }
    case Impl::kMmapWindowPrefault: {
      WindowMmap w(true);
      return run(w);
    }
    case Impl::kMemcpy: {
      MemcpyLimit w(config.limitBuffer);
      return run(w);
    }
  }
  CellRun failed;
  failed.ok = false;
  return failed;
}

// --- Machine description -------------------------------------------------------------

std::string FirstMatch(const char* file, const char* key) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) {
      const auto colon = line.find(':');
      std::string value = colon == std::string::npos ? line : line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      return value;
    }
  }
  return "?";
}

std::string FilesystemOf(const std::string& dir) {
  struct statfs st;
  if (::statfs(dir.c_str(), &st) != 0) return "?";
  switch (static_cast<unsigned long>(st.f_type)) {
    case 0x01021994ul:
      return "tmpfs";
    case 0xEF53ul:
      return "ext4";
    case 0x58465342ul:
      return "xfs";
    case 0x9123683Eul:
      return "btrfs";
    case 0x794C7630ul:
      return "overlayfs";
    default: {
      char hex[32];
      std::snprintf(hex, sizeof hex, "0x%lx", static_cast<unsigned long>(st.f_type));
      return hex;
    }
  }
}

std::string MachineLine(const Config& config) {
  struct utsname u;
  std::string kernel = "?";
  if (::uname(&u) == 0) kernel = std::string(u.sysname) + " " + u.release;
  std::ostringstream s;
  s << FirstMatch("/proc/cpuinfo", "model name") << ", " << ::sysconf(_SC_NPROCESSORS_ONLN)
    << " CPUs, " << FirstMatch("/proc/meminfo", "MemTotal") << " RAM, " << kernel
    << "; directory on " << FilesystemOf(config.runDir);
  return s.str();
}

// --- Reporting ---------------------------------------------------------------------

struct Cell {
  std::vector<double> gbps;       // one per repetition
  std::vector<double> cpuPerGiB;  // one per repetition
  std::int64_t rssGrowthKiB = 0;  // largest of the repetitions
  std::int64_t bytes = 0;         // of the last repetition
  bool capped = false;
  int failedReps = 0;   // repetitions whose writer reported an error
  bool failed = false;  // every repetition failed
  double median = 0;
  double cpu = 0;  // median CPU seconds per GiB
};

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 == 1 ? v[m] : (v[m - 1] + v[m]) / 2;
}

using Results = std::map<std::pair<std::string, std::int64_t>, Cell>;

const Cell* Find(const Results& results, const std::string& row, std::int64_t block) {
  const auto it = results.find({row, block});
  return it == results.end() || it->second.failed ? nullptr : &it->second;
}

std::string Fixed(double v, int digits) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", digits, v);
  return text;
}

std::string Rate(double gbps) {
  if (gbps >= 10) return Fixed(gbps, 1);
  if (gbps >= 0.1) return Fixed(gbps, 2);
  return Fixed(gbps, 3);
}

std::string Kib(std::int64_t kib) {
  if (kib >= 10 * 1024) return std::to_string((kib + 512) / 1024) + " MiB";
  return std::to_string(kib) + " KiB";
}

// The best of the write(2) rows (buffered or one call per block) at one
// block size (by rate).
std::pair<std::string, const Cell*> BestWrite(const std::vector<Row>& rows, const Results& results,
                                              std::int64_t block) {
  std::pair<std::string, const Cell*> best{"", nullptr};
  for (const Row& row : rows) {
    if (row.impl != Impl::kBuffered && row.impl != Impl::kWritePerBlock) continue;
    const Cell* c = Find(results, row.name, block);
    if (c != nullptr && (best.second == nullptr || c->median > best.second->median)) {
      best = {row.name, c};
    }
  }
  return best;
}

// A target: which library rows and blocks it applies to, and what the row's
// figure is compared with.
// The blocks a target applies to.
enum class Blocks { kSmall, kPage, kLarge };  // <= 100 B, 4 KiB, >= 64 KiB

struct Target {
  std::string what;
  bool prefetchRows;  // applies to the prefetch rows, else to those without
  Blocks blocks;
  double factor;
  bool cpu;             // compares CPU per GiB (at most factor×) instead of the rate
  std::string against;  // a row name, or empty: the best write(2) row
};

constexpr const char* kHandBuffered = "buffered write(2) 1 MiB";

std::vector<Target> Targets() {
  return {
      {"≥ 2.0× fwrite", false, Blocks::kSmall, 2.0, false, "fwrite"},
      {"≥ 2.0× ofstream", false, Blocks::kSmall, 2.0, false, "ofstream"},
      {"≥ 1.0× buffered write(2) 1 MiB", false, Blocks::kSmall, 1.0, false, kHandBuffered},
      {"≥ 1.0× buffered write(2) 1 MiB", false, Blocks::kPage, 1.0, false, kHandBuffered},
      {"≥ 0.75× best write(2)", false, Blocks::kLarge, 0.75, false, ""},
      {"≥ 1.2× buffered write(2) 1 MiB", true, Blocks::kSmall, 1.2, false, kHandBuffered},
      {"CPU/GiB ≤ 1.3× buffered write(2) 1 MiB's", true, Blocks::kSmall, 1.3, true, kHandBuffered},
      {"≥ 1.0× best write(2)", true, Blocks::kLarge, 1.0, false, ""},
      {"CPU/GiB ≤ 1.5× best write(2)'s", true, Blocks::kLarge, 1.5, true, ""},
  };
}

bool Applies(const Target& t, std::int64_t block) {
  switch (t.blocks) {
    case Blocks::kSmall:
      return block <= 100;
    case Blocks::kPage:
      return block == 4 * kKiB;
    case Blocks::kLarge:
      return block >= 64 * kKiB;
  }
  return false;
}

std::string TargetsSection(const Options& o, const std::vector<Row>& rows, const Results& results) {
  std::ostringstream md;
  bool any = false;
  for (const Target& t : Targets()) {
    for (const Row& row : rows) {
      if (row.kind != Kind::kLibrary || row.rollover || !row.base.empty()) continue;
      if (row.prefetch != t.prefetchRows) continue;
      std::ostringstream line;
      bool cells = false;
      line << "| " << t.what << " | " << row.name
           << (row.prefetch && !PrefetchReal(row) ? " (ran without: no prefetch in this build)"
                                                  : "")
           << " |";
      for (std::int64_t b : o.blocks) {
        const Cell* mine = Find(results, row.name, b);
        const Cell* ref = nullptr;
        if (Applies(t, b)) {
          ref =
              t.against.empty() ? BestWrite(rows, results, b).second : Find(results, t.against, b);
        }
        if (mine == nullptr || ref == nullptr) {
          line << " |";
          continue;
        }
        cells = true;
        if (t.cpu) {
          const double ratio = ref->cpu > 0 ? mine->cpu / ref->cpu : 0;
          line << ' ' << Fixed(ratio, 2) << "×" << (ratio <= t.factor ? " ✓" : " ✗") << " |";
        } else {
          const double ratio = ref->median > 0 ? mine->median / ref->median : 0;
          line << ' ' << Fixed(ratio, 2) << "×" << (ratio >= t.factor ? " ✓" : " ✗") << " |";
        }
      }
      if (cells) {
        md << line.str() << '\n';
        any = true;
      }
    }
  }
  if (!any) return "";
  std::ostringstream head;
  head << "\n### Targets (achieved ratio in this run; ✓ met, ✗ not met)\n\n"
       << "Rates against the named row at the same block size; \"best write(2)\" is the "
          "fastest of the write(2) rows in the run (buffered, or one call per block) in each "
          "column; a CPU target compares CPU seconds per GiB with those of the same row.\n\n"
       << "| target | writer |";
  for (std::int64_t b : o.blocks) head << ' ' << SizeName(b) << " |";
  head << "\n|---|---|";
  for (std::size_t i = 0; i < o.blocks.size(); ++i) head << "---:|";
  head << '\n';
  return head.str() + md.str();
}

// Growth-step sweep: each step's rate and its ratio to the best step of the
// same writer and block size.
std::string SweepSection(const Options& o, const std::vector<Row>& rows, const Results& results) {
  std::ostringstream md;
  std::vector<std::string> bases;
  for (const Row& row : rows) {
    if (!row.base.empty() && std::find(bases.begin(), bases.end(), row.base) == bases.end()) {
      bases.push_back(row.base);
    }
  }
  if (bases.empty()) return "";
  md << "\n### Growth-step sweep (GB/s, ratio to the best step; ✓ within 10 %)\n\n"
     << "| writer | step |";
  for (std::int64_t b : o.blocks) md << ' ' << SizeName(b) << " |";
  md << "\n|---|---:|";
  for (std::size_t i = 0; i < o.blocks.size(); ++i) md << "---:|";
  md << '\n';
  for (const std::string& base : bases) {
    std::map<std::int64_t, double> best;
    for (const Row& row : rows) {
      if (row.base != base) continue;
      for (std::int64_t b : o.blocks) {
        if (const Cell* c = Find(results, row.name, b)) best[b] = std::max(best[b], c->median);
      }
    }
    for (const Row& row : rows) {
      if (row.base != base) continue;
      md << "| " << base << " | " << SizeName(row.step) << " |";
      for (std::int64_t b : o.blocks) {
        const Cell* c = Find(results, row.name, b);
        if (c == nullptr || best[b] <= 0) {
          md << " – |";
          continue;
        }
        const double ratio = c->median / best[b];
        md << ' ' << Rate(c->median) << " (" << Fixed(ratio, 2) << "×"
           << (ratio >= 0.9 ? " ✓" : " ✗") << ") |";
      }
      md << '\n';
    }
  }
  return md.str();
}

using MemoryList = std::vector<std::pair<std::pair<std::string, std::int64_t>, MemoryResult>>;

struct RunInfo {
  double loadMin = 1e9;
  double loadMax = 0;
  double loadStart = 0;
  double loadEnd = 0;
};

std::string Report(const Config& config, const std::vector<Row>& rows, const Results& results,
                   const MemoryList& memory, const RunInfo& info) {
  const Options& o = config.options;
  std::ostringstream md;
  md << "## Write throughput on " << FilesystemOf(config.runDir)
     << ": GB/s (CPU seconds per GiB, resident-set growth)\n\n";
  md << "Machine: " << MachineLine(config) << ".  \n";
  md << "Load average (1 min) " << Fixed(info.loadStart, 1) << " at the start, "
     << Fixed(info.loadMin, 1) << "–" << Fixed(info.loadMax, 1) << " over the cells, "
     << Fixed(info.loadEnd, 1) << " at the end.  \n";
  md << "Total " << SizeName(o.total) << " per cell, median of " << o.reps
     << " repetition(s), timed from open to close (trim included, no flush). Library rows: "
        "growth step "
     << SizeName(o.step);
  if (std::any_of(rows.begin(), rows.end(), [](const Row& r) { return r.rollover; })) {
    md << "; rollover rows: limit " << SizeName(config.rolloverLimit) << ", step "
       << SizeName(config.rolloverStep);
  }
  md << ". Prefetch setting in this build: "
     << (kPrefetch ? "yes" : "no (prefetch rows run without)")
     << ". CPU is user + system time of the whole process (all threads); resident is the peak "
        "growth of VmRSS over the cell.\n\n";
  md << "| writer |";
  for (std::int64_t b : o.blocks) md << ' ' << SizeName(b) << " |";
  md << "\n|---|";
  for (std::size_t i = 0; i < o.blocks.size(); ++i) md << "---:|";
  md << '\n';
  bool anyCapped = false;
  bool anyFailed = false;
  for (const Row& row : rows) {
    md << "| " << row.name << (row.kind == Kind::kLimit ? " (limit)" : "")
       << (row.prefetch && !PrefetchReal(row) ? " (ran without)" : "") << " |";
    for (std::int64_t b : o.blocks) {
      const auto it = results.find({row.name, b});
      if (it == results.end()) {
        md << " – |";
        continue;
      }
      const Cell& cell = it->second;
      if (cell.failed) {
        md << " failed |";
        continue;
      }
      md << ' ' << Rate(cell.median);
      if (cell.capped) {
        md << "†";
        anyCapped = true;
      }
      if (cell.failedReps > 0) {
        md << "‡";
        anyFailed = true;
      }
      md << " (" << Fixed(cell.cpu, 2) << " s, " << Kib(cell.rssGrowthKiB) << ") |";
    }
    md << '\n';
  }
  if (anyCapped) {
    md << "\n† cell stopped by the time budget (" << Fixed(o.budget, 0)
       << " s) before the total; the rate is that of the bytes it wrote.\n";
  }
  if (anyFailed) {
    md << "\n‡ a repetition failed (its writer reported an error, printed while the run went); "
          "the figures are those of the other repetitions.\n";
  }
  md << TargetsSection(o, rows, results);
  md << SweepSection(o, rows, results);

  if (!memory.empty()) {
    md << "\n### Memory while writing " << SizeName(o.total) << "\n\n"
       << "Resident set from /proc/self/status, sampled 256 times over the total; mappings of "
          "the row's files from /proc/self/maps (at the sample points, between appends). Flat "
          "in the total: the peak after the first eighth exceeds the resident set at the first "
          "eighth by no more than the growth column shows.\n\n"
       << "| writer | block | written | VmRSS start | peak − start | growth after first ⅛ "
          "| end − start | max mappings | max mapped |\n"
          "|---|---|---:|---:|---:|---:|---:|---:|---:|\n";
    for (const auto& [key, m] : memory) {
      md << "| " << key.first << " | " << SizeName(key.second) << " | " << SizeName(m.bytes)
         << " | " << m.start.rssKiB << " KiB | " << (m.peak.rssKiB - m.start.rssKiB) << " KiB | "
         << (m.peakAfterEighthKiB - m.eighthRssKiB) << " KiB | " << (m.end.rssKiB - m.start.rssKiB)
         << " KiB | " << m.peak.mappings << " | " << m.peak.mappedBytes / kKiB << " KiB |\n";
    }
  }
  return md.str();
}

void WriteCsv(const std::string& path, const Config& config, const std::vector<Row>& rows,
              const Results& results) {
  const Options& o = config.options;
  const std::string filesystem = FilesystemOf(config.runDir);
  std::ofstream csv(path);
  // Columns 1, 3, 5 and 12 are what plot.sh reads.
  csv << "writer,kind,block_bytes,reps,median_gbps,min_gbps,max_gbps,cpu_s_per_gib,"
         "rss_growth_kib,step_bytes,prefetch,failed,capped,bytes_per_rep,filesystem,failed_reps\n";
  for (const Row& row : rows) {
    for (std::int64_t b : o.blocks) {
      const auto it = results.find({row.name, b});
      if (it == results.end()) continue;
      const Cell& c = it->second;
      const double lo = c.gbps.empty() ? 0 : *std::min_element(c.gbps.begin(), c.gbps.end());
      const double hi = c.gbps.empty() ? 0 : *std::max_element(c.gbps.begin(), c.gbps.end());
      const std::int64_t step = row.kind != Kind::kLibrary ? 0
                                : row.rollover             ? config.rolloverStep
                                                           : (row.step > 0 ? row.step : o.step);
      csv << '"' << row.name << "\","
          << (row.kind == Kind::kLibrary ? "library"
              : row.kind == Kind::kLimit ? "limit"
                                         : "alternative")
          << ',' << b << ',' << c.gbps.size() << ',' << Fixed(c.median, 4) << ',' << Fixed(lo, 4)
          << ',' << Fixed(hi, 4) << ',' << Fixed(c.cpu, 4) << ',' << c.rssGrowthKiB << ',' << step
          << ',' << (PrefetchReal(row) ? 1 : 0) << ',' << (c.failed ? 1 : 0) << ','
          << (c.capped ? 1 : 0) << ',' << c.bytes << ',' << filesystem << ',' << c.failedReps
          << '\n';
    }
  }
}

void WriteMemoryCsv(const std::string& path, const MemoryList& memory) {
  std::ofstream csv(path);
  csv << "writer,block_bytes,bytes_written,samples,rss_start_kib,rss_peak_kib,rss_end_kib,"
         "rss_eighth_kib,rss_peak_after_eighth_kib,rss_file_peak_kib,rss_shmem_peak_kib,"
         "max_mappings,max_mapped_bytes\n";
  for (const auto& [key, m] : memory) {
    csv << '"' << key.first << "\"," << key.second << ',' << m.bytes << ',' << m.samples << ','
        << m.start.rssKiB << ',' << m.peak.rssKiB << ',' << m.end.rssKiB << ',' << m.eighthRssKiB
        << ',' << m.peakAfterEighthKiB << ',' << m.peak.rssFileKiB << ',' << m.peak.rssShmemKiB
        << ',' << m.peak.mappings << ',' << m.peak.mappedBytes << '\n';
  }
}

void Progress(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Progress(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}

MemoryResult MeasureMemory(const Row& row, const Config& config, std::int64_t block, bool* ok) {
  const Options& o = config.options;
  const std::string stem = StemFor(config, row.name);
  MemoryResult m;
  m.start = Sample(stem);
  m.peak = m.start;
  const std::int64_t sampleEvery = std::max<std::int64_t>(o.total / 256, 1);
  const std::int64_t eighth = o.total / 8;
  std::int64_t nextSample = 0;
  const auto probe = [&](std::int64_t written, Clock::time_point start) {
    if (written >= nextSample) {
      nextSample = written + sampleEvery;
      const MemorySample s = Sample(stem);
      ++m.samples;
      m.peak.rssKiB = std::max(m.peak.rssKiB, s.rssKiB);
      m.peak.rssFileKiB = std::max(m.peak.rssFileKiB, s.rssFileKiB);
      m.peak.rssShmemKiB = std::max(m.peak.rssShmemKiB, s.rssShmemKiB);
      m.peak.mappings = std::max(m.peak.mappings, s.mappings);
      m.peak.mappedBytes = std::max(m.peak.mappedBytes, s.mappedBytes);
      if (written >= eighth) {
        if (m.eighthRssKiB == 0) m.eighthRssKiB = s.rssKiB;
        m.peakAfterEighthKiB = std::max(m.peakAfterEighthKiB, s.rssKiB);
      }
    }
    return std::chrono::duration<double>(Clock::now() - start).count() < o.budget;
  };
  const CellRun run = RunRow(row, config, block, probe);
  if (!run.ok) *ok = false;
  m.end = Sample(stem);
  m.bytes = run.bytes;
  if (m.eighthRssKiB == 0) {
    m.eighthRssKiB = m.end.rssKiB;
    m.peakAfterEighthKiB = m.end.rssKiB;
  }
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  Config config;
  config.options = ParseOptions(argc, argv);
  const Options& o = config.options;

  // A fresh directory for this run inside the chosen parent.
  std::string parent = o.dir;
  if (parent.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    parent = tmp != nullptr && *tmp != 0 ? tmp : "/tmp";
  }
  std::string templ = parent + "/mmf-bench-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) Die(ErrnoText(("mkdtemp in " + parent).c_str()));
  config.runDir = templ;

  const std::int64_t granule = MemMappedFileIO::MemMapFileIO::GetSystemAllocationGranularity();
  config.rolloverLimit = o.rolloverLimit > 0
                             ? o.rolloverLimit
                             : std::clamp<std::int64_t>(o.total / 64, kMiB, 64 * kMiB);
  config.rolloverLimit = std::max(granule, config.rolloverLimit / granule * granule);
  config.rolloverStep =
      std::max(granule, std::min(o.step, config.rolloverLimit / 2) / granule * granule);

  config.source.resize(static_cast<std::size_t>(kSourceSize));
  for (std::size_t i = 0; i < config.source.size(); ++i) {
    config.source[i] = static_cast<unsigned char>((i * 2654435761u) >> 24);
  }

  const std::vector<Row> rows = SelectRows(o);
  if (rows.empty()) Die("--rows matched no row (mmf_bench --help lists them)");

  const bool wantLimit =
      std::any_of(rows.begin(), rows.end(), [](const Row& r) { return r.kind == Kind::kLimit; });
  if (wantLimit) {
    void* p = ::mmap(nullptr, static_cast<std::size_t>(o.total), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) Die(ErrnoText("mmap of the memcpy buffer"));
    config.limitBuffer = static_cast<unsigned char*>(p);
    std::memset(config.limitBuffer, 1, static_cast<std::size_t>(o.total));
  }

  RunInfo info;
  info.loadStart = LoadAverage();
  Progress("mmf_bench: %s per cell, %d rep(s), in %s (load %.1f)\n", SizeName(o.total).c_str(),
           o.reps, config.runDir.c_str(), info.loadStart);
  Results results;
  bool failed = false;
  for (std::int64_t block : o.blocks) {
    for (int rep = 0; rep < o.reps; ++rep) {
      // Each repetition starts one row further on, so that no row always
      // follows the same one (a row's cell can pay for what the one before
      // it left: dirty pages, freed blocks).
      for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[(i + static_cast<std::size_t>(rep)) % rows.size()];
        RemoveOutputs(config);
        SyncDir(config);
        const double load = LoadAverage();
        info.loadMin = std::min(info.loadMin, load);
        info.loadMax = std::max(info.loadMax, load);
        const auto budgetProbe = [&](std::int64_t, Clock::time_point start) {
          return std::chrono::duration<double>(Clock::now() - start).count() < o.budget;
        };
        const CellRun run = RunRow(row, config, block, budgetProbe);
        Cell& cell = results[{row.name, block}];
        if (!run.ok) {
          ++cell.failedReps;
          failed = true;
        } else {
          cell.gbps.push_back(static_cast<double>(run.bytes) / run.seconds / 1e9);
          cell.cpuPerGiB.push_back(run.cpuSeconds /
                                   (static_cast<double>(run.bytes) / static_cast<double>(kGiB)));
          cell.rssGrowthKiB = std::max(cell.rssGrowthKiB, run.rssGrowthKiB);
        }
        cell.bytes = run.bytes;
        cell.capped = cell.capped || run.capped;
        Progress("  %-32s %8s rep %d: %s GB/s, %.2f s/GiB, +%lld KiB%s\n", row.name.c_str(),
                 SizeName(block).c_str(), rep + 1,
                 run.ok ? Rate(cell.gbps.back()).c_str() : "failed",
                 run.ok ? cell.cpuPerGiB.back() : 0.0, static_cast<long long>(run.rssGrowthKiB),
                 run.capped ? " (budget)" : "");
      }
    }
  }
  RemoveOutputs(config);
  for (auto& [key, cell] : results) {
    cell.failed = cell.gbps.empty();
    cell.median = Median(cell.gbps);
    cell.cpu = Median(cell.cpuPerGiB);
  }
  if (config.limitBuffer != nullptr) {
    (void)::munmap(config.limitBuffer, static_cast<std::size_t>(o.total));
    config.limitBuffer = nullptr;
  }

  MemoryList memory;
  if (o.memory) {
    for (std::int64_t block : o.memoryBlocks) {
      for (const Row& row : rows) {
        if (!row.memory) continue;
        RemoveOutputs(config);
        SyncDir(config);
        bool ok = true;
        const MemoryResult m = MeasureMemory(row, config, block, &ok);
        if (!ok) failed = true;
        Progress("  memory %-32s %8s: %d samples\n", row.name.c_str(), SizeName(block).c_str(),
                 m.samples);
        memory.push_back({{row.name, block}, m});
      }
    }
    RemoveOutputs(config);
  }
  info.loadEnd = LoadAverage();
  if (info.loadMin > info.loadMax) info.loadMin = info.loadMax = info.loadEnd;

  const std::string report = Report(config, rows, results, memory, info);
  std::fputs(report.c_str(), stdout);
  {
    std::ofstream md(o.out + ".md");
    md << report;
  }
  WriteCsv(o.out + ".csv", config, rows, results);
  if (o.memory) WriteMemoryCsv(o.out + "-memory.csv", memory);
  std::error_code ec;
  fs::remove_all(config.runDir, ec);
  Progress("mmf_bench: wrote %s.md, %s.csv%s\n", o.out.c_str(), o.out.c_str(),
           o.memory ? (", " + o.out + "-memory.csv").c_str() : "");
  return failed ? 1 : 0;
}
