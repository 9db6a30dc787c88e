// Sizes on the command line and numbers in mmfwrite's reports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mmfwrite {

// Parses a byte count: decimal digits, optionally followed by one of the
// suffixes K, M, G or T (either case, powers of 1024). No sign, no blanks,
// no fraction. Returns nothing for anything else and for values above
// INT64_MAX.
std::optional<std::int64_t> ParseSize(std::string_view text);

// "1.5 GiB", "512.0 KiB", "17 B": binary units, one decimal above bytes.
std::string FormatBytes(std::int64_t bytes);

// "812.3 MiB/s"; "-" when no time has passed.
std::string FormatRate(std::int64_t bytes, double seconds);

// "0.25 s", "1 min 12.4 s", "2 h 03 min".
std::string FormatDuration(double seconds);

}  // namespace mmfwrite
