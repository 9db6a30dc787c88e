// Sizes and durations on the command line, and numbers and text in
// mmfwrite's reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mmfwrite {

// Parses a byte count: decimal digits, optionally a fraction (".5"), then
// optionally a unit:
//   B                      bytes
//   K M G T  (either case) powers of 1024, as are KiB MiB GiB TiB
//   kB MB GB TB            powers of 1000 (the first letter in either case)
// A fraction is accepted when it gives a whole number of bytes ("1.5G",
// "0.5KiB"; not "1.3K"). No sign, no blanks, no other base. Returns nothing
// for anything else and for values above INT64_MAX.
std::optional<std::int64_t> ParseSize(std::string_view text);

// Parses a duration: decimal digits, optionally a fraction, then a unit of
// ms, s, m (or min), h or d; a bare number is seconds. Returns nothing for
// anything else, for less than one millisecond and for more than a year.
std::optional<std::chrono::milliseconds> ParseDuration(std::string_view text);

// "1.5 GiB", "512.0 KiB", "17 B": binary units, one decimal above bytes.
std::string FormatBytes(std::int64_t bytes);

// "812.3 MiB/s"; "-" when no time has passed.
std::string FormatRate(std::int64_t bytes, double seconds);

// "0.25 s", "1 min 12.4 s", "2 h 03 min".
std::string FormatDuration(double seconds);

}  // namespace mmfwrite
