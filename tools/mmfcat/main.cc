// mmfcat: writes a recording's bytes, in segment counter order, to standard
// output.
//
//   mmfcat [--enumerate-extension] [--follow | --list | --verify | --skip-removed] STEM EXT
//
// With a commit record the stream is exactly the committed bytes; without
// one the segments from counter 0 on are read as they stand. A segment
// missing or cut short is an error naming it and its bytes; one retention
// removed (the record says so) is refused, or with --skip-removed left out
// with a note. --follow reads a live recording as it grows until the
// recorder closes it (and stops with an error where retention outran it),
// waiting for one that has not started yet, as tail -F does; --list prints
// the segments with their sizes and the record's state instead, retention's
// removals marked; --verify checks each segment's bytes against the CRC-32C
// the record holds for it.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Codec.h"
#include "MemMappedFileIO/RecordingReader.h"
#include "MemMappedFileIO/core/File.h"
#include "MemMappedFileIO/core/System.h"

#ifndef MMFCAT_VERSION
#define MMFCAT_VERSION "unknown"
#endif

namespace {

namespace rec = MemMappedFileIO::recording;

constexpr int kExitFailure = 1;
constexpr int kExitBadArguments = 2;
constexpr int kExitUnchecked = 3;
// --follow waits this long for a recording that has not started, unless
// --wait-ms says otherwise: as good as for ever (a signal ends the wait).
constexpr std::chrono::milliseconds kWaitForever = std::chrono::hours(24 * 365 * 10);

rec::Reader* g_reader = nullptr;
volatile std::sig_atomic_t g_signal = 0;

extern "C" void OnStopSignal(int signal) {
  g_signal = signal;
  if (g_reader != nullptr) g_reader->Stop();
}

// Segments a hook moved or compressed are read at their outputs, decoded
// here (zstd, gzip) by their magic bytes: the library never decodes.
rec::Reader& WithDecoder(rec::Reader& reader) {
  static mmftools::SegmentDecoder decoder;
  reader.SetSegmentSource(&decoder);
  return reader;
}

// Writes all of data to standard output.
MemMappedFileIO::core::Status WriteOut(const unsigned char* data, std::size_t n) {
  return MemMappedFileIO::core::WriteAll(STDOUT_FILENO, data, n, "standard output");
}

int List(const rec::Names& names) {
  rec::Reader reader;
  WithDecoder(reader);
  // The listing shows what retention removed, marked; a gap is an error.
  rec::OpenOptions options;
  options.skipRemoved = true;
  const rec::Result r = reader.Open(names, options);
  if (r != rec::Result::kOk) {
    std::fprintf(stderr, "mmfcat: %s\n", reader.LastError().message.c_str());
    return kExitFailure;
  }
  if (reader.HasRecord() && reader.Record().version == 0) {
    std::printf("record %s: empty (its recorder stopped while starting): nothing recorded\n",
                rec::RecordPath(names).c_str());
    return 0;
  }
  if (reader.HasRecord()) {
    const rec::RecordInfo& info = reader.Record();
    const char* state = info.state == rec::RecordState::kClosed ? "closed"
                        : info.locked                           ? "live (a recorder is writing it)"
                                      : "live, recorder gone (recover with mmfwrite --recover)";
    std::printf("record %s: %s, %d segments, %lld bytes\n", rec::RecordPath(names).c_str(), state,
                info.counter + 1, static_cast<long long>(info.total));
  } else {
    std::printf("no record (%s): segments as they stand\n", rec::RecordPath(names).c_str());
  }
  std::printf("%10s %14s %14s  %s\n", "counter", "size", "bytes", "segment");
  for (const rec::SegmentInfo& s : reader.Segments()) {
    if (s.removed) {
      std::printf("%10d %14s %14lld  %s  (removed by retention)\n", s.counter, "-",
                  static_cast<long long>(s.length), s.path.c_str());
      continue;
    }
    // The size of a segment at its hook's output is that file's.
    const std::string at = s.output.empty() ? "" : "  (at its hook's output " + s.output + ")";
    std::printf("%10d %14lld %14lld  %s%s\n", s.counter, static_cast<long long>(s.size),
                static_cast<long long>(s.length), s.path.c_str(), at.c_str());
  }
  if (reader.RemovedBytes() > 0) {
    std::printf("total %lld bytes, of them %lld in segments removed by retention\n",
                static_cast<long long>(reader.TotalBytes()),
                static_cast<long long>(reader.RemovedBytes()));
  } else {
    std::printf("total %lld bytes\n", static_cast<long long>(reader.TotalBytes()));
  }
  return 0;
}

int Verify(const rec::Names& names) {
  rec::Reader reader;
  WithDecoder(reader);
  rec::OpenOptions options;
  options.skipRemoved = true;
  if (reader.Open(names, options) != rec::Result::kOk) {
    std::fprintf(stderr, "mmfcat: %s\n", reader.LastError().message.c_str());
    return kExitFailure;
  }
  rec::VerifyReport report;
  const rec::Result r = reader.Verify(&report);
  if (r != rec::Result::kOk && r != rec::Result::kBadChecksum) {
    std::fprintf(stderr, "mmfcat: %s\n", reader.LastError().message.c_str());
    return kExitFailure;
  }
  std::string unchecked;
  for (const std::int32_t c : report.unchecked) {
    if (!unchecked.empty()) unchecked += ' ';
    unchecked += std::to_string(c);
  }
  if (!reader.HasRecord()) {
    std::printf("no record (%s): nothing to check against\n", rec::RecordPath(names).c_str());
  }
  std::printf("%d segments checked, %d bad, %zu unchecked%s%s%s", report.checked, report.bad,
              report.unchecked.size(), unchecked.empty() ? "" : " (", unchecked.c_str(),
              unchecked.empty() ? "" : ")");
  if (report.removed > 0) std::printf(", %d removed by retention", report.removed);
  std::printf("\n");
  if (r == rec::Result::kBadChecksum) {
    std::fprintf(stderr, "mmfcat: first bad segment: %s\n", reader.LastError().message.c_str());
    return kExitFailure;
  }
  // Nothing checked is not a good recording: it is an unverified one.
  return report.checked == 0 && !report.unchecked.empty() ? kExitUnchecked : 0;
}

int Cat(const rec::Names& names, bool follow, bool skipRemoved, int pollMs, int waitMs) {
  rec::Reader reader;
  WithDecoder(reader);
  g_reader = &reader;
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

  rec::Result r;
  if (follow) {
    rec::FollowOptions options;
    options.pollInterval = std::chrono::milliseconds(pollMs);
    options.waitForStart = waitMs < 0 ? kWaitForever : std::chrono::milliseconds(waitMs);
    // Said once, as tail -F does, so that a silent wait is not taken for a
    // hang.
    std::vector<rec::RecordingFile> files;
    if (waitMs != 0 && rec::ListRecordingFiles(names, &files) == rec::Result::kOk &&
        files.empty()) {
      std::fprintf(stderr, "mmfcat: waiting for the recording %s to start\n",
                   rec::SegmentPath(names, 0).c_str());
    }
    r = reader.Follow(names, options);
  } else {
    rec::OpenOptions options;
    options.skipRemoved = skipRemoved;
    r = reader.Open(names, options);
    if (r == rec::Result::kOk) {
      std::int64_t start = 0;
      for (const rec::SegmentInfo& s : reader.Segments()) {
        if (s.removed) {
          std::fprintf(stderr,
                       "mmfcat: skipped %s: removed by retention (bytes %lld to %lld of the "
                       "recording)\n",
                       s.path.c_str(), static_cast<long long>(start),
                       static_cast<long long>(start + s.length));
        }
        start += s.length;
      }
    }
  }
  if (r != rec::Result::kOk) {
    g_reader = nullptr;
    if (g_signal != 0) return 128 + g_signal;
    std::fprintf(stderr, "mmfcat: %s\n", reader.LastError().message.c_str());
    return kExitFailure;
  }
  std::vector<unsigned char> buffer(std::size_t{1} << 20);
  int status = 0;
  for (;;) {
    const std::int64_t n = reader.Read(buffer.data(), static_cast<std::int64_t>(buffer.size()));
    if (n == 0) break;
    if (n < 0) {
      std::fprintf(stderr, "mmfcat: %s\n", reader.LastError().message.c_str());
      status = kExitFailure;
      break;
    }
    if (const MemMappedFileIO::core::Status s = WriteOut(buffer.data(), static_cast<std::size_t>(n));
        !s.ok()) {
      // A reader that went away (EPIPE) ends the output without an error.
      if (s.error() != EPIPE) {
        std::fprintf(stderr, "mmfcat: cannot write to standard output: %s\n",
                     std::strerror(s.error()));
        status = kExitFailure;
      }
      break;
    }
  }
  g_reader = nullptr;
  if (status == 0 && g_signal != 0) return 128 + g_signal;
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app(
      "Writes a recording's bytes, segment by segment in counter order, to\n"
      "standard output. With a commit record (STEM.EXT.mmfrec) that is exactly\n"
      "the committed bytes, never the zero tail of a segment being written or\n"
      "left by a crash; without one the segments are read as they stand.",
      "mmfcat");
  app.footer(
      "--follow waits for a recording that has not started yet until it starts\n"
      "or a signal ends the wait; --wait-ms bounds that wait (0: do not wait).\n"
      "\n"
      "Exit status: 0 done; 1 the recording could not be read (a segment missing\n"
      "or cut short, or removed by retention without --skip-removed; or a followed\n"
      "recorder died without closing, or retention outran the follower); 2 bad\n"
      "arguments; 3 (--verify) no segment had a checksum to check; 128+N stopped\n"
      "by signal N.");
  app.set_version_flag("--version", std::string("mmfcat ") + MMFCAT_VERSION);
  std::string stem;
  std::string extension;
  bool enumerate = false;
  bool follow = false;
  bool list = false;
  bool skipRemoved = false;
  bool verify = false;
  int pollMs = 2;
  int waitMs = -1;  // for ever
  app.add_flag("--enumerate-extension", enumerate,
               "segments are STEM.EXT0, STEM.EXT1, ... (as written with that flag)");
  auto* followOpt =
      app.add_flag("-f,--follow", follow, "follow a live recording until its recorder closes it");
  auto* listOpt =
      app.add_flag("-l,--list", list, "list the segments, their sizes and the record's state")
          ->excludes(followOpt);
  app.add_flag("--verify", verify,
               "check each segment's bytes against the CRC-32C the record holds for it; "
               "names the first bad one; segments without one are reported as unchecked")
      ->excludes(followOpt)
      ->excludes(listOpt);
  app.add_flag("--skip-removed", skipRemoved,
               "leave out, with a note, the segments retention removed on purpose (the "
               "record says so); without it they are refused")
      ->excludes(followOpt)
      ->excludes(listOpt);
  app.add_option("--poll-ms", pollMs, "longest wait between two looks while following")
      ->check(CLI::Range(1, 10000));
  app.add_option("--wait-ms", waitMs,
                 "while following, wait at most this long for the recording to start "
                 "(default: until it starts)")
      ->check(CLI::Range(0, 86400000));
  app.add_option("STEM", stem, "path without extension, e.g. /data/run")->required();
  app.add_option("EXT", extension, "extension without the full stop, e.g. dat")->required();
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    const std::string help = app.help();
    return MemMappedFileIO::core::WriteAll(STDOUT_FILENO, help.data(), help.size()).ok()
               ? 0
               : kExitFailure;
  } catch (const CLI::CallForVersion&) {
    const std::string version = std::string("mmfcat ") + MMFCAT_VERSION + "\n";
    return MemMappedFileIO::core::WriteAll(STDOUT_FILENO, version.data(), version.size()).ok()
               ? 0
               : kExitFailure;
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr,
                 "mmfcat: %s\nusage: mmfcat [--enumerate-extension] [--follow | --list | "
                 "--verify | --skip-removed] STEM EXT\n",
                 e.what());
    return kExitBadArguments;
  }
  const rec::Names names{stem, extension, enumerate};
  if (list) return List(names);
  if (verify) return Verify(names);
  return Cat(names, follow, skipRemoved, pollMs, waitMs);
}
