#include "CommandLine.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "Format.h"
#include "MemMappedFileIO/core/File.h"
#include "Times.h"
#include "Tool.h"
#include "Usage.h"

#ifndef MMFCAT_VERSION
#define MMFCAT_VERSION "unknown"
#endif

namespace mmfcat {

namespace rec = MemMappedFileIO::recording;

namespace {

// One line naming the wrong argument, then the usage.
int BadArguments(const std::string& what, const std::vector<std::string>& forms) {
  std::fprintf(stderr, "mmfcat: %s\n%s\n", what.c_str(),
               mmf_tools::UsageText("mmfcat", forms).c_str());
  return kExitBadArguments;
}

// A value the command line's syntax took but that is not one: one line
// saying what it should be.
int BadValue(const std::string& what) {
  SayError(what);
  return kExitBadArguments;
}

// What a TIME is, after the text that is not one.
std::string NotATime(const std::string& text) {
  return "not a time: '" + text +
         "' (2026-12-24T10:00:00Z, 2026-12-24T11:00:00+01:00, @1798106400, -1h, -15m, now)";
}

// Nanoseconds since the epoch, wall clock.
std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Checks that an option's value is a TIME.
CLI::Validator TimeValidator() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        return mmfwrite::ParseTime(text, Now()) ? std::string() : NotATime(text);
      },
      "");
}

// --since and --until (each null when not given) into *cat, relative
// times from now; the error for one that is not a time, or "".
std::string ParseTimes(const std::string* since, const std::string* until, CatOptions* cat) {
  const std::int64_t now = Now();
  for (const auto& [text, name, out] :
       {std::tuple{since, "--since", &cat->since}, std::tuple{until, "--until", &cat->until}}) {
    if (text == nullptr) continue;
    const std::optional<std::int64_t> time = mmfwrite::ParseTime(*text, now);
    if (!time) return std::string(name) + ": " + NotATime(*text);
    *out = *time;
  }
  if (since != nullptr && until != nullptr && cat->since > cat->until) {
    return "--since " + *since + " is after --until " + *until;
  }
  return "";
}

// The text of --help before the options, and after them.
constexpr const char* kDescription =
    "Writes a recording's bytes, segment by segment in counter order, to\n"
    "standard output. With a commit record (STEM.EXT.mmfrec) that is exactly\n"
    "the committed bytes, never the zero tail of a segment being written or\n"
    "left by a crash; without one the segments are read as they stand.";
constexpr const char* kFooter =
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
    "by signal N.";

// The command line as given, before its sizes and times are parsed, and
// the options the others exclude or need.
struct Given {
  std::string stem;
  std::string extension;
  bool enumerate = false;
  bool list = false;
  bool verify = false;
  CatOptions cat;
  std::string offset;
  std::string length;
  std::string since;
  std::string until;
  CLI::Option* followOpt = nullptr;
  CLI::Option* listOpt = nullptr;
  CLI::Option* verifyOpt = nullptr;
  CLI::Option* offsetOpt = nullptr;
  CLI::Option* lengthOpt = nullptr;
  CLI::Option* sinceOpt = nullptr;
  CLI::Option* untilOpt = nullptr;
};

// The naming, and what is done: follow, list, verify, or the stream with
// or without the removed segments.
void AddModes(CLI::App& app, Given* g) {
  app.add_flag("--enumerate-extension", g->enumerate,
               "segments are STEM.EXT0, STEM.EXT1, ... (as written with that flag)");
  g->followOpt = app.add_flag("-f,--follow", g->cat.follow,
                              "follow a live recording until its recorder closes it");
  g->listOpt =
      app.add_flag("-l,--list", g->list, "list the segments, their sizes and the record's state")
          ->excludes(g->followOpt);
  g->verifyOpt =
      app.add_flag("--verify", g->verify,
                   "check each segment's bytes against the CRC-32C the record holds for it; "
                   "names the first bad one; segments without one are reported as unchecked")
          ->excludes(g->followOpt)
          ->excludes(g->listOpt);
  // --verify reads past the removed segments and counts them by itself.
  app.add_flag("--skip-removed", g->cat.skipRemoved,
               "leave out, with a note, the segments retention removed on purpose (the "
               "record says so); without it they are refused")
      ->excludes(g->followOpt)
      ->excludes(g->listOpt)
      ->excludes(g->verifyOpt);
}

// A slice is of the stream written out: not with --follow, --list or
// --verify; by offsets or by times.
void AddSlice(CLI::App& app, Given* g) {
  const auto slice = [g](CLI::Option* option) {
    return option->excludes(g->followOpt)->excludes(g->listOpt)->excludes(g->verifyOpt);
  };
  const auto sized = [](CLI::Option* option) {
    return option->type_name("SIZE")->check(mmf_tools::SizeValidator(true));
  };
  const auto timed = [](CLI::Option* option) {
    return option->type_name("TIME")->check(TimeValidator());
  };
  g->offsetOpt = sized(slice(app.add_option("--offset", g->offset,
                                            "start at byte SIZE of the recording's stream (SIZE: "
                                            "4096, 64K, 1.5G, ...); past the end is an error")));
  g->lengthOpt = sized(slice(app.add_option(
      "--length", g->length, "write at most SIZE bytes (fewer when the recording ends first)")));
  g->sinceOpt = timed(slice(app.add_option(
                          "--since", g->since,
                          "write what was recorded from TIME on (2026-12-24T10:00:00Z, with an "
                          "offset such as +01:00, @UNIX-SECONDS, -1h for an hour ago, or now)")))
                    ->excludes(g->offsetOpt)
                    ->excludes(g->lengthOpt);
  g->untilOpt =
      timed(slice(app.add_option("--until", g->until, "write what was recorded up to TIME")))
          ->excludes(g->offsetOpt)
          ->excludes(g->lengthOpt);
}

// How a live recording is followed, then the names.
void AddFollowing(CLI::App& app, Given* g) {
  app.add_flag("--from-end", g->cat.fromEnd,
               "with --follow: start at the live end, writing only what is recorded from now "
               "on (as tail -F; a recording not started yet is written whole)")
      ->needs(g->followOpt)
      ->excludes(g->offsetOpt)
      ->excludes(g->lengthOpt);
  app.add_option("--poll-ms", g->cat.pollMs, "longest wait between two looks while following")
      ->type_name("MS")
      ->check(CLI::Range(1, 10000))
      ->needs(g->followOpt);
  app.add_option("--wait-ms", g->cat.waitMs,
                 "while following, wait at most this long for the recording to start "
                 "(default: until it starts)")
      ->type_name("MS")
      ->check(CLI::Range(0, 86400000))
      ->needs(g->followOpt);
  app.add_option("STEM", g->stem, "path without extension, e.g. /data/run")->required();
  app.add_option("EXT", g->extension, "extension without the full stop, e.g. dat")->required();
}

// Writes `text` on standard output; the exit status.
int Print(const std::string& text) {
  return MemMappedFileIO::core::WriteAll(STDOUT_FILENO, text.data(), text.size()).ok()
             ? 0
             : kExitFailure;
}

}  // namespace

int ParseCommandLine(int argc, char** argv, Command* command) {
  CLI::App app(kDescription, "mmfcat");
  app.footer(kFooter);
  app.set_version_flag("--version", std::string("mmfcat ") + MMFCAT_VERSION);
  Given g;
  AddModes(app, &g);
  AddSlice(app, &g);
  AddFollowing(app, &g);
  // The forms: the stream (sliced or not), then each mode with what it takes.
  const std::vector<std::string> forms =
      mmf_tools::UsageForms(app, {g.followOpt, g.listOpt, g.verifyOpt}, {});
  app.formatter(std::make_shared<mmf_tools::FormsFormatter>(forms));
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    return Print(app.help());
  } catch (const CLI::CallForVersion&) {
    return Print(std::string("mmfcat ") + MMFCAT_VERSION + "\n");
  } catch (const CLI::ValidationError& e) {
    return BadValue(e.what());
  } catch (const CLI::ParseError& e) {
    return BadArguments(e.what(), forms);
  }
  if (g.offsetOpt->count() > 0) g.cat.offset = *mmfwrite::ParseSize(g.offset);
  if (g.lengthOpt->count() > 0) g.cat.length = *mmfwrite::ParseSize(g.length);
  if (const std::string wrong = ParseTimes(g.sinceOpt->count() > 0 ? &g.since : nullptr,
                                           g.untilOpt->count() > 0 ? &g.until : nullptr, &g.cat);
      !wrong.empty()) {
    return BadValue(wrong);
  }
  command->names = rec::Names{g.stem, g.extension, g.enumerate};
  command->mode = g.list     ? Command::Mode::kList
                  : g.verify ? Command::Mode::kVerify
                             : Command::Mode::kCat;
  command->cat = g.cat;
  return -1;
}

}  // namespace mmfcat
