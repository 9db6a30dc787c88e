// mmfcat: writes a recording's bytes, in segment counter order, to standard
// output.
//
//   mmfcat [--enumerate-extension] [--follow [--from-end] | --list | --verify |
//           [--skip-removed] [--offset SIZE] [--length SIZE] [--since TIME] [--until TIME]]
//          STEM EXT
// (a slice by offsets or by times, not both)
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
// the record holds for it. No segment or output is read through a link,
// nor unless it is a regular file. --offset and --length write a slice of the
// stream, the reader starting at the segment that holds its first byte,
// and --since and --until the slice the record's times give;
// --follow --from-end starts at the live end, as tail -F does.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "Codec.h"
#include "Format.h"
#include "MemMappedFileIO/RecordingReader.h"
#include "MemMappedFileIO/SegmentLife.h"
#include "MemMappedFileIO/core/File.h"
#include "MemMappedFileIO/core/System.h"
#include "Times.h"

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

// The time columns of --list for a record that holds times (format version
// 3): the header, or segment `counter`'s first and last byte times; "" for
// other records.
std::string TimeColumns(const rec::RecordInfo* info, std::int32_t counter) {
  if (info == nullptr || info->version < 3) return "";
  if (counter < 0) {
    return "  " + std::string(24 - 10, ' ') + "first byte" + "  " + std::string(24 - 9, ' ') +
           "last byte";
  }
  std::string columns;
  for (const std::vector<std::int64_t>* times :
       {&info->segmentFirstTimes, &info->segmentLastTimes}) {
    const auto c = static_cast<std::size_t>(counter);
    const std::int64_t t = c < times->size() ? (*times)[c] : 0;
    const std::string text = t > 0 ? mmfwrite::FormatTime(t, 3) : "-";
    columns += "  " + std::string(text.size() < 24 ? 24 - text.size() : 0, ' ') + text;
  }
  return columns;
}

// The hook state --list shows beside segment `counter`, as the record notes
// it: failed, or pending (a closed segment whose hook has not finished: it
// runs now, or its recorder died first); "" otherwise.
std::string HookMark(const rec::RecordInfo* info, std::int32_t counter) {
  if (info == nullptr || info->version < 3 || info->hookMode == rec::HookMode::kNone) return "";
  const rec::SegmentLife life = rec::LifeOf(*info, counter);
  if (!life.HookOwed(info->hookMode)) return "";
  return life.hook == rec::HookStage::kFailed
             ? "  (hook failed: mmfwrite --recover or --append runs it again)"
             : "  (hook pending)";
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
  const rec::RecordInfo* timed = reader.HasRecord() ? &reader.Record() : nullptr;
  std::printf("%10s %14s %14s%s  %s\n", "counter", "size", "bytes", TimeColumns(timed, -1).c_str(),
              "segment");
  for (const rec::SegmentInfo& s : reader.Segments()) {
    const std::string times = TimeColumns(timed, s.counter);
    if (s.removed) {
      std::printf("%10d %14s %14lld%s  %s  (removed by retention)\n", s.counter, "-",
                  static_cast<long long>(s.length), times.c_str(), s.path.c_str());
      continue;
    }
    // The size of a segment at its hook's output is that file's.
    const std::string at = s.output.empty() ? "" : "  (at its hook's output " + s.output + ")";
    const std::string hook = HookMark(timed, s.counter);
    std::printf("%10d %14lld %14lld%s  %s%s%s\n", s.counter, static_cast<long long>(s.size),
                static_cast<long long>(s.length), times.c_str(), s.path.c_str(), at.c_str(),
                hook.c_str());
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

// What the command line asks of the stream.
struct CatOptions {
  bool follow = false;
  bool fromEnd = false;
  bool skipRemoved = false;
  int pollMs = 2;
  int waitMs = -1;  // for ever
  // The slice: from this byte of the recording, at most this many bytes.
  std::int64_t offset = 0;
  std::int64_t length = rec::kToEnd;
  // Or by time (ns since the epoch).
  std::int64_t since = rec::kNoTime;
  std::int64_t until = rec::kNoTime;
};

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

int Cat(const rec::Names& names, const CatOptions& cat) {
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
  if (cat.follow) {
    rec::FollowOptions options;
    options.pollInterval = std::chrono::milliseconds(cat.pollMs);
    options.waitForStart = cat.waitMs < 0 ? kWaitForever : std::chrono::milliseconds(cat.waitMs);
    std::vector<rec::RecordingFile> files;
    const bool started =
        rec::ListRecordingFiles(names, &files) != rec::Result::kOk || !files.empty();
    // Said once, as tail -F does, so that a silent wait is not taken for a
    // hang.
    if (cat.waitMs != 0 && !started) {
      std::fprintf(stderr, "mmfcat: waiting for the recording %s to start\n",
                   rec::SegmentPath(names, 0).c_str());
    }
    // A recording that starts after mmfcat did is new from its first byte.
    options.fromEnd = cat.fromEnd && started;
    r = reader.Follow(names, options);
    if (r == rec::Result::kOk && cat.fromEnd) {
      std::fprintf(stderr, "mmfcat: following from byte %lld of the recording\n",
                   static_cast<long long>(reader.Position()));
    }
  } else {
    rec::OpenOptions options;
    options.skipRemoved = cat.skipRemoved;
    options.offset = cat.offset;
    options.length = cat.length;
    options.since = cat.since;
    options.until = cat.until;
    r = reader.Open(names, options);
    if (r == rec::Result::kOk) NoteSkipped(reader);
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
    if (const MemMappedFileIO::core::Status s =
            WriteOut(buffer.data(), static_cast<std::size_t>(n));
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

// One line naming the wrong argument, then the usage.
int BadArguments(const std::string& what) {
  std::fprintf(stderr,
               "mmfcat: %s\nusage: mmfcat [--enumerate-extension] [--follow [--from-end] | "
               "--list | --verify | [--skip-removed] [--offset SIZE] [--length SIZE] "
               "[--since TIME] [--until TIME]] STEM EXT\n",
               what.c_str());
  return kExitBadArguments;
}

// A value the command line's syntax took but that is not one: one line
// saying what it should be.
int BadValue(const std::string& what) {
  std::fprintf(stderr, "mmfcat: %s\n", what.c_str());
  return kExitBadArguments;
}

// The slice's --offset and --length (each null when not given) into *cat;
// the error for one that is not a size, or "".
std::string ParseSlice(const std::string* offset, const std::string* length, CatOptions* cat) {
  for (const auto& [text, name, out] : {std::tuple{offset, "--offset", &cat->offset},
                                        std::tuple{length, "--length", &cat->length}}) {
    if (text == nullptr) continue;
    const std::optional<std::int64_t> bytes = mmfwrite::ParseSize(*text);
    if (!bytes) {
      return std::string(name) + ": not a size: '" + *text +
             "' (a number of bytes, optionally with K, M, G, T, KiB, ..., kB, MB, ...)";
    }
    *out = *bytes;
  }
  return "";
}

// --since and --until (each null when not given) into *cat, relative
// times from now; the error for one that is not a time, or "".
std::string ParseTimes(const std::string* since, const std::string* until, CatOptions* cat) {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  for (const auto& [text, name, out] :
       {std::tuple{since, "--since", &cat->since}, std::tuple{until, "--until", &cat->until}}) {
    if (text == nullptr) continue;
    const std::optional<std::int64_t> time = mmfwrite::ParseTime(*text, now);
    if (!time) {
      return std::string(name) + ": not a time: '" + *text +
             "' (2026-12-24T10:00:00Z, 2026-12-24T11:00:00+01:00, @1798106400, -1h, -15m, now)";
    }
    *out = *time;
  }
  if (since != nullptr && until != nullptr && cat->since > cat->until) {
    return "--since " + *since + " is after --until " + *until;
  }
  return "";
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
      "--offset and --length take a SIZE as mmfwrite does (4096, 64K, 1.5G, 1MB);\n"
      "a length past the recording's end writes what there is, as head -c does.\n"
      "--since and --until take a TIME as RFC 3339 with its zone\n"
      "(2026-12-24T10:00:00Z, 2026-12-24T11:00:00+01:00), @UNIX-SECONDS, a time\n"
      "before now (-1h, -15m, -90s, -2d) or now; the slice is found from the\n"
      "record's time points (format version 3), widened to the points around it.\n"
      "\n"
      "Every file read (a segment, a hook's output) is opened without following a\n"
      "link and must be a regular file.\n"
      "\n"
      "Exit status: 0 done; 1 the recording could not be read (a segment missing\n"
      "or cut short, a link or another kind of file in its place, or removed by\n"
      "retention without --skip-removed; an --offset past its end; or a followed\n"
      "recorder died without closing, or retention outran the follower); 2 bad\n"
      "arguments; 3 (--verify) no segment had a checksum to check; 128+N stopped\n"
      "by signal N.");
  app.set_version_flag("--version", std::string("mmfcat ") + MMFCAT_VERSION);
  std::string stem;
  std::string extension;
  bool enumerate = false;
  bool list = false;
  bool verify = false;
  CatOptions cat;
  std::string offsetText;
  std::string lengthText;
  app.add_flag("--enumerate-extension", enumerate,
               "segments are STEM.EXT0, STEM.EXT1, ... (as written with that flag)");
  auto* followOpt = app.add_flag("-f,--follow", cat.follow,
                                 "follow a live recording until its recorder closes it");
  auto* listOpt =
      app.add_flag("-l,--list", list, "list the segments, their sizes and the record's state")
          ->excludes(followOpt);
  auto* verifyOpt =
      app.add_flag("--verify", verify,
                   "check each segment's bytes against the CRC-32C the record holds for it; "
                   "names the first bad one; segments without one are reported as unchecked")
          ->excludes(followOpt)
          ->excludes(listOpt);
  app.add_flag("--skip-removed", cat.skipRemoved,
               "leave out, with a note, the segments retention removed on purpose (the "
               "record says so); without it they are refused")
      ->excludes(followOpt)
      ->excludes(listOpt);
  // A slice is of the stream written out: not with --follow, --list or
  // --verify; by offsets or by times.
  const auto slice = [&](CLI::Option* option) {
    return option->excludes(followOpt)->excludes(listOpt)->excludes(verifyOpt);
  };
  const auto sized = [](CLI::Option* option) { return option->type_name("SIZE"); };
  const auto timed = [](CLI::Option* option) { return option->type_name("TIME"); };
  auto* offsetOpt =
      sized(slice(app.add_option("--offset", offsetText,
                                 "start at byte SIZE of the recording's stream (SIZE: "
                                 "4096, 64K, 1.5G, ...); past the end is an error")));
  auto* lengthOpt = sized(slice(app.add_option(
      "--length", lengthText, "write at most SIZE bytes (fewer when the recording ends first)")));
  std::string sinceText;
  std::string untilText;
  auto* sinceOpt = timed(slice(app.add_option(
                             "--since", sinceText,
                             "write what was recorded from TIME on (2026-12-24T10:00:00Z, with an "
                             "offset such as +01:00, @UNIX-SECONDS, -1h for an hour ago, or now)")))
                       ->excludes(offsetOpt)
                       ->excludes(lengthOpt);
  auto* untilOpt =
      timed(slice(app.add_option("--until", untilText, "write what was recorded up to TIME")))
          ->excludes(offsetOpt)
          ->excludes(lengthOpt);
  app.add_flag("--from-end", cat.fromEnd,
               "with --follow: start at the live end, writing only what is recorded from now "
               "on (as tail -F; a recording not started yet is written whole)")
      ->needs(followOpt)
      ->excludes(offsetOpt)
      ->excludes(lengthOpt);
  app.add_option("--poll-ms", cat.pollMs, "longest wait between two looks while following")
      ->check(CLI::Range(1, 10000));
  app.add_option("--wait-ms", cat.waitMs,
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
    return BadArguments(e.what());
  }
  if (const std::string wrong = ParseSlice(offsetOpt->count() > 0 ? &offsetText : nullptr,
                                           lengthOpt->count() > 0 ? &lengthText : nullptr, &cat);
      !wrong.empty()) {
    return BadValue(wrong);
  }
  if (const std::string wrong = ParseTimes(sinceOpt->count() > 0 ? &sinceText : nullptr,
                                           untilOpt->count() > 0 ? &untilText : nullptr, &cat);
      !wrong.empty()) {
    return BadValue(wrong);
  }
  const rec::Names names{stem, extension, enumerate};
  if (list) return List(names);
  if (verify) return Verify(names);
  return Cat(names, cat);
}
