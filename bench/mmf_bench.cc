// mmf_bench: write throughput of the library's writers side by side with what
// a program would use instead, in one run, and the memory they hold.
//
//   mmf_bench [--total=2G] [--dir=DIR] [--reps=3] [--blocks=16,100,4K,...]
//             [--rows=NAME,...] [--budget=SECONDS] [--out=PREFIX]
//             [--rollover-limit=BYTES] [--step=BYTES] [--memory-blocks=...]
//             [--no-memory] [--no-sync] [--smoke]
//
// Every row writes the same total in the same block size into the same
// directory (a fresh directory inside DIR; DIR defaults to $TMPDIR or /tmp).
// Rows:
//   library      MemMapFileIO::Append (and MMFWriter::Append where the facade
//                is built) with a large size limit and with a limit that
//                forces many rollovers;
//   alternative  write(2) per block, write(2) behind a 1 MiB buffer, fwrite,
//                std::ofstream::write, and a window mmap writer (16 MiB
//                windows, fallocate growth, memcpy, trim at close) with and
//                without prefaulting each window;
//   limit        memcpy into a pre-faulted buffer of the total's size.
// Each cell is timed from open to close (the trim included, no flush), the
// median of --reps repetitions is reported in GB/s (10^9 bytes per second)
// together with its ratio to the best alternative at that block size. A cell
// that runs longer than --budget seconds stops early and reports the rate of
// the bytes it wrote (marked in the table).
//
// The memory pass then writes the total once more for a few rows, sampling
// the resident set (/proc/self/status) and the mappings of segment files
// (/proc/self/maps) as it goes.
//
// Results go to stdout and to PREFIX.md, PREFIX.csv and PREFIX-memory.csv.
// The figures are for reading; nothing here passes or fails on them. The
// exit status is non-zero only when a writer reports an error.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <chrono>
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
constexpr std::int64_t kWindow = 16 * kMiB;     // window of the mmap writer
constexpr std::int64_t kBufferSize = 1 * kMiB;  // buffer of the buffered write(2)
constexpr std::int64_t kSourceSize = 32 * kMiB; // source bytes the blocks cycle through
constexpr const char* kStemPrefix = "mmfbench-";

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "mmf_bench: %s\n", what.c_str());
  std::exit(2);
}

std::string ErrnoText(const char* call) {
  return std::string(call) + ": " + std::strerror(errno);
}

// --- Options ------------------------------------------------------------------

struct Options {
  std::int64_t total = 2 * kGiB;
  std::string dir;  // parent of the run directory; empty: $TMPDIR or /tmp
  int reps = 3;
  std::vector<std::int64_t> blocks = {16, 100, 4 * kKiB, 64 * kKiB, 1 * kMiB, 16 * kMiB};
  std::vector<std::int64_t> memoryBlocks = {100, 1 * kMiB};
  std::vector<std::string> rows;  // empty: all
  double budget = 10.0;           // seconds per cell
  std::string out = "mmf-bench";
  std::int64_t rolloverLimit = 0;  // 0: chosen from the total
  // Growth step with the large limit: the window writer's 16 MiB. On ext4 a
  // step of 64 MiB makes every first write to a page several times dearer
  // (measured: 0.3 against 1.1 GB/s through granule views).
  std::int64_t step = 16 * kMiB;
  bool memory = true;
  bool sync = true;
  bool smoke = false;
};

// "4K", "16M", "2G", "100" -> bytes.
std::int64_t ParseSize(const std::string& text) {
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || errno != 0 || value < 0) Die("bad size: " + text);
  double scale = 1;
  const std::string suffix(end);
  if (suffix.empty() || suffix == "B") {
  } else if (suffix == "K" || suffix == "KiB") {
    scale = static_cast<double>(kKiB);
  } else if (suffix == "M" || suffix == "MiB") {
    scale = static_cast<double>(kMiB);
  } else if (suffix == "G" || suffix == "GiB") {
    scale = static_cast<double>(kGiB);
  } else {
    Die("bad size suffix: " + text);
  }
  return static_cast<std::int64_t>(value * scale);
}

std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

std::vector<std::int64_t> ParseSizes(const std::string& text) {
  std::vector<std::int64_t> out;
  for (const std::string& item : SplitList(text)) {
    const std::int64_t n = ParseSize(item);
    if (n <= 0) Die("block sizes must be positive: " + item);
    out.push_back(n);
  }
  return out;
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  bool totalSet = false;
  bool repsSet = false;
  bool budgetSet = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto eq = arg.find('=');
    const std::string key = arg.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : arg.substr(eq + 1);
    if (key == "--total") {
      o.total = ParseSize(value);
      totalSet = true;
    } else if (key == "--dir") {
      o.dir = value;
    } else if (key == "--reps") {
      o.reps = std::atoi(value.c_str());
      repsSet = true;
    } else if (key == "--blocks") {
      o.blocks = ParseSizes(value);
    } else if (key == "--memory-blocks") {
      o.memoryBlocks = ParseSizes(value);
    } else if (key == "--rows") {
      o.rows = SplitList(value);
    } else if (key == "--budget") {
      o.budget = std::atof(value.c_str());
      budgetSet = true;
    } else if (key == "--out") {
      o.out = value;
    } else if (key == "--rollover-limit") {
      o.rolloverLimit = ParseSize(value);
    } else if (key == "--step") {
      o.step = ParseSize(value);
    } else if (key == "--no-memory") {
      o.memory = false;
    } else if (key == "--no-sync") {
      o.sync = false;
    } else if (key == "--smoke") {
      o.smoke = true;
    } else if (key == "--help" || key == "-h") {
      std::printf(
          "usage: mmf_bench [--total=2G] [--dir=DIR] [--reps=3] [--blocks=16,100,4K,64K,1M,16M]\n"
          "                 [--rows=NAME,...] [--budget=SECONDS] [--out=PREFIX]\n"
          "                 [--rollover-limit=BYTES] [--step=BYTES] [--memory-blocks=100,1M]\n"
          "                 [--no-memory] [--no-sync] [--smoke]\n");
      std::exit(0);
    } else {
      Die("unknown option: " + arg + " (try --help)");
    }
  }
  if (o.smoke) {
    // A quick pass through every row and block size: proves the harness and
    // the writers work, says nothing about speed.
    if (!totalSet) o.total = 4 * kMiB;
    if (!repsSet) o.reps = 1;
    if (!budgetSet) o.budget = 2.0;
  }
  if (o.total <= 0) Die("--total must be positive");
  if (o.reps < 1) Die("--reps must be at least 1");
  if (o.budget <= 0) Die("--budget must be positive");
  if (o.step <= 0) Die("--step must be positive");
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
  NativeWriter(std::int64_t limit, std::int64_t step) : writer_(limit, step) {}
  bool Open(const std::string& stem) {
    writer_.OpenWriterW(Widen(stem).c_str(), u"dat", false);
    return true;
  }
  bool Append(const unsigned char* data, std::int64_t n) {
    return writer_.Append(data, n) == 0;
  }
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
  FacadeWriter(std::int64_t limit, std::int64_t step) : writer_(limit, step) {}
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
    try {
      writer_.Close();
      return true;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "MMFWriter::Close: %s\n", e.what());
      return false;
    }
  }

 private:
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

// write(2) behind a 1 MiB buffer; a block at least as large as the buffer
// goes straight through when the buffer is empty.
class BufferedWrite {
 public:
  BufferedWrite() : buffer_(new unsigned char[kBufferSize]) {}
  bool Open(const std::string& stem) {
    used_ = 0;
    fd_ = CreateOut(stem + ".dat");
    return fd_ >= 0;
  }
  bool Append(const unsigned char* data, std::int64_t n) {
    if (used_ == 0 && n >= kBufferSize) return WriteAll(fd_, data, n);
    while (n > 0) {
      const std::int64_t take = std::min(n, kBufferSize - used_);
      std::memcpy(buffer_.get() + used_, data, static_cast<std::size_t>(take));
      used_ += take;
      data += take;
      n -= take;
      if (used_ == kBufferSize) {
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
    return std::fwrite(data, 1, static_cast<std::size_t>(n), file_) ==
           static_cast<std::size_t>(n);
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
    return out_.good();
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

struct Row {
  std::string name;
  Kind kind;
  bool memory;  // measured in the memory pass
};

struct Config {
  Options options;
  std::string runDir;
  std::int64_t largeLimit = std::int64_t{1} << 62;
  std::int64_t rolloverLimit = 0;
  std::int64_t rolloverStep = 0;
  unsigned char* limitBuffer = nullptr;  // total bytes, pre-faulted
  std::vector<unsigned char> source;
};

std::vector<Row> AllRows() {
  std::vector<Row> rows = {
      {"MemMapFileIO", Kind::kLibrary, true},
      {"MemMapFileIO rollover", Kind::kLibrary, true},
#if defined(MMF_BENCH_HAVE_FACADE)
      {"MMFWriter", Kind::kLibrary, true},
      {"MMFWriter rollover", Kind::kLibrary, true},
#endif
      {"write(2)", Kind::kAlternative, false},
      {"buffered write(2)", Kind::kAlternative, true},
      {"fwrite", Kind::kAlternative, false},
      {"ofstream", Kind::kAlternative, false},
      {"mmap window", Kind::kAlternative, true},
      {"mmap window prefault", Kind::kAlternative, true},
      {"memcpy", Kind::kLimit, false},
  };
  return rows;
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
  int samples = 0;
};

// --- The timed loop ----------------------------------------------------------------

struct CellRun {
  bool ok = true;
  bool capped = false;
  std::int64_t bytes = 0;
  double seconds = 0;
};

// Writes the total (or what the budget allows) in blocks of `block` bytes.
// `probe` is called every checkEvery bytes with the bytes written so far and
// returns false to stop early.
template <typename Writer, typename Probe>
CellRun WriteStream(Writer& writer, const Config& config, const std::string& stem,
                    std::int64_t block, Probe&& probe) {
  CellRun run;
  const std::int64_t total = config.options.total;
  const unsigned char* source = config.source.data();
  const auto sourceSize = static_cast<std::int64_t>(config.source.size());
  const std::int64_t checkEvery = std::max(block, kMiB);
  const auto start = Clock::now();
  if (!writer.Open(stem)) {
    run.ok = false;
    return run;
  }
  std::int64_t written = 0;
  std::int64_t offset = 0;
  std::int64_t nextCheck = checkEvery;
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
      if (!probe(written, start)) {
        run.capped = written < total;
        break;
      }
    }
  }
  if (!writer.Close()) run.ok = false;
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.bytes = written;
  return run;
}

template <typename Probe>
CellRun RunRow(const Row& row, const Config& config, std::int64_t block, Probe&& probe) {
  const std::string stem = StemFor(config, row.name);
  const std::int64_t large = config.largeLimit;
  const std::int64_t step = config.options.step;
  const std::int64_t rLimit = config.rolloverLimit;
  const std::int64_t rStep = config.rolloverStep;
  const auto run = [&](auto& writer) { return WriteStream(writer, config, stem, block, probe); };
  if (row.name == "MemMapFileIO") {
    NativeWriter w(large, step);
    return run(w);
  }
  if (row.name == "MemMapFileIO rollover") {
    NativeWriter w(rLimit, rStep);
    return run(w);
  }
#if defined(MMF_BENCH_HAVE_FACADE)
  if (row.name == "MMFWriter") {
    FacadeWriter w(large, step);
    return run(w);
  }
  if (row.name == "MMFWriter rollover") {
    FacadeWriter w(rLimit, rStep);
    return run(w);
  }
#endif
  if (row.name == "write(2)") {
    WritePerBlock w;
    return run(w);
  }
  if (row.name == "buffered write(2)") {
    BufferedWrite w;
    return run(w);
  }
  if (row.name == "fwrite") {
    Fwrite w;
    return run(w);
  }
  if (row.name == "ofstream") {
    Ofstream w;
    return run(w);
  }
  if (row.name == "mmap window") {
    WindowMmap w(false);
    return run(w);
  }
  if (row.name == "mmap window prefault") {
    WindowMmap w(true);
    return run(w);
  }
  MemcpyLimit w(config.limitBuffer);
  return run(w);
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

std::string SizeName(std::int64_t n) {
  char text[32];
  if (n >= kMiB && n % kMiB == 0) {
    std::snprintf(text, sizeof text, "%lld MiB", static_cast<long long>(n / kMiB));
  } else if (n >= kKiB && n % kKiB == 0) {
    std::snprintf(text, sizeof text, "%lld KiB", static_cast<long long>(n / kKiB));
  } else {
    std::snprintf(text, sizeof text, "%lld B", static_cast<long long>(n));
  }
  return text;
}

struct Cell {
  std::vector<double> gbps;  // one per repetition
  std::int64_t bytes = 0;    // of the last repetition
  bool capped = false;
  bool failed = false;
  double median = 0;
};

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 == 1 ? v[m] : (v[m - 1] + v[m]) / 2;
}

using Results = std::map<std::pair<std::string, std::int64_t>, Cell>;

// Best alternative at one block size: its name and median.
std::pair<std::string, double> BestAlternative(const std::vector<Row>& rows,
                                               const Results& results, std::int64_t block) {
  std::pair<std::string, double> best{"", 0};
  for (const Row& row : rows) {
    if (row.kind != Kind::kAlternative) continue;
    const auto it = results.find({row.name, block});
    if (it != results.end() && !it->second.failed && it->second.median > best.second) {
      best = {row.name, it->second.median};
    }
  }
  return best;
}

double MedianOf(const Results& results, const std::string& row, std::int64_t block) {
  const auto it = results.find({row, block});
  return it == results.end() || it->second.failed ? 0 : it->second.median;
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

// The throughput targets, shown next to the figures.
struct Target {
  const char* what;
  std::vector<std::string> against;  // the best of these rows
  double factor;
};

std::vector<Target> TargetsFor(std::int64_t block) {
  if (block <= 100) {
    return {{"≥ 1.5× fwrite", {"fwrite"}, 1.5},
            {"≥ 1.5× ofstream", {"ofstream"}, 1.5},
            {"≥ 1.0× best mmap window", {"mmap window", "mmap window prefault"}, 1.0},
            {"≥ 0.8× buffered write(2)", {"buffered write(2)"}, 0.8}};
  }
  if (block >= 64 * kKiB) {
    return {{"≥ 1.0× best mmap window", {"mmap window", "mmap window prefault"}, 1.0},
            {"≥ 0.6× best write(2)", {"write(2)", "buffered write(2)"}, 0.6}};
  }
  return {};
}

std::string Report(const Config& config, const std::vector<Row>& rows, const Results& results,
                   const std::vector<std::pair<std::pair<std::string, std::int64_t>,
                                               MemoryResult>>& memory) {
  const Options& o = config.options;
  std::ostringstream md;
  md << "## Write throughput, GB/s (ratio to the best alternative)\n\n";
  md << "Machine: " << MachineLine(config) << ".  \n";
  md << "Total " << SizeName(o.total) << " per cell, median of " << o.reps
     << " repetition(s), timed from open to close (trim included, no flush). "
     << "Large limit: step " << SizeName(o.step) << "; rollover: limit "
     << SizeName(config.rolloverLimit) << ", step " << SizeName(config.rolloverStep) << " ("
     << o.total / config.rolloverLimit << "+ segments).\n\n";
  md << "| writer |";
  for (std::int64_t b : o.blocks) md << ' ' << SizeName(b) << " |";
  md << "\n|---|";
  for (std::size_t i = 0; i < o.blocks.size(); ++i) md << "---:|";
  md << '\n';
  bool anyCapped = false;
  for (const Row& row : rows) {
    md << "| " << row.name << (row.kind == Kind::kLimit ? " (limit)" : "") << " |";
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
      const double best = BestAlternative(rows, results, b).second;
      md << ' ' << Rate(cell.median);
      if (cell.capped) {
        md << "†";
        anyCapped = true;
      }
      if (best > 0) md << " (" << Fixed(cell.median / best, 2) << "×)";
      md << " |";
    }
    md << '\n';
  }
  md << "\nBest alternative per block size:";
  for (std::int64_t b : o.blocks) {
    md << ' ' << SizeName(b) << ": " << BestAlternative(rows, results, b).first << ';';
  }
  md << '\n';
  if (anyCapped) {
    md << "\n† cell stopped by the time budget (" << Fixed(o.budget, 0)
       << " s) before the total; the rate is that of the bytes it wrote.\n";
  }

  // Targets for the library rows: one column per target, the achieved ratio
  // in each cell that the target applies to.
  std::vector<std::string> columns;
  for (std::int64_t b : o.blocks) {
    for (const Target& t : TargetsFor(b)) {
      if (std::find(columns.begin(), columns.end(), t.what) == columns.end()) {
        columns.push_back(t.what);
      }
    }
  }
  std::ostringstream targets;
  for (const Row& row : rows) {
    if (row.kind != Kind::kLibrary) continue;
    for (std::int64_t b : o.blocks) {
      const double mine = MedianOf(results, row.name, b);
      const std::vector<Target> applicable = TargetsFor(b);
      if (mine <= 0 || applicable.empty()) continue;
      targets << "| " << row.name << " | " << SizeName(b) << " |";
      for (const std::string& column : columns) {
        const auto t = std::find_if(applicable.begin(), applicable.end(),
                                    [&](const Target& x) { return column == x.what; });
        double reference = 0;
        if (t != applicable.end()) {
          for (const std::string& other : t->against) {
            reference = std::max(reference, MedianOf(results, other, b));
          }
        }
        if (reference <= 0) {
          targets << " |";
          continue;
        }
        const double ratio = mine / reference;
        targets << ' ' << Fixed(ratio, 2) << (ratio >= t->factor ? " ✓" : " ✗") << " |";
      }
      targets << '\n';
    }
  }
  if (!targets.str().empty()) {
    md << "\n### Targets (achieved ratio; ✓ met, ✗ not met)\n\n| writer | block |";
    for (const std::string& column : columns) md << ' ' << column << " |";
    md << "\n|---|---|";
    for (std::size_t i = 0; i < columns.size(); ++i) md << "---:|";
    md << '\n' << targets.str();
  }

  if (!memory.empty()) {
    md << "\n### Memory while writing " << SizeName(o.total) << "\n\n"
       << "Resident set from /proc/self/status, sampled every few MiB; mappings of the row's "
          "files from /proc/self/maps (at the sample points, between appends).\n\n"
       << "| writer | block | written | VmRSS start | VmRSS peak − start | VmRSS end − start "
          "| max mappings | max mapped |\n|---|---|---:|---:|---:|---:|---:|---:|\n";
    for (const auto& [key, m] : memory) {
      md << "| " << key.first << " | " << SizeName(key.second) << " | " << SizeName(m.bytes)
         << " | " << m.start.rssKiB << " KiB | " << (m.peak.rssKiB - m.start.rssKiB)
         << " KiB | " << (m.end.rssKiB - m.start.rssKiB) << " KiB | " << m.peak.mappings
         << " | " << m.peak.mappedBytes / kKiB << " KiB |\n";
    }
  }
  return md.str();
}

void WriteCsv(const std::string& path, const std::vector<Row>& rows, const Results& results,
              const Options& o) {
  std::ofstream csv(path);
  csv << "writer,kind,block_bytes,reps,median_gbps,min_gbps,max_gbps,ratio_to_best_alternative,"
         "best_alternative,bytes_per_rep,capped,failed\n";
  for (const Row& row : rows) {
    for (std::int64_t b : o.blocks) {
      const auto it = results.find({row.name, b});
      if (it == results.end()) continue;
      const Cell& c = it->second;
      const auto best = BestAlternative(rows, results, b);
      const double lo = c.gbps.empty() ? 0 : *std::min_element(c.gbps.begin(), c.gbps.end());
      const double hi = c.gbps.empty() ? 0 : *std::max_element(c.gbps.begin(), c.gbps.end());
      csv << '"' << row.name << "\","
          << (row.kind == Kind::kLibrary ? "library"
              : row.kind == Kind::kLimit ? "limit"
                                         : "alternative")
          << ',' << b << ',' << c.gbps.size() << ',' << Fixed(c.median, 4) << ','
          << Fixed(lo, 4) << ',' << Fixed(hi, 4) << ','
          << (best.second > 0 ? Fixed(c.median / best.second, 4) : "") << ",\"" << best.first
          << "\"," << c.bytes << ',' << (c.capped ? 1 : 0) << ',' << (c.failed ? 1 : 0) << '\n';
    }
  }
}

void WriteMemoryCsv(
    const std::string& path,
    const std::vector<std::pair<std::pair<std::string, std::int64_t>, MemoryResult>>& memory) {
  std::ofstream csv(path);
  csv << "writer,block_bytes,bytes_written,samples,rss_start_kib,rss_peak_kib,rss_end_kib,"
         "rss_file_peak_kib,rss_shmem_peak_kib,max_mappings,max_mapped_bytes\n";
  for (const auto& [key, m] : memory) {
    csv << '"' << key.first << "\"," << key.second << ',' << m.bytes << ',' << m.samples << ','
        << m.start.rssKiB << ',' << m.peak.rssKiB << ',' << m.end.rssKiB << ','
        << m.peak.rssFileKiB << ',' << m.peak.rssShmemKiB << ',' << m.peak.mappings << ','
        << m.peak.mappedBytes << '\n';
  }
}

void Progress(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Progress(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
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

  std::vector<Row> rows;
  for (const Row& row : AllRows()) {
    if (o.rows.empty() ||
        std::find(o.rows.begin(), o.rows.end(), row.name) != o.rows.end()) {
      rows.push_back(row);
    }
  }
  if (rows.empty()) Die("--rows matched no row");

  const bool wantLimit = std::any_of(rows.begin(), rows.end(),
                                     [](const Row& r) { return r.kind == Kind::kLimit; });
  if (wantLimit) {
    void* p = ::mmap(nullptr, static_cast<std::size_t>(o.total), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) Die(ErrnoText("mmap of the memcpy buffer"));
    config.limitBuffer = static_cast<unsigned char*>(p);
    std::memset(config.limitBuffer, 1, static_cast<std::size_t>(o.total));
  }

  Progress("mmf_bench: %s per cell, %d rep(s), in %s\n", SizeName(o.total).c_str(), o.reps,
           config.runDir.c_str());
  Results results;
  bool failed = false;
  for (std::int64_t block : o.blocks) {
    for (int rep = 0; rep < o.reps; ++rep) {
      for (const Row& row : rows) {
        RemoveOutputs(config);
        SyncDir(config);
        const auto budgetProbe = [&](std::int64_t, Clock::time_point start) {
          return std::chrono::duration<double>(Clock::now() - start).count() < o.budget;
        };
        const CellRun run = RunRow(row, config, block, budgetProbe);
        Cell& cell = results[{row.name, block}];
        if (!run.ok) {
          cell.failed = true;
          failed = true;
        } else {
          cell.gbps.push_back(static_cast<double>(run.bytes) / run.seconds / 1e9);
        }
        cell.bytes = run.bytes;
        cell.capped = cell.capped || run.capped;
        Progress("  %-22s %8s rep %d: %s GB/s%s\n", row.name.c_str(), SizeName(block).c_str(),
                 rep + 1, run.ok ? Rate(cell.gbps.back()).c_str() : "failed",
                 run.capped ? " (budget)" : "");
      }
    }
  }
  RemoveOutputs(config);
  for (auto& [key, cell] : results) cell.median = Median(cell.gbps);
  if (config.limitBuffer != nullptr) {
    (void)::munmap(config.limitBuffer, static_cast<std::size_t>(o.total));
    config.limitBuffer = nullptr;
  }

  std::vector<std::pair<std::pair<std::string, std::int64_t>, MemoryResult>> memory;
  if (o.memory) {
    for (std::int64_t block : o.memoryBlocks) {
      for (const Row& row : rows) {
        if (!row.memory) continue;
        RemoveOutputs(config);
        SyncDir(config);
        const std::string stem = StemFor(config, row.name);
        MemoryResult m;
        m.start = Sample(stem);
        m.peak = m.start;
        const std::int64_t sampleEvery = std::max<std::int64_t>(o.total / 256, 1);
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
          }
          return std::chrono::duration<double>(Clock::now() - start).count() < o.budget;
        };
        const CellRun run = RunRow(row, config, block, probe);
        if (!run.ok) failed = true;
        m.end = Sample(stem);
        m.bytes = run.bytes;
        Progress("  memory %-22s %8s: %d samples\n", row.name.c_str(), SizeName(block).c_str(),
                 m.samples);
        memory.push_back({{row.name, block}, m});
      }
    }
    RemoveOutputs(config);
  }

  const std::string report = Report(config, rows, results, memory);
  std::fputs(report.c_str(), stdout);
  {
    std::ofstream md(o.out + ".md");
    md << report;
  }
  WriteCsv(o.out + ".csv", rows, results, o);
  if (o.memory) WriteMemoryCsv(o.out + "-memory.csv", memory);
  std::error_code ec;
  fs::remove_all(config.runDir, ec);
  Progress("mmf_bench: wrote %s.md, %s.csv%s\n", o.out.c_str(), o.out.c_str(),
           o.memory ? (", " + o.out + "-memory.csv").c_str() : "");
  return failed ? 1 : 0;
}
