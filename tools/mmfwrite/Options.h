// mmfwrite's command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace mmfwrite {

inline constexpr std::int64_t kDefaultMaximumFileSize = std::int64_t{1} << 30;  // 1G
inline constexpr std::int64_t kDefaultStep = std::int64_t{64} << 20;            // 64M

struct Options {
  std::string stem;
  std::string extension;
  std::int64_t maximumFileSize = kDefaultMaximumFileSize;
  std::int64_t step = kDefaultStep;
  bool enumerateExtension = false;
  std::optional<std::int64_t> generate;  // bytes to generate instead of input
  std::optional<std::string> input;      // file to read instead of stdin
  bool quiet = false;
};

enum class ParseOutcome {
  kRun,           // *options is filled in
  kDone,          // --help or --version: *message is the text to show
  kBadArguments,  // *message is a one-line error naming the argument
};

// Parses argv. `granularity` is the system allocation granularity, against
// which the growth step is checked.
ParseOutcome ParseOptions(int argc, const char* const* argv, std::int64_t granularity,
                          Options* options, std::string* message);

// The usage line shown after an argument error.
std::string UsageLine();

}  // namespace mmfwrite
