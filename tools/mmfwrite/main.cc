// mmfwrite: records a byte stream into rolling segment files.
//
//   PRODUCER | mmfwrite [options] STEM EXT
//
// Reads standard input (or --input FILE, or generates --generate SIZE bytes)
// in large blocks and appends each block to the writer as it arrives. Writes
// nothing to standard output; progress (on a terminal), the summary and
// errors go to standard error.
//
// SIGINT, SIGTERM and SIGHUP are blocked except while the tool waits for
// input, so a signal never interrupts an append: it ends the loop between
// two blocks (a wait it interrupts, or a check for pending signals before
// each block), the writer is closed (trimming the last segment) and the
// summary printed. SIGUSR1, blocked the same way, starts the next segment
// with the next block; SIGUSR2 is ignored.
//
// Under systemd the tool tells the service manager when the recording is
// live (READY=1), pings its watchdog from the loop, and says when it stops.
//
// Which segment is current, and when one was closed, is read from the
// writer itself after every call; the tool keeps no copy of its naming or
// rollover rules.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Closer.h"
#include "Format.h"
#include "MemMappedFileIO/MemMapFileIO.h"
#include "MemMappedFileIO/Recorder.h"
#include "MemMappedFileIO/Recording.h"
#include "MemMappedFileIO/common/Utf.h"
#include "MemMappedFileIO/core/File.h"
#include "MemMappedFileIO/core/Mapping.h"
#include "MemMappedFileIO/core/System.h"
#include "MemMappedFileIO/platform/ViewGuard.h"
#include "Options.h"
#include "Rotation.h"
#include "ServiceNotify.h"
#include "Spawner.h"
#include "Times.h"

namespace {

using Clock = std::chrono::steady_clock;
using MemMappedFileIO::MemMapFileIO;
using mmfwrite::FormatBytes;
using mmfwrite::FormatDuration;
using mmfwrite::FormatRate;
using mmfwrite::JsonString;
using mmfwrite::Options;
namespace core = MemMappedFileIO::core;
namespace platform = MemMappedFileIO::platform;
namespace recording = MemMappedFileIO::recording;

constexpr int kExitFailure = 1;
constexpr int kExitBadArguments = 2;
// Largest block read or generated at once. Blocks are also kept within one
// growth step, so that no append grows a segment past the size limit.
constexpr std::int64_t kBlockSize = std::int64_t{4} << 20;
// Largest read from a pipe or terminal: as fast as 4 MiB reads, in less
// memory (a pipe holds 64 KiB by default, so a read rarely fills even this).
constexpr std::int64_t kReadSize = std::int64_t{256} << 10;
// A regular --input file is mapped this much at a time.
constexpr std::int64_t kMapWindow = std::int64_t{64} << 20;
constexpr auto kProgressInterval = std::chrono::milliseconds(250);
// Closed segments that may wait for their --on-close command.
constexpr std::size_t kCloseQueue = 64;
// How long a stop signal waits for the hook that runs.
constexpr std::chrono::milliseconds kHookWait = std::chrono::seconds(5);

volatile std::sig_atomic_t g_signal = 0;
volatile std::sig_atomic_t g_rotate = 0;

extern "C" void OnStopSignal(int signal) { g_signal = signal; }
extern "C" void OnRotateSignal(int) { g_rotate = 1; }

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

const char* SignalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "a signal";
  }
}

// Writes all of `text` to standard error.
void Err(const std::string& text) { (void)core::WriteAll(STDERR_FILENO, text.data(), text.size()); }

// Installs the stop handler for the stop signals and the rotation handler
// for SIGUSR1 and blocks them; fills *waitMask with the mask to wait for
// input under, which lets them in. A signal that was ignored when the tool
// started (a background job, nohup) stays ignored. SIGUSR2 is ignored.
void InstallStopSignals(sigset_t* waitMask) {
  sigset_t stop;
  sigemptyset(&stop);
  const auto install = [&stop](int signal, void (*handler)(int)) {
    struct sigaction old {};
    (void)core::SetSignalAction(signal, nullptr, &old);
    if (old.sa_handler == SIG_IGN) return;
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a wait ends at once
    (void)core::SetSignalAction(signal, &action, nullptr);
    sigaddset(&stop, signal);
  };
  for (const int signal : kStopSignals) install(signal, OnStopSignal);
  install(SIGUSR1, OnRotateSignal);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  (void)core::SetSignalAction(SIGUSR2, &ignore, nullptr);
  sigset_t previous;
  (void)core::ChangeSignalMask(SIG_BLOCK, &stop, &previous);
  *waitMask = previous;
  for (const int signal : kStopSignals) (void)sigdelset(waitMask, signal);
  (void)sigdelset(waitMask, SIGUSR1);
}

// Notes a stop signal that is pending while blocked. A wait that finds
// input ready at once restores the blocked mask without running the
// handler, so under a steady stream a signal is only seen here.
void NotePendingStop() {
  sigset_t pending;
  if (!core::PendingSignals(&pending).ok()) return;
  for (const int signal : kStopSignals) {
    if (sigismember(&pending, signal) == 1) {
      g_signal = signal;
      return;
    }
  }
  if (sigismember(&pending, SIGUSR1) == 1) {
    // Let it in for a moment: its handler runs before the mask is back.
    sigset_t rotate;
    sigemptyset(&rotate);
    sigaddset(&rotate, SIGUSR1);
    (void)core::ChangeSignalMask(SIG_UNBLOCK, &rotate, nullptr);
    (void)core::ChangeSignalMask(SIG_BLOCK, &rotate, nullptr);
  }
}

// Whether a stop signal has come (and is now noted), for the waits outside
// the input loop: for room in a full hook queue, for the hooks at the end.
bool StopRequested() {
  NotePendingStop();
  return g_signal != 0;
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
// share done and time left when the total is known, current segment,
// segments so far.
class Progress {
 public:
  Progress(bool enabled, Clock::time_point start, std::optional<std::int64_t> total)
      : enabled_(enabled), start_(start), total_(total), windowStart_(start), lastDraw_(start) {
    if (!enabled_) return;
    if (const int columns = core::TerminalColumns(STDERR_FILENO); columns > 0) {
      columns_ = static_cast<std::size_t>(columns);
    }
  }

  bool enabled() const { return enabled_; }

  void Update(Clock::time_point now, std::int64_t bytes, const std::string& segment,
              std::int64_t segments) {
    if (!enabled_ || now - lastDraw_ < kProgressInterval) return;
    const double window = Seconds(now - windowStart_);
    const std::string rate = FormatRate(bytes - windowBytes_, window);
    if (window >= 1.0) {
      windowStart_ = now;
      windowBytes_ = bytes;
    }
    const double elapsed = Seconds(now - start_);
    std::string line = FormatBytes(bytes) + " written  " + rate;
    if (total_ && *total_ > 0) {
      char share[16];
      std::snprintf(share, sizeof share, "%.1f%%",
                    100.0 * static_cast<double>(bytes) / static_cast<double>(*total_));
      line += std::string("  ") + share;
      if (bytes > 0 && elapsed > 0.0) {
        const double left =
            elapsed * static_cast<double>(*total_ - bytes) / static_cast<double>(bytes);
        line += "  " + FormatDuration(left) + " left";
      }
    }
    line += "  segment " + Basename(segment) + "  (" + std::to_string(segments) +
            (segments == 1 ? " segment" : " segments") + ", " + FormatDuration(elapsed) + ")";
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
  const std::optional<std::int64_t> total_;
  Clock::time_point windowStart_;
  std::int64_t windowBytes_ = 0;
  Clock::time_point lastDraw_;
  std::size_t columns_ = 80;
  bool drawn_ = false;
};

std::int64_t LengthOf(const std::string& path) {
  std::int64_t length = -1;
  return core::PathLength(path, &length).ok() ? length : -1;
}

using core::IsRegularFile;

// Makes sure descriptors 0, 1 and 2 are open, so that no file the tool or
// the writer opens lands on one of them and receives other output. Returns
// false when standard input is closed and is the input.
bool OpenStandardDescriptors(bool stdinIsInput) {
  const bool stdinClosed = !core::IsOpenDescriptor(STDIN_FILENO);
  if (stdinClosed && stdinIsInput) return false;
  core::OpenStandardDescriptors();
  return true;
}

bool InputIsStdin(const Options& options) {
  return !options.generate && (!options.input || *options.input == "-");
}

// Opens the input named on the command line, or takes standard input.
core::Status OpenInput(const Options& options, core::File* input) {
  if (!options.input || *options.input == "-") {
    core::File::Adopt(STDIN_FILENO, "standard input", input);
    return {};
  }
  return core::File::Open(*options.input, O_RDONLY, input);
}

bool IsDirectory(const core::File& file) {
  struct stat st {};
  return file.Stat(&st).ok() && S_ISDIR(st.st_mode);
}

// Bytes the input will give when that is known: generated, or what is left
// of a regular file.
std::optional<std::int64_t> KnownTotal(const Options& options, const core::File& input) {
  if (options.generate) return *options.generate;
  struct stat st {};
  if (!input.Stat(&st).ok() || !S_ISREG(st.st_mode)) return std::nullopt;
  std::int64_t at = 0;
  if (!input.Position(&at).ok()) at = 0;
  const std::int64_t left = static_cast<std::int64_t>(st.st_size) - (at > 0 ? at : 0);
  return left > 0 ? left : 0;
}

// A regular --input file, appended straight from a mapping of it, a window
// at a time: no copy into a buffer. Each block is faulted in with one system
// call before it is appended (a cut file then shows as an error), and the
// append copies from it under a GuardedSource scope, so that a cut during
// the copy fails the append instead of raising SIGBUS. The input ends where
// its length ends when a window is mapped, as a read would.
class MappedInput {
 public:
  explicit MappedInput(int fd) : fd_(fd) {}

  // The next block of at most `limit` bytes in *data: its length, 0 at the
  // end of the file, -1 with *error set when the file cannot be mapped, or
  // EFAULT when it was cut (below the block, or below the length it had).
  std::int64_t Next(std::int64_t limit, const unsigned char** data, int* error) {
    if (position_ >= windowEnd_) {
      const std::int64_t length = core::RegularFileLength(fd_);
      if (length < 0) {
        *error = errno;
        return -1;
      }
      if (length < seen_) {  // shorter than a window mapped before: cut
        *error = EFAULT;
        return -1;
      }
      seen_ = length;
      if (length <= position_) return 0;
      const auto page = static_cast<std::int64_t>(core::Mapping::PageSize());
      windowStart_ = position_ & ~(page - 1);
      windowEnd_ = std::min(length, windowStart_ + kMapWindow);
      if ((*error = core::Mapping::Map(fd_, {}, windowStart_,
                                       static_cast<std::size_t>(windowEnd_ - windowStart_), false,
                                       core::Mapping::Use::kSequentialRead, &mapping_)
                        .error()) != 0) {
        windowEnd_ = windowStart_;
        return -1;
      }
    }
    const std::int64_t n = std::min(limit, windowEnd_ - position_);
    const auto from = static_cast<std::size_t>(position_ - windowStart_);
    if ((*error = mapping_.Populate(from, static_cast<std::size_t>(n)).error()) != 0) return -1;
    *data = static_cast<const unsigned char*>(mapping_.data()) + from;
    return n;
  }

  // The block returned last was appended.
  void Consumed(std::int64_t n) { position_ += n; }

  // Whether the file no longer holds the block returned last: it was cut.
  bool Cut(std::int64_t n) const { return core::RegularFileLength(fd_) < position_ + n; }

 private:
  const int fd_;
  core::Mapping mapping_;
  std::int64_t position_ = 0;  // --input is opened afresh: it starts at 0
  std::int64_t windowStart_ = 0;
  std::int64_t windowEnd_ = 0;
  std::int64_t seen_ = 0;  // the file's length when the window was mapped
};

// What went wrong in an append, from its result.
std::string AppendFailure(std::int64_t result) {
  if (result == MemMappedFileIO::kAppendMappingFailed) {
    return "the segment could not be created or mapped";
  }
  if (result == MemMappedFileIO::kAppendViewFailed) {
    return "the segment could not be grown, mapped or written";
  }
  return "the writer refused the block (result " + std::to_string(result) + ")";
}

recording::Names NamesOf(const Options& options) {
  recording::Names names;
  names.stem = options.stem;
  names.extension = options.extension;
  names.enumerateExtension = options.enumerateExtension;
  return names;
}

// What is done with each closed segment, from the command line.
mmfwrite::CloseSteps CloseStepsOf(const Options& options) {
  mmfwrite::CloseSteps steps;
  steps.compress = options.compress;
  steps.flush = options.sync != "none";
  steps.command = options.onClose;
  steps.output = options.onCloseOutput;
  steps.keep = options.keep;
  steps.keepSize = options.keepSize;
  steps.keepAge = options.keepAge;
  return steps;
}

recording::HookMode HookModeOf(const Options& options) {
  if (options.compress) return recording::HookMode::kZstd;
  if (options.onCloseOutput) return recording::HookMode::kOutputPattern;
  if (options.onClose) return recording::HookMode::kOnClose;
  return recording::HookMode::kNone;
}

// One segment of this run.
struct Segment {
  std::int32_t counter = -1;
  std::string path;
  std::int64_t size = -1;  // on disk once closed; -1 while open or unknown
  bool created = true;     // false: the writer could not make it
  bool removed = false;    // by --keep
};

// One run's recording session: the recorder and the segments this run has
// made with it. Its steps that can fail return the recording layer's Error
// (the cause of the call that failed, and the line for the user), result
// kOk when they did not.
class Session {
 public:
  Session(const Options& options, mmfwrite::Closer* closer)
      : options_(options), closer_(closer), names_(NamesOf(options)) {}

  const recording::Names& names() const { return names_; }

  // Opens the recorder, which makes the record and the first segment;
  // fails when either could not be made.
  recording::Error Open() {
    recording::RecorderOptions ro;
    ro.maximumFileSize = options_.maximumFileSize;
    ro.fileSizeIncreaseSteps = options_.plan.step;
    ro.durability = options_.sync == "segment"    ? recording::Durability::kSegment
                    : options_.sync == "periodic" ? recording::Durability::kPeriodic
                                                  : recording::Durability::kNone;
    if (options_.syncInterval) ro.flushInterval = *options_.syncInterval;
    if (options_.syncBytes) ro.flushBytes = *options_.syncBytes;
    // The record says what runs on each closed segment and where it leaves
    // the bytes, so that readers find them and recovery runs what a crash
    // left pending.
    ro.hookMode = HookModeOf(options_);
    if (ro.hookMode == recording::HookMode::kOutputPattern) {
      ro.hookOutputPattern = *options_.onCloseOutput;
    }
    if (options_.append) {
      if (recorder_.Continue(names_, ro, &continued_) != recording::Result::kOk) {
        return RecorderFailed("--append: cannot continue the recording: ");
      }
    } else if (recorder_.Open(names_, ro) != recording::Result::kOk) {
      return RecorderFailed("cannot start the recording: ");
    }
    segments_.push_back(Current());
    const MemMappedFileIO::WriterFailure& cause = Cause();
    if (cause.error != 0) {
      // The first segment could not be made, or not given its first step.
      const bool created = !CreationFailed() && IsRegularFile(segments_.back().path);
      segments_.back().created = created;
      recording::Error error;
      static_cast<MemMappedFileIO::Cause&>(error) = cause;
      error.result = recording::Result::kIoError;
      error.message = std::string(created ? "cannot grow the first segment: "
                                          : "cannot create the first segment: ") +
                      cause.Message();
      return error;
    }
    return {};
  }

  // Appends a block; 0 when all of it was written, else the writer's result.
  std::int64_t Append(const unsigned char* data, std::int64_t n) {
    const std::int64_t result = recorder_.Append(data, n);
    NoteRollover();
    return result;
  }

  // Starts the next segment now: the writer trims and closes the current
  // one and opens the next, the counter running on. Fails when the
  // recorder could not end the current segment as asked.
  recording::Error Rotate() {
    const recording::Result result = recorder_.Rotate();
    NoteRollover();
    if (result != recording::Result::kOk) return RecorderFailed("cannot start the next segment: ");
    return {};
  }

  // Closes the recorder, trimming the last segment; fails when a flush or
  // the record failed. A recording that received no byte at all, without
  // a failure, is removed again (its record and the empty first segment
  // the writer makes when it opens, before any input is there): an empty
  // file would only stand for "no data".
  recording::Error Close(bool failed) {
    const bool opened = recorder_.IsOpen();
    const recording::Result result = recorder_.Close();
    if (!opened || segments_.empty()) return {};
    Segment& last = segments_.back();
    recording::Error error;
    if (result != recording::Result::kOk) error = RecorderFailed("cannot close the recording: ");
    if (!last.created) return error;
    last.size = LengthOf(last.path);
    if (!failed && result == recording::Result::kOk && recorder_.TotalAccepted() == 0) {
      // A continued recording is left as it was: the recorder removed the
      // run's empty segment.
      if (Continued()) {
        segments_.clear();
        return {};
      }
      if (recording::RemoveRecordingFiles(names_) == recording::Result::kOk) {
        segments_.clear();
        return {};
      }
    }
    if (closer_ != nullptr) (void)closer_->Closed(last.path, StopRequested);
    return error;
  }

  // After a failed append: what failed, in one line, and whether the
  // current segment is one this run made (the writer counts a segment it
  // could not create as current).
  std::string NoteFailure(std::int64_t result) {
    if (CreationFailed()) segments_.back().created = false;
    const MemMappedFileIO::WriterFailure& cause = Cause();
    return cause.error != 0 ? cause.Message() : AppendFailure(result);
  }

  std::string CurrentPath() const {
    return segments_.empty() ? std::string() : segments_.back().path;
  }
  std::int64_t SegmentCount() const { return static_cast<std::int64_t>(segments_.size()); }
  std::int64_t TotalAccepted() const { return recorder_.TotalAccepted(); }
  std::int64_t RecordingTotal() const { return recorder_.RecordingTotal(); }
  // With --append: what continuing found and did; whether this run carries
  // an earlier recording on.
  const recording::ContinueReport& continued() const { return continued_; }
  bool Continued() const { return options_.append && !continued_.started; }
  std::int64_t WritePosition() const { return recorder_.WritePosition(); }
  std::vector<Segment>& segments() { return segments_; }

 private:
  // The recorder's last error, its message after `context`.
  recording::Error RecorderFailed(const char* context) const {
    recording::Error error = recorder_.LastError();
    error.message = context + error.message;
    return error;
  }

  // The writer's last failure.
  const MemMappedFileIO::WriterFailure& Cause() const { return recorder_.LastFailure(); }

  // Whether the writer could not create the current segment: opening it,
  // or taking its share-mode lock, failed. Its name may then be another
  // writer's file, or something else in the way, and is not this run's.
  bool CreationFailed() const {
    const MemMappedFileIO::WriterFailure& cause = Cause();
    return cause.error != 0 && cause.path == segments_.back().path &&
           (cause.service == "CreateFileW" || cause.systemCall == "open" ||
            cause.systemCall == "flock");
  }

  Segment Current() const {
    Segment s;
    s.counter = recorder_.CurrentSegmentCounter();
    s.path = recorder_.CurrentSegmentPath();
    return s;
  }

  // Notes a rollover or rotation the last call made: the segment before is
  // trimmed and closed now.
  void NoteRollover() {
    if (recorder_.CurrentSegmentCounter() == segments_.back().counter) return;
    Segment& done = segments_.back();
    if (done.created) {
      done.size = LengthOf(done.path);
      if (closer_ != nullptr) (void)closer_->Closed(done.path, StopRequested);
    }
    segments_.push_back(Current());
  }

  const Options& options_;
  mmfwrite::Closer* const closer_;
  recording::Names names_;
  recording::Recorder recorder_;
  recording::ContinueReport continued_;
  std::vector<Segment> segments_;
};

// --append with no file of the names: a new recording starts, unless the
// names' recording is there under the other naming mode (the option was
// forgotten or added), which --append would not continue.
int AppendToNothing(const recording::Names& names) {
  recording::Names other = names;
  other.enumerateExtension = !names.enumerateExtension;
  recording::RecordInfo info;
  if (recording::ReadRecord(other, &info) == recording::Result::kNoRecord) return 0;
  Err("mmfwrite: --append: the recording '" + recording::RecordPath(other) +
      "' names its segments " + (other.enumerateExtension ? "STEM.EXT0, STEM.EXT1, ..." :
                                                            "STEM.EXT, STEM1.EXT, ...") +
      ": give the same naming as it (" +
      (other.enumerateExtension ? "with" : "without") + " --enumerate-extension)\n");
  return kExitFailure;
}

// Refuses to start over an existing recording of the same names, or with
// --overwrite removes it entirely first. Returns an exit status, 0 to go on.
// The refusal is one line that says what to do, not the usage: the command
// line was right, the names are taken.
int ClearTheWay(const Options& options, const recording::Names& names) {
  std::vector<recording::RecordingFile> files;
  recording::Error error;
  if (recording::ListRecordingFiles(names, &files, &error) != recording::Result::kOk) {
    Err("mmfwrite: cannot look for an earlier recording: " + error.message + "\n");
    return kExitFailure;
  }
  if (files.empty()) return options.append ? AppendToNothing(names) : 0;
  recording::RecordInfo info;
  recording::Error readError;
  const recording::Result read = recording::ReadRecord(names, &info, &readError);
  const bool hasRecord = read == recording::Result::kOk;
  // An empty record alone (a recorder stopped inside its start) holds
  // nothing recorded: the new recorder takes it over.
  if (files.size() == 1 && files.front().counter < 0 && files.front().size == 0 && hasRecord &&
      info.version == 0 && !info.locked) {
    return 0;
  }
  if (hasRecord && info.locked) {
    Err(std::string("mmfwrite: ") +
        (options.overwrite ? "--overwrite: cannot remove the earlier recording: "
         : options.append  ? "--append: cannot continue the recording: "
                           : "") +
        "the recording '" + recording::RecordPath(names) +
        "' is held by a live recorder; stop it first, or choose other names\n");
    return kExitFailure;
  }
  if (options.overwrite) {
    if (recording::RemoveRecordingFiles(names, &error) != recording::Result::kOk) {
      Err("mmfwrite: --overwrite: cannot remove the earlier recording: " + error.message + "\n");
      return kExitFailure;
    }
    if (!options.quiet) {
      Err("mmfwrite: --overwrite: removed the earlier recording (" + std::to_string(files.size()) +
          (files.size() == 1 ? " file)\n" : " files)\n"));
    }
    return 0;
  }
  std::string list;
  constexpr std::size_t kShown = 5;
  for (std::size_t i = 0; i < files.size() && i < kShown; ++i) {
    list += (i == 0 ? "'" : ", '") + files[i].path + "'";
  }
  if (files.size() > kShown) list += " and " + std::to_string(files.size() - kShown) + " more";
  // Without a record that can be read, where the data ends is unknown:
  // nothing to continue.
  const std::string noRecord =
      read == recording::Result::kNoRecord
          ? "no record beside them, so where their data ends is unknown"
          : "its record cannot be read (" + readError.message + ")";
  if (options.append) {
    if (hasRecord) return 0;  // the recorder continues it (recovering it first)
    Err("mmfwrite: --append: files of these names exist: " + list + ", but " + noRecord +
        ": nothing to continue; give --overwrite to replace them, or other names\n");
    return kExitFailure;
  }
  const bool died = hasRecord && info.state == recording::RecordState::kLive;
  Err("mmfwrite: a recording of these names exists: " + list +
      (!hasRecord ? "; " + noRecord + ": give --overwrite to replace it, or other names\n"
       : died     ? "; its recorder died: mmfwrite --recover trims it; give --append to "
                    "recover and continue it, --overwrite to replace it, or other names\n"
                  : "; give --append to continue it, --overwrite to replace it, or other "
                    "names\n"));
  return kExitFailure;
}

// Says which segments' hooks a stop left pending (`left`, in order), if
// any.
void SayLeftPending(const std::vector<std::string>& left) {
  if (left.empty()) return;
  std::string list;
  constexpr std::size_t kShown = 5;
  for (std::size_t i = 0; i < left.size() && i < kShown; ++i) {
    list += (i == 0 ? "'" : ", '") + left[i] + "'";
  }
  if (left.size() > kShown) list += " and " + std::to_string(left.size() - kShown) + " more";
  Err("mmfwrite: " + std::string(SignalName(g_signal)) + ": the hooks of " +
      std::to_string(left.size()) + (left.size() == 1 ? " segment are" : " segments are") +
      " left pending in the record (--append, or --recover, with the same hook options "
      "runs them): " +
      list + "\n");
}

// The hooks a killed recorder left pending, run when the command line
// gives them (--on-close, --compress), else counted in one line that says
// how to run them. A stop signal ends them as it ends this run's hooks
// (see Closer::Finish) and says which were left pending. `context`
// ("--recover", "--append") opens the lines of what was not run.
mmfwrite::PendingHooks RunHooksLeftPending(const Options& options, const recording::Names& names,
                                           const std::string& context) {
  const mmfwrite::PendingHooks hooks = mmfwrite::RunPendingHooks(
      names, CloseStepsOf(options),
      [](const std::string& line) { Err("mmfwrite: " + line + "\n"); }, StopRequested, kHookWait);
  SayLeftPending(hooks.leftPending);
  if (g_signal != 0) return hooks;
  const auto count = [](int n) {
    return std::to_string(n) + (n == 1 ? " closed segment" : " closed segments");
  };
  if (hooks.foundDone > 0 && !options.quiet) {
    Err("mmfwrite: " + context + ": the hooks of " + count(hooks.foundDone) +
        " had finished (the output in place, the segment gone): noted done\n");
  }
  if (hooks.temporariesRemoved > 0 && !options.quiet) {
    Err("mmfwrite: " + context + ": removed the unfinished --compress output of " +
        count(hooks.temporariesRemoved) + "\n");
  }
  if (hooks.pending == 0) return hooks;
  const std::string segments =
      std::to_string(hooks.pending) + (hooks.pending == 1 ? " closed segment" : " closed segments");
  if (!hooks.refusal.empty()) {
    Err("mmfwrite: " + context + ": " + segments + " with a pending hook, not run: " +
        hooks.refusal + "\n");
  } else if (hooks.ran == 0) {
    Err("mmfwrite: " + segments + (hooks.pending == 1 ? " has" : " have") +
        " a hook that never finished; run them with: mmfwrite --recover" +
        (options.enumerateExtension ? " --enumerate-extension " : " ") + hooks.options + " " +
        options.stem + " " + options.extension + "\n");
  } else if (!options.quiet || hooks.failed > 0) {
    Err("mmfwrite: " + context + ": ran the pending hooks of " + segments + ", " +
        std::to_string(hooks.failed) + " failed\n");
  }
  return hooks;
}

// Takes the lock of the record of `names` into *hold, as a live recorder
// holds it; empty when it did, else why not.
std::string HoldRecord(const recording::Names& names, core::File* hold) {
  const std::string path = recording::RecordPath(names);
  struct stat st {};
  core::Status s = core::File::Open(path, O_RDWR | O_NONBLOCK | O_NOFOLLOW, hold);
  if (s.ok() && (!hold->Stat(&st).ok() || !S_ISREG(st.st_mode))) return "not a regular file";
  if (s.ok()) s = hold->Lock();
  if (s.ok()) return std::string();
  if (s.error() == EAGAIN || s.error() == EACCES) return "held by a live recorder";
  return std::strerror(s.error());
}

// mmfwrite --recover: trims a crashed recording to its committed bytes,
// then runs the hooks it left pending. The record is held while they run,
// as a recorder holds it, so that a second --recover, or a recorder
// continuing the recording, never runs them as well.
int Recover(const Options& options) {
  const recording::Names names = NamesOf(options);
  recording::RecoveryReport report;
  recording::Error error;
  const recording::Result result = recording::Recover(names, &report, &error);
  if (result != recording::Result::kOk) {
    Err("mmfwrite: --recover: " + (report.summary.empty() ? error.message : report.summary) +
        "\n");
    return kExitFailure;
  }
  if (!options.quiet) Err("mmfwrite: " + report.summary + "\n");
  core::File hold;
  if (const std::string why = HoldRecord(names, &hold); !why.empty()) {
    Err("mmfwrite: --recover: cannot hold '" + recording::RecordPath(names) +
        "' to run its pending hooks: " + why + "\n");
    return kExitFailure;
  }
  const mmfwrite::PendingHooks hooks = RunHooksLeftPending(options, names, "--recover");
  (void)hold.Close();
  if (g_signal != 0) {
    if (!options.quiet) {
      Err(std::string("mmfwrite: --recover: stopped by ") + SignalName(g_signal) +
          "; the recording is closed\n");
    }
    return 128 + g_signal;
  }
  return hooks.pending > 0 && (!hooks.refusal.empty() || hooks.failed > 0) ? kExitFailure : 0;
}

// The summary: totals, then each segment with its size on disk.
std::string SummaryText(const std::vector<Segment>& segments, std::int64_t bytes, double seconds) {
  std::size_t width = 0;
  std::int64_t count = 0;
  for (const Segment& s : segments) {
    if (!s.created) continue;
    ++count;
    width = std::max(width, s.path.size());
  }
  std::string text = "mmfwrite: " + std::to_string(bytes) + " bytes (" + FormatBytes(bytes) +
                     ") in " + std::to_string(count) + (count == 1 ? " segment, " : " segments, ") +
                     FormatDuration(seconds) + ", " + FormatRate(bytes, seconds) + "\n";
  for (const Segment& s : segments) {
    if (!s.created) continue;
    text += "  " + s.path + std::string(width - s.path.size(), ' ') + "  ";
    text += s.size < 0 ? "(not created)" : std::to_string(s.size);
    if (s.removed) text += "  (removed by --keep)";
    text += "\n";
  }
  return text;
}

// A segment's first and last byte times as the record holds them, as JSON
// members (after the others of the segment): ISO 8601 UTC to the
// nanosecond, and the nanoseconds since the epoch; null where unknown (a
// record without times, the time not written).
std::string SegmentTimesJson(const recording::RecordInfo* info, std::int32_t counter) {
  std::string json;
  for (const auto& [name, times] :
       {std::pair{"first_time", &recording::RecordInfo::segmentFirstTimes},
        std::pair{"last_time", &recording::RecordInfo::segmentLastTimes}}) {
    const auto c = static_cast<std::size_t>(counter);
    const std::int64_t t =
        info != nullptr && counter >= 0 && c < (info->*times).size() ? (info->*times)[c] : 0;
    json += std::string(", \"") + name +
            "\": " + (t > 0 ? JsonString(mmfwrite::FormatTime(t, 9)) : "null");
    json += std::string(", \"") + name + "_ns\": " + (t > 0 ? std::to_string(t) : "null");
  }
  return json;
}

std::string SummaryJson(const Options& options, const std::vector<Segment>& segments,
                        std::int64_t bytes, double seconds, int status, const std::string& cause,
                        const std::string& message, int onCloseFailures) {
  recording::RecordInfo record;
  const bool timed = recording::ReadRecord(NamesOf(options), &record) == recording::Result::kOk;
  std::string json = "{\n";
  json += "  \"stem\": " + JsonString(options.stem) + ",\n";
  json += "  \"extension\": " + JsonString(options.extension) + ",\n";
  json += std::string("  \"enumerate_extension\": ") +
          (options.enumerateExtension ? "true" : "false") + ",\n";
  json += "  \"max_size\": " + std::to_string(options.maximumFileSize) + ",\n";
  json += "  \"step\": " + std::to_string(options.plan.step) + ",\n";
  json += "  \"segments\": [";
  bool first = true;
  std::int64_t count = 0;
  for (const Segment& s : segments) {
    if (!s.created) continue;
    ++count;
    json += first ? "\n" : ",\n";
    first = false;
    json += "    {\"path\": " + JsonString(s.path) + ", \"size\": " + std::to_string(s.size) +
            ", \"removed\": " + (s.removed ? "true" : "false") +
            SegmentTimesJson(timed ? &record : nullptr, s.counter) + "}";
  }
  json += first ? "],\n" : "\n  ],\n";
  json += "  \"segment_count\": " + std::to_string(count) + ",\n";
  json += "  \"total_bytes\": " + std::to_string(bytes) + ",\n";
  char number[64];
  std::snprintf(number, sizeof number, "%.6f", seconds);
  json += std::string("  \"seconds\": ") + number + ",\n";
  std::snprintf(number, sizeof number, "%.0f",
                seconds > 0.0 ? static_cast<double>(bytes) / seconds : 0.0);
  json += std::string("  \"bytes_per_second\": ") + number + ",\n";
  json += "  \"on_close_failures\": " + std::to_string(onCloseFailures) + ",\n";
  json += "  \"exit_cause\": " + JsonString(cause) + ",\n";
  json += "  \"message\": " + JsonString(message) + ",\n";
  json += "  \"exit_status\": " + std::to_string(status) + "\n";
  json += "}\n";
  return json;
}

// With --append: the segment size limit and growth step of the recording
// being continued, where the command line gives none (a recording keeps
// its own). False, having said why, when they do not plan.
bool TakeRecordedSizes(Options* options) {
  recording::RecordInfo info;
  if (recording::ReadRecord(NamesOf(*options), &info) != recording::Result::kOk ||
      info.version == 0) {
    return true;  // nothing recorded: the command line's sizes, as for a new recording
  }
  if (!options->maximumFileSizeGiven) options->maximumFileSize = info.maximumFileSize;
  if (!options->step) options->step = info.growthStep;
  if (std::optional<std::string> error =
          mmfwrite::PlanSegments(options->maximumFileSize, options->step,
                                 MemMapFileIO::GetSystemAllocationGranularity(), &options->plan)) {
    Err("mmfwrite: --append: the recording's sizes do not fit this system: " + *error + "\n");
    return false;
  }
  return true;
}

// Ignores SIGPIPE: a standard error whose reader has gone is not a failure
// of the recording. Writes to it fail (EPIPE) and are let go; the exit
// status is the recording's.
void IgnoreBrokenPipes() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  (void)core::SetSignalAction(SIGPIPE, &ignore, nullptr);
}

// Starts the process that starts the --on-close commands, when there are
// any: before any file of the recording is open, so that it holds none of
// them; after descriptors 0, 1 and 2 are open, so that its pipes are none
// of them.
void StartCommandSpawner(const Options& options) {
  if (!options.onClose) return;
  if (const std::string why = mmfwrite::StartSpawner(); !why.empty()) {
    Err("mmfwrite: warning: cannot start the process that starts the --on-close commands (" + why +
        "): the tool starts them itself\n");
  }
}

int Run(const Options& given) {
  IgnoreBrokenPipes();
  if (given.recover) {
    core::OpenStandardDescriptors();
    StartCommandSpawner(given);
    // A stop signal ends the pending hooks it runs, as it ends a recording's.
    sigset_t waitMask;
    InstallStopSignals(&waitMask);
    return Recover(given);
  }
  Options options = given;
  if (options.append && !TakeRecordedSizes(&options)) return kExitFailure;
  if (!OpenStandardDescriptors(InputIsStdin(options))) {
    Err("mmfwrite: standard input is closed: nothing to record (give --input FILE or "
        "--generate SIZE, or redirect standard input)\n");
    return kExitFailure;
  }
  StartCommandSpawner(options);
  std::string message;
  core::File input;
  if (const core::Status s = OpenInput(options, &input); !s.ok()) {
    message = "--input: cannot open '" + *options.input + "': " + std::strerror(s.error());
  } else if (options.input && IsDirectory(input)) {
    (void)input.Close();
    message = "--input: '" + *options.input + "' is a directory";
  }
  if (!message.empty()) {
    // The command line is right; the file is not there to read.
    Err("mmfwrite: " + message + "\n");
    return kExitFailure;
  }
  // Standard input stays open.
  const auto closeInput = [&input] {
    if (input.fd() == STDIN_FILENO) {
      (void)input.Release();
    } else {
      (void)input.Close();
    }
  };
  // Names must be valid UTF-8 (the writer takes them as UTF-16); say which
  // one is not.
  std::u16string stem;
  std::u16string extension;
  if (!MemMappedFileIO::common::Utf8ToUtf16(options.stem, &stem)) {
    message = "STEM: not valid UTF-8";
  } else if (!MemMappedFileIO::common::Utf8ToUtf16(options.extension, &extension)) {
    message = "EXT: not valid UTF-8";
  }
  core::File summary;
  if (message.empty() && options.summaryJson) {
    if (core::Status s =
            core::File::Open(*options.summaryJson, O_WRONLY | O_CREAT | O_TRUNC, &summary, 0644);
        !s.ok()) {
      message =
          "--summary-json: cannot open '" + *options.summaryJson + "': " + std::strerror(s.error());
    }
  }
  if (!message.empty()) {
    closeInput();
    Err("mmfwrite: " + message + "\n" + mmfwrite::UsageLine() + "\n");
    return kExitBadArguments;
  }
  for (const std::string& warning : options.plan.warnings) {
    Err("mmfwrite: warning: " + warning + "\n");
  }

  sigset_t waitMask;
  InstallStopSignals(&waitMask);

  const std::int64_t step = options.plan.step;
  std::unique_ptr<MappedInput> mapped;
  if (options.input && core::RegularFileLength(input.fd()) >= 0) {
    mapped = std::make_unique<MappedInput>(input.fd());
  }
  const std::int64_t blockSize = std::min(
      {step, kBlockSize,
       options.generate || mapped || core::RegularFileLength(input.fd()) >= 0 ? kBlockSize
                                                                              : kReadSize});
  std::unique_ptr<unsigned char[]> block(
      new unsigned char[static_cast<std::size_t>(mapped ? 0 : blockSize)]);

  const Clock::time_point start = Clock::now();
  const bool terminal = core::IsTerminal(STDERR_FILENO);
  if (const int status = ClearTheWay(options, NamesOf(options)); status != 0) {
    closeInput();
    (void)summary.Close();
    return status;
  }
  Progress progress(!options.quiet && terminal, start, KnownTotal(options, input));
  // The worker starts with the stop signals blocked, as they are here, so
  // that they are always taken by this thread.
  std::unique_ptr<mmfwrite::Closer> closer;
  const mmfwrite::CloseSteps steps = CloseStepsOf(options);
  if (steps.compress || steps.command || steps.Retains()) {
    closer = std::make_unique<mmfwrite::Closer>(
        NamesOf(options), steps, kCloseQueue,
        [terminal](const std::string& line) {
          Err(std::string(terminal ? "\r\x1b[K" : "") + "mmfwrite: " + line + "\n");
        },
        mmfwrite::NoteInRecord(NamesOf(options), [terminal](const std::string& line) {
          Err(std::string(terminal ? "\r\x1b[K" : "") + "mmfwrite: " + line + "\n");
        }));
  }

  std::string failure;  // set when the recording failed
  Session session(options, closer.get());
  const recording::Error openError = session.Open();
  const bool opened = openError.result == recording::Result::kOk;
  failure = openError.message;
  // Whether the current segment received a byte, and when it ends by
  // --rotate-every.
  bool holdsData = false;
  std::optional<mmfwrite::RotationSchedule> rotation;
  if (options.rotateEvery) rotation.emplace(*options.rotateEvery, options.rotateAlign);
  mmfwrite::ServiceNotify service;
  if (opened) service.Ready(session.CurrentPath());
  if (opened && options.append && !options.quiet) {
    const recording::ContinueReport& c = session.continued();
    if (c.recovered) Err("mmfwrite: --append: its recorder had died: " + c.recovery.summary + "\n");
    Err(c.started ? std::string("mmfwrite: --append: no recording of these names yet: a new one "
                                "starts\n")
                  : "mmfwrite: --append: continuing '" + recording::RecordPath(session.names()) +
                        "' at segment " + std::to_string(c.firstCounter) + " after " +
                        std::to_string(c.totalBefore) + " bytes\n");
  }
  // A continued recording: the hooks its killed recorder left pending run
  // first, in order, before any of this run's (the live recorder holds the
  // record meanwhile); then retention counts the earlier runs' segments.
  int pendingFailures = 0;
  if (opened && session.Continued()) {
    const mmfwrite::PendingHooks hooks =
        RunHooksLeftPending(options, session.names(), "--append");
    // Not run (said above): the run ends with a failure, as for a hook
    // that failed.
    pendingFailures = hooks.refusal.empty() ? hooks.failed : hooks.pending;
    if (closer && steps.Retains()) closer->CountEarlierRuns(session.continued().firstCounter);
  }

  while (opened && failure.empty() && g_signal == 0) {
    Clock::time_point now = Clock::now();
    progress.Update(now, session.TotalAccepted(), session.CurrentPath(), session.SegmentCount());
    service.Alive(now);
    NotePendingStop();
    if (g_signal != 0) break;
    std::int64_t n = 0;
    const std::int64_t written = session.TotalAccepted();
    const unsigned char* data = block.get();
    const auto readFailure = [&](int error) {
      // EFAULT from the mapped input: the file was cut under it.
      return std::string("reading ") +
             (InputIsStdin(options) ? std::string("standard input") : "'" + *options.input + "'") +
             " failed: " +
             (error == EFAULT ? "the file was cut while it was read" : std::strerror(error)) +
             " (" + std::to_string(session.TotalAccepted()) + " bytes safely written)";
    };
    if (mapped) {
      int error = 0;
      n = mapped->Next(blockSize, &data, &error);
      if (n == 0) break;  // end of input
      if (n < 0) {
        failure = readFailure(error);
        break;
      }
    } else if (options.generate) {
      if (written == *options.generate) break;
      n = *options.generate - written;
      if (n > blockSize) n = blockSize;
      Generate(block.get(), n, written);
    } else {
      const auto timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(kProgressInterval);
      bool ready = false;
      if (core::Status s = core::WaitReadable(input.fd(), timeout, &waitMask, &ready);
          !s.ok() || !ready) {
        if (!s.ok() && s.error() != EINTR) {
          failure = std::string("waiting for input failed: ") + std::strerror(s.error());
        }
        continue;  // a signal, or time to refresh the progress line
      }
      std::size_t got = 0;
      const core::Status s = input.Read(block.get(), static_cast<std::size_t>(blockSize), &got);
      if (s.ok() && got == 0) break;  // end of input
      if (!s.ok()) {
        const int e = s.error();
        if (e == EINTR || e == EAGAIN || e == EWOULDBLOCK) continue;
        failure = readFailure(e);
        break;
      }
      n = static_cast<std::int64_t>(got);
    }
    if (rotation) rotation->Tick();
    // A segment that has held data for the rotation period, or past its
    // clock boundary, ends before the next block, so that the next segment
    // never starts empty.
    if (rotation && holdsData && session.WritePosition() > 0 && rotation->Due()) {
      holdsData = false;
      if (const recording::Error e = session.Rotate(); e.result != recording::Result::kOk) {
        failure = e.message;
        break;
      }
    }
    // SIGUSR1, also one that came with this block: the current segment
    // ends before it, if it holds anything, so that the next one starts
    // with the block and never stays empty (an empty one would only stand
    // for "no data"). A stop signal seen here ends the loop after it.
    NotePendingStop();
    if (g_rotate != 0) {
      g_rotate = 0;
      if (session.WritePosition() > 0) {
        const std::string ended = session.CurrentPath();
        if (const recording::Error e = session.Rotate(); e.result != recording::Result::kOk) {
          failure = e.message;
          break;
        }
        holdsData = false;
        if (!options.quiet) {
          Err(std::string(terminal ? "\r\x1b[K" : "") + "mmfwrite: SIGUSR1: closed '" + ended +
              "', now writing '" + session.CurrentPath() + "'\n");
        }
      }
    }
    const std::int64_t before = session.SegmentCount();
    std::int64_t result;
    if (mapped) {
      const platform::GuardedSource guard(data, static_cast<std::size_t>(n));
      result = session.Append(data, n);
      if (result == MemMappedFileIO::kAppendViewFailed && mapped->Cut(n)) {
        failure = readFailure(EFAULT);
        break;
      }
      mapped->Consumed(n);
    } else {
      result = session.Append(data, n);
    }
    if (result != 0) {
      failure = "write failed: " + session.NoteFailure(result) + " (segment '" +
                session.CurrentPath() + "', " + std::to_string(session.TotalAccepted()) +
                " bytes safely written)";
      break;
    }
    if (!holdsData || session.SegmentCount() != before) {
      holdsData = true;
      if (rotation) rotation->Started();
    }
  }

  service.Stopping();
  if (const recording::Error e = session.Close(!failure.empty());
      e.result != recording::Result::kOk && failure.empty()) {
    failure = e.message;
  }
  closeInput();
  // Segments of the earlier runs that retention removed.
  std::size_t earlierRemoved = 0;
  std::vector<std::string> leftPending;  // by a stop
  if (closer) {
    leftPending = closer->Finish(StopRequested, kHookWait);
    earlierRemoved = closer->removed().size();
    for (Segment& s : session.segments()) {
      if (closer->removed().count(s.path) != 0) {
        s.removed = true;
        --earlierRemoved;
      }
    }
  }
  const double seconds = Seconds(Clock::now() - start);
  progress.Clear();

  int status = 0;
  std::string cause = "done";
  std::string note;
  if (!failure.empty()) {
    Err("mmfwrite: " + failure + "\n");
    status = kExitFailure;
    cause = "failure";
    note = failure;
  } else if (g_signal != 0) {
    status = 128 + g_signal;
    cause = SignalName(g_signal);
    note = std::string("stopped by ") + SignalName(g_signal) +
           "; the writer was closed and the last segment trimmed";
    if (!options.quiet) Err("mmfwrite: " + note + "\n");
    SayLeftPending(leftPending);
  }
  const int onCloseFailures = (closer ? closer->failures() : 0) + pendingFailures;
  if (status == 0 && onCloseFailures > 0) {
    status = kExitFailure;
    cause = "on-close failed";
    note = std::to_string(onCloseFailures) + (options.compress ? " segment hook" : " --on-close command") +
           (onCloseFailures == 1 ? "" : "s") + " failed";
  }
  // A recording whose record went while it ran (a hook, or a hand, removed
  // it) can no longer be read, continued or recovered as one.
  recording::RecordInfo after;
  if (status == 0 && !session.segments().empty() &&
      recording::ReadRecord(session.names(), &after) == recording::Result::kNoRecord) {
    status = kExitFailure;
    cause = "record gone";
    note = "the record '" + recording::RecordPath(session.names()) +
           "' is gone (removed while the recording ran): its segments are no longer a recording "
           "that can be read, continued or recovered";
    Err("mmfwrite: " + note + "\n");
  }
  const std::int64_t bytes = session.TotalAccepted();
  if (session.segments().empty() && !options.quiet && status == 0) {
    Err(session.Continued() ? "mmfwrite: --append: no input: nothing appended, the recording is "
                              "as it was\n"
                            : "mmfwrite: no input: no segment was made\n");
  }
  // A recording that never started has nothing to sum up: the failure
  // said why.
  const bool anySegment =
      std::any_of(session.segments().begin(), session.segments().end(),
                  [](const Segment& s) { return s.created; });
  if ((opened || anySegment) && (!options.quiet || status == kExitFailure)) {
    Err(SummaryText(session.segments(), bytes, seconds));
    if (session.Continued() && anySegment) {
      const std::int32_t last = session.segments().back().counter;
      Err("mmfwrite: --append: this run wrote counters " +
          std::to_string(session.continued().firstCounter) + " to " + std::to_string(last) +
          "; the recording holds " + std::to_string(session.RecordingTotal()) + " bytes in " +
          std::to_string(last + 1) + " segments" +
          (earlierRemoved == 0 ? std::string()
                               : "; retention removed " + std::to_string(earlierRemoved) +
                                     " of the earlier runs'") +
          "\n");
    }
  }
  // The segments must hold exactly the bytes appended.
  std::int64_t onDisk = 0;
  bool allThere = true;
  for (const Segment& s : session.segments()) {
    if (!s.created) continue;
    if (s.size < 0) allThere = false;
    onDisk += s.size < 0 ? 0 : s.size;
  }
  if (failure.empty() && allThere && onDisk != bytes) {
    Err("mmfwrite: the segments hold " + std::to_string(onDisk) + " bytes, but " +
        std::to_string(bytes) + " were written\n");
    status = kExitFailure;
  }
  if (summary.IsOpen()) {
    const std::string json = SummaryJson(options, session.segments(), bytes, seconds, status, cause,
                                         note, onCloseFailures);
    const core::Status written = summary.WriteAll(json.data(), json.size());
    if (!summary.Close().ok() || !written.ok()) {
      Err("mmfwrite: --summary-json: cannot write '" + *options.summaryJson + "'\n");
      if (status == 0) status = kExitFailure;
    }
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // An application may start threads: the next window of each segment is
  // mapped and faulted in ahead of the appends.
  MemMapFileIO::SetDefaultPrefetch(true);
  Options options;
  std::string message;
  switch (mmfwrite::ParseOptions(argc, argv, MemMapFileIO::GetSystemAllocationGranularity(),
                                 &options, &message)) {
    case mmfwrite::ParseOutcome::kDone: {
      const bool ok = core::WriteAll(STDOUT_FILENO, message.data(), message.size()).ok();
      return ok ? 0 : kExitFailure;
    }
    case mmfwrite::ParseOutcome::kBadArguments:
      Err("mmfwrite: " + message + "\n" + mmfwrite::UsageLine() + "\n");
      return kExitBadArguments;
    case mmfwrite::ParseOutcome::kRun:
      break;
  }
  try {
    return Run(options);
  } catch (const std::exception& e) {
    // Out of memory setting up.
    Err(std::string("mmfwrite: ") + e.what() + "\n");
    return kExitFailure;
  }
}
