// mmfwrite's command line.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "Plan.h"

namespace mmfwrite {

inline constexpr std::int64_t kDefaultMaximumFileSize = std::int64_t{1} << 30;  // 1G

struct Options {
  std::string stem;
  std::string extension;
  std::int64_t maximumFileSize = kDefaultMaximumFileSize;
  bool maximumFileSizeGiven = false;  // --max-size was on the command line
  std::optional<std::int64_t> step;   // as given; the plan holds the one used
  SegmentPlan plan;
  bool enumerateExtension = false;
  std::optional<std::int64_t> generate;  // bytes to generate instead of input
  std::optional<std::string> input;      // file to read instead of stdin; "-" is stdin
  bool quiet = false;
  std::optional<std::string> onClose;  // shell command per closed segment
  // Where the --on-close command leaves a segment's bytes: "{}" stands for
  // the segment's path ("{}.gz").
  std::optional<std::string> onCloseOutput;
  bool compress = false;                 // --compress zstd: SEGMENT.zst, before --on-close
  std::optional<std::int64_t> keep;      // closed segments to keep
  std::optional<std::int64_t> keepSize;  // bytes the kept segments may take on disk
  std::optional<std::chrono::milliseconds> keepAge;  // oldest last byte to keep
  std::optional<std::chrono::milliseconds> rotateEvery;
  bool rotateAlign = false;                // --rotate-every on the local clock's boundaries
  std::optional<std::string> summaryJson;  // where to write the summary as JSON
  bool overwrite = false;                  // replace an existing recording of the same names
  bool append = false;                     // continue an existing recording of the same names
  bool recover = false;                    // recover a crashed recording instead of recording
  std::string sync = "none";               // none, segment or periodic
  // --sync periodic: flush at least this often, and after this many bytes.
  std::optional<std::chrono::milliseconds> syncInterval;
  std::optional<std::int64_t> syncBytes;
};

enum class ParseOutcome {
  kRun,           // *options is filled in
  kDone,          // --help or --version: *message is the text to show
  kBadArguments,  // *message is a one-line error naming the argument
};

// Parses argv. `granularity` is the system allocation granularity, against
// which the sizes are planned.
ParseOutcome ParseOptions(int argc, const char* const* argv, std::int64_t granularity,
                          Options* options, std::string* message);

// The usage line shown after an argument error.
std::string UsageLine();

}  // namespace mmfwrite
