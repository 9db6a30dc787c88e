// mmfwrite: records a byte stream into rolling segment files.
//
//   PRODUCER | mmfwrite [options] STEM EXT
//
// Reads standard input (or --input FILE, or generates --generate SIZE bytes)
// in large blocks and appends each block to the writer as it arrives. Writes
// nothing to standard output; progress (on a terminal), the summary and
// errors go to standard error.
//
// SIGINT and SIGTERM are blocked except while the tool waits for input, so
// a signal never interrupts an append: it ends the loop between two blocks
// (a wait it interrupts, or a check for pending signals before each block),
// the writer is closed (trimming the last segment) and the summary printed.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Format.h"
#include "MemMappedFileIO/MMFWriter.h"
#include "Options.h"
#include "Segments.h"

namespace {

using Clock = std::chrono::steady_clock;
using MemMappedFileIO::MMFWriter;
using mmfwrite::FormatBytes;
using mmfwrite::FormatDuration;
using mmfwrite::FormatRate;
using mmfwrite::Options;
using mmfwrite::SegmentName;
using mmfwrite::SegmentTracker;
namespace host = MemMappedFileIO::host;

constexpr int kExitFailure = 1;
constexpr int kExitBadArguments = 2;
// Largest block read or generated at once. Blocks are also kept within one
// growth step, so that no append grows a segment past the size limit.
constexpr std::int64_t kBlockSize = std::int64_t{4} << 20;
constexpr auto kProgressInterval = std::chrono::milliseconds(250);

volatile std::sig_atomic_t g_signal = 0;

extern "C" void OnStopSignal(int signal) { g_signal = signal; }

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Writes all of `text` to standard error.
void Err(const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Installs the stop handler for SIGINT and SIGTERM and blocks both; fills
// *waitMask with the mask to wait for input under, which lets them in.
// A signal that was ignored when the tool started (a background job) stays
// ignored.
void InstallStopSignals(sigset_t* waitMask) {
  sigset_t stop;
  sigemptyset(&stop);
  for (const int signal : {SIGINT, SIGTERM}) {
    struct sigaction old {};
    (void)sigaction(signal, nullptr, &old);
    if (old.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a wait ends at once
    (void)sigaction(signal, &action, nullptr);
    sigaddset(&stop, signal);
  }
  sigset_t previous;
  (void)sigprocmask(SIG_BLOCK, &stop, &previous);
  *waitMask = previous;
  (void)sigdelset(waitMask, SIGINT);
  (void)sigdelset(waitMask, SIGTERM);
}

// Notes a stop signal that is pending while blocked. A wait that finds
// input ready at once restores the blocked mask without running the
// handler, so under a steady stream a signal is only seen here.
void NotePendingStop() {
  sigset_t pending;
  if (sigpending(&pending) != 0) return;
  if (sigismember(&pending, SIGTERM) == 1) {
    g_signal = SIGTERM;
  } else if (sigismember(&pending, SIGINT) == 1) {
    g_signal = SIGINT;
  }
}

// Fills `block` with the generated stream from `offset` on: each 8-byte
// word (native byte order) holds its own offset in the stream.
// REQUIRES: offset is a multiple of 8.
void Generate(unsigned char* block, std::int64_t bytes, std::int64_t offset) {
  std::int64_t i = 0;
  for (; i + 8 <= bytes; i += 8) {
    const auto word = static_cast<std::uint64_t>(offset + i);
    std::memcpy(block + i, &word, 8);
  }
  if (i < bytes) {
    const auto word = static_cast<std::uint64_t>(offset + i);
    std::memcpy(block + i, &word, static_cast<std::size_t>(bytes - i));
  }
}

std::string Basename(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The live line on a terminal: bytes, rate over the last second or so,
// current segment, segments so far.
class Progress {
 public:
  Progress(bool enabled, Clock::time_point start)
      : enabled_(enabled), start_(start), windowStart_(start), lastDraw_(start) {
    if (!enabled_) return;
    winsize size{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
      columns_ = size.ws_col;
    }
  }

  void Update(Clock::time_point now, std::int64_t bytes, const std::string& segment,
              std::int64_t segments) {
    if (!enabled_ || now - lastDraw_ < kProgressInterval) return;
    const double window = Seconds(now - windowStart_);
    const std::string rate = FormatRate(bytes - windowBytes_, window);
    if (window >= 1.0) {
      windowStart_ = now;
      windowBytes_ = bytes;
    }
    std::string line = FormatBytes(bytes) + " written  " + rate + "  segment " + Basename(segment) +
                       "  (" + std::to_string(segments) +
                       (segments == 1 ? " segment" : " segments") + ", " +
                       FormatDuration(Seconds(now - start_)) + ")";
    if (line.size() >= columns_) line.resize(columns_ - 1);
    Err("\r" + line + "\x1b[K");
    drawn_ = true;
    lastDraw_ = now;
  }

  // Removes the line before other output.
  void Clear() {
    if (drawn_) Err("\r\x1b[K");
    drawn_ = false;
  }

 private:
  const bool enabled_;
  const Clock::time_point start_;
  Clock::time_point windowStart_;
  std::int64_t windowBytes_ = 0;
  Clock::time_point lastDraw_;
  std::size_t columns_ = 80;
  bool drawn_ = false;
};

// Why the segment at `name` could not be created, as far as can be told
// from outside the writer.
std::string CreationHint(const std::string& name) {
  std::filesystem::path dir = std::filesystem::path(name).parent_path();
  if (dir.empty()) dir = ".";
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) {
    return "directory '" + dir.string() + "' does not exist";
  }
  if (!std::filesystem::is_directory(dir, ec)) {
    return "'" + dir.string() + "' is not a directory";
  }
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    return "directory '" + dir.string() + "' is not writable";
  }
  return "it may be held by another writer, or the name is not valid";
}

std::int64_t LengthOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_size);
}

// The segments' sizes on disk, -1 for one that does not exist.
std::vector<std::int64_t> SegmentSizes(const Options& options, std::int64_t segments) {
  std::vector<std::int64_t> sizes;
  for (std::int64_t i = 0; i < segments; ++i) {
    sizes.push_back(
        LengthOf(SegmentName(options.stem, options.extension, options.enumerateExtension, i)));
  }
  return sizes;
}

// The summary: totals, then each segment with its size on disk.
void PrintSummary(const Options& options, const std::vector<std::int64_t>& sizes,
                  std::int64_t bytes, double seconds) {
  const auto segments = static_cast<std::int64_t>(sizes.size());
  std::vector<std::string> names;
  std::size_t width = 0;
  for (std::int64_t i = 0; i < segments; ++i) {
    names.push_back(SegmentName(options.stem, options.extension, options.enumerateExtension, i));
    if (names.back().size() > width) width = names.back().size();
  }
  std::string text = "mmfwrite: " + std::to_string(bytes) + " bytes (" + FormatBytes(bytes) +
                     ") in " + std::to_string(segments) +
                     (segments == 1 ? " segment, " : " segments, ") + FormatDuration(seconds) +
                     ", " + FormatRate(bytes, seconds) + "\n";
  for (std::size_t i = 0; i < names.size(); ++i) {
    text += "  " + names[i] + std::string(width - names[i].size(), ' ') + "  ";
    text += sizes[i] < 0 ? "(not created)\n" : std::to_string(sizes[i]) + "\n";
  }
  Err(text);
}

// Opens the input named on the command line, or returns standard input.
// On failure fills *message and returns -1.
int OpenInput(const Options& options, std::string* message) {
  if (!options.input) return STDIN_FILENO;
  const int fd = ::open(options.input->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *message = "--input: cannot open '" + *options.input + "': " + std::strerror(errno);
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    *message = "--input: '" + *options.input + "' is a directory";
    return -1;
  }
  return fd;
}

int Run(const Options& options) {
  std::string message;
  const int fd = OpenInput(options, &message);
  if (fd < 0) {
    Err("mmfwrite: " + message + "\n" + mmfwrite::UsageLine() + "\n");
    return kExitBadArguments;
  }
  // The writer takes its names as host strings, which must be valid UTF-8.
  std::optional<host::String> stem;
  std::optional<host::String> extension;
  try {
    stem.emplace(options.stem);
  } catch (const host::ArgumentException&) {
    message = "STEM: not valid UTF-8";
  }
  try {
    if (message.empty()) extension.emplace(options.extension);
  } catch (const host::ArgumentException&) {
    message = "EXT: not valid UTF-8";
  }
  if (!message.empty()) {
    if (fd != STDIN_FILENO) ::close(fd);
    Err("mmfwrite: " + message + "\n" + mmfwrite::UsageLine() + "\n");
    return kExitBadArguments;
  }

  sigset_t waitMask;
  InstallStopSignals(&waitMask);

  const std::int64_t granularity = MMFWriter::GetSystemAllocationGranularity();
  const std::int64_t step = mmfwrite::EffectiveStep(options.step, granularity);
  const std::int64_t blockSize = step < kBlockSize ? step : kBlockSize;
  std::unique_ptr<unsigned char[]> block(new unsigned char[static_cast<std::size_t>(blockSize)]);

  const Clock::time_point start = Clock::now();
  Progress progress(!options.quiet && ::isatty(STDERR_FILENO) == 1, start);
  SegmentTracker tracker(options.maximumFileSize, options.step, granularity);
  const auto name = [&options](std::int64_t index) {
    return SegmentName(options.stem, options.extension, options.enumerateExtension, index);
  };

  std::int64_t written = 0;  // bytes of all appends that completed
  std::string failure;       // set when the recording failed
  // Scope exit releases the writer, trimming the last segment, on every way
  // out; the normal path closes it explicitly below.
  MMFWriter writer(options.maximumFileSize, options.step);
  writer.Open(*stem, *extension, options.enumerateExtension);
  if (LengthOf(name(0)) < 0) {
    failure = "cannot create segment '" + name(0) + "': " + CreationHint(name(0));
  }

  while (failure.empty() && g_signal == 0) {
    progress.Update(Clock::now(), written, name(tracker.current()), tracker.count());
    NotePendingStop();
    if (g_signal != 0) break;
    std::int64_t n = 0;
    if (options.generate) {
      if (written == *options.generate) break;
      n = *options.generate - written;
      if (n > blockSize) n = blockSize;
      Generate(block.get(), n, written);
    } else {
      pollfd wait{fd, POLLIN, 0};
      const auto timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(kProgressInterval);
      const timespec interval{0, static_cast<long>(timeout.count())};
      const int ready = ppoll(&wait, 1, &interval, &waitMask);
      if (ready <= 0) {
        if (ready < 0 && errno != EINTR) {
          failure = std::string("waiting for input failed: ") + std::strerror(errno);
        }
        continue;  // a signal, or time to refresh the progress line
      }
      const ssize_t got = ::read(fd, block.get(), static_cast<std::size_t>(blockSize));
      if (got == 0) break;  // end of input
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        failure = std::string("reading ") +
                  (options.input ? "'" + *options.input + "'" : "standard input") +
                  " failed: " + std::strerror(errno) + " (" + std::to_string(written) +
                  " bytes safely written)";
        break;
      }
      n = got;
    }
    try {
      writer.Append(host::IntPtr(block.get()), n);
    } catch (const std::exception& e) {
      // The writer's messages end in a blank; others get one.
      std::string what = e.what();
      if (what.empty() || what.back() != ' ') what += ' ';
      failure = "write failed: " + what + "(segment '" + name(tracker.NextByteSegment()) + "', " +
                std::to_string(written) + " bytes safely written)";
      break;
    }
    written += n;
    tracker.Advance(n);
  }

  writer.Close();
  const double seconds = Seconds(Clock::now() - start);
  if (fd != STDIN_FILENO) ::close(fd);
  progress.Clear();

  int status = 0;
  if (!failure.empty()) {
    Err("mmfwrite: " + failure + "\n");
    status = kExitFailure;
  } else if (g_signal != 0) {
    status = 128 + g_signal;
    if (!options.quiet) {
      Err(std::string("mmfwrite: stopped by ") + (g_signal == SIGINT ? "SIGINT" : "SIGTERM") +
          "; the writer was closed and the last segment trimmed\n");
    }
  }
  std::int64_t segments = tracker.count();
  if (written == 0 && !failure.empty() && LengthOf(name(0)) < 0) segments = 0;
  const std::vector<std::int64_t> sizes = SegmentSizes(options, segments);
  if (!options.quiet || status == kExitFailure) PrintSummary(options, sizes, written, seconds);
  // The segments must hold exactly the bytes appended.
  std::int64_t onDisk = 0;
  for (const std::int64_t size : sizes) onDisk += size < 0 ? 0 : size;
  if (failure.empty() && onDisk != written) {
    Err("mmfwrite: the segments hold " + std::to_string(onDisk) + " bytes, but " +
        std::to_string(written) + " were written\n");
    status = kExitFailure;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string message;
  switch (mmfwrite::ParseOptions(argc, argv, MMFWriter::GetSystemAllocationGranularity(), &options,
                                 &message)) {
    case mmfwrite::ParseOutcome::kDone:
      Err(message);
      return 0;
    case mmfwrite::ParseOutcome::kBadArguments:
      Err("mmfwrite: " + message + "\n" + mmfwrite::UsageLine() + "\n");
      return kExitBadArguments;
    case mmfwrite::ParseOutcome::kRun:
      break;
  }
  try {
    return Run(options);
  } catch (const std::exception& e) {
    // Out of memory setting up, or a writer that could not be made.
    Err(std::string("mmfwrite: ") + e.what() + "\n");
    return kExitFailure;
  }
}
