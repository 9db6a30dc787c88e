#include "Cat.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <vector>

#include "MemMappedFileIO/core/File.h"
#include "MemMappedFileIO/core/System.h"
#include "Tool.h"

namespace mmfcat {

namespace rec = MemMappedFileIO::recording;

namespace {

// --follow waits this long for a recording that has not started, unless
// --wait-ms says otherwise: as good as for ever (a signal ends the wait).
constexpr std::chrono::milliseconds kWaitForever = std::chrono::hours(24 * 365 * 10);

rec::Reader* g_reader = nullptr;
volatile std::sig_atomic_t g_signal = 0;

extern "C" void OnStopSignal(int signal) {
  g_signal = signal;
  if (g_reader != nullptr) g_reader->Stop();
}

// Writes all of data to standard output.
MemMappedFileIO::core::Status WriteOut(const unsigned char* data, std::size_t n) {
  return MemMappedFileIO::core::WriteAll(STDOUT_FILENO, data, n, "standard output");
}

// The notes for the removed segments that --skip-removed leaves out of the
// slice read.
void NoteSkipped(const rec::Reader& reader) {
  std::int64_t start = 0;
  for (const rec::SegmentInfo& s : reader.Segments()) {
    const std::int64_t end = start + s.length;
    if (s.removed && start < reader.SliceEnd() && end > reader.SliceStart()) {
      std::fprintf(stderr,
                   "mmfcat: skipped %s: removed by retention (bytes %lld to %lld of the "
                   "recording)\n",
                   s.path.c_str(), static_cast<long long>(start), static_cast<long long>(end));
    }
    start = end;
  }
}

// Takes the stop signals, which stop `reader`, and ignores SIGPIPE.
void TakeSignals(rec::Reader* reader) {
  g_reader = reader;
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  for (const int s : {SIGINT, SIGTERM, SIGHUP}) {
    (void)MemMappedFileIO::core::SetSignalAction(s, &action, nullptr);
  }
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  (void)MemMappedFileIO::core::SetSignalAction(SIGPIPE, &ignore, nullptr);
}

// --follow: starts following the recording, waiting for one that has not
// started.
rec::Result Follow(rec::Reader* reader, const rec::Names& names, const CatOptions& cat) {
  rec::FollowOptions options;
  options.pollInterval = std::chrono::milliseconds(cat.pollMs);
  options.waitForStart = cat.waitMs < 0 ? kWaitForever : std::chrono::milliseconds(cat.waitMs);
  std::vector<rec::RecordingFile> files;
  const bool started = rec::ListRecordingFiles(names, &files) != rec::Result::kOk || !files.empty();
  // Said once, as tail -F does, so that a silent wait is not taken for a
  // hang.
  if (cat.waitMs != 0 && !started) {
    std::fprintf(stderr, "mmfcat: waiting for the recording %s to start\n",
                 rec::SegmentPath(names, 0).c_str());
  }
  // A recording that starts after mmfcat did is new from its first byte.
  options.fromEnd = cat.fromEnd && started;
  const rec::Result r = reader->Follow(names, options);
  if (r == rec::Result::kOk && cat.fromEnd) {
    std::fprintf(stderr, "mmfcat: following from byte %lld of the recording\n",
                 static_cast<long long>(reader->Position()));
  }
  return r;
}

// Opens the recording for the slice `cat` asks for.
rec::Result Open(rec::Reader* reader, const rec::Names& names, const CatOptions& cat) {
  rec::OpenOptions options;
  options.skipRemoved = cat.skipRemoved;
  options.offset = cat.offset;
  options.length = cat.length;
  options.since = cat.since;
  options.until = cat.until;
  const rec::Result r = reader->Open(names, options);
  if (r == rec::Result::kOk) NoteSkipped(*reader);
  return r;
}

// Copies what `reader` gives to standard output, to its end; the exit
// status.
int Copy(rec::Reader* reader) {
  std::vector<unsigned char> buffer(std::size_t{1} << 20);
  for (;;) {
    const std::int64_t n = reader->Read(buffer.data(), static_cast<std::int64_t>(buffer.size()));
    if (n == 0) return 0;
    if (n < 0) {
      SayError(reader->LastError().message);
      return kExitFailure;
    }
    if (const MemMappedFileIO::core::Status s =
            WriteOut(buffer.data(), static_cast<std::size_t>(n));
        !s.ok()) {
      // A reader that went away (EPIPE) ends the output without an error.
      if (s.error() == EPIPE) return 0;
      std::fprintf(stderr, "mmfcat: cannot write to standard output: %s\n",
                   std::strerror(s.error()));
      return kExitFailure;
    }
  }
}

}  // namespace

int Cat(const rec::Names& names, const CatOptions& cat) {
  rec::Reader reader;
  WithDecoder(reader);
  TakeSignals(&reader);
  const rec::Result r = cat.follow ? Follow(&reader, names, cat) : Open(&reader, names, cat);
  if (r != rec::Result::kOk) {
    g_reader = nullptr;
    if (g_signal != 0) return 128 + g_signal;
    SayError(reader.LastError().message);
    return kExitFailure;
  }
  const int status = Copy(&reader);
  g_reader = nullptr;
  if (status == 0 && g_signal != 0) return 128 + g_signal;
  return status;
}

}  // namespace mmfcat
