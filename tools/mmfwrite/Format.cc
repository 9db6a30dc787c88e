/*
 * Turns command-line text into byte counts and milliseconds, and numbers into short report text.
 * Both parsers go through ReadDecimal, which splits the text into an integer, a count of fraction
 * digits and a unit, and then through Scale, which multiplies before it divides, so a result is
 * exact or refused. Parsing uses no floating point; the formatters mostly do, so their text is
 * rounded. Nothing is kept between calls.
 */
#include "Format.h"

#include <cinttypes>
#include <cstdio>
#include <limits>

namespace mmfwrite {

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Wide enough for a number's digits times a unit's multiplier.
__extension__ typedef __int128 Wide;

// A decimal number split at its unit: the digits without the point, the
// number of digits after the point, and the rest of the text.
struct Decimal {
  Wide digits = 0;
  int fractionDigits = 0;
  std::string_view unit;
};

// Reads digits[.digits] from the front of `text`. Fails on an empty
// integer part, an empty fraction and numbers too long to be of use.
std::optional<Decimal> ReadDecimal(std::string_view text) {
  Decimal d;
  std::size_t i = 0;
  int integerDigits = 0;
  bool point = false;
  // The bound is checked after each digit, so digits stays below about ten times 2^80 and the
  // multiplication by ten cannot overflow 128 bits.
  constexpr Wide kCeiling = static_cast<Wide>(1) << 80;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    // A second point ends the number and falls into the unit: "1.2.3" leaves the unit ".3", which
    // both parsers refuse.
    if (c == '.' && !point) {
      point = true;
      continue;
    }
    if (c < '0' || c > '9') break;
    d.digits = d.digits * 10 + (c - '0');
    if (d.digits > kCeiling) return std::nullopt;
    if (point) {
      ++d.fractionDigits;
    } else {
      ++integerDigits;
    }
  }
  // Refuses ".5" and "5.", and holds the divisor in Scale to at most 10^18.
  if (integerDigits == 0 || (point && d.fractionDigits == 0) || d.fractionDigits > 18) {
    return std::nullopt;
  }
  d.unit = text.substr(i);
  return d;
}

Wide PowerOfTen(int n) {
  Wide p = 1;
  while (n-- > 0) p *= 10;
  return p;
}

// digits / 10^fractionDigits * multiplier when that is a whole number in
// [0, limit].
std::optional<std::int64_t> Scale(const Decimal& d, Wide multiplier, Wide limit) {
  const Wide product = d.digits * multiplier;  // below 2^80 times below 2^41
  const Wide divisor = PowerOfTen(d.fractionDigits);
  // "1.5K" arrives as 15 with one fraction digit: 15 * 1024 = 15360, and 15360 / 10 = 1536. "1.3K"
  // gives 13312, which leaves a remainder of 2 and is refused.
  if (product % divisor != 0) return std::nullopt;
  const Wide value = product / divisor;
  if (value > limit) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

}  // namespace

std::optional<std::int64_t> ParseSize(std::string_view text) {
  const std::optional<Decimal> d = ReadDecimal(text);
  if (!d) return std::nullopt;
  std::string_view unit = d->unit;
  Wide multiplier = 1;
  // Plain bytes keep the multiplier 1, so "1.0" is accepted as 1 while "1.5" fails in Scale.
  if (!unit.empty() && unit != "B") {
    int power = 0;
    switch (unit.front()) {
      case 'K':
      case 'k':
        power = 1;
        break;
      case 'M':
      case 'm':
        power = 2;
        break;
      case 'G':
      case 'g':
        power = 3;
        break;
      case 'T':
      case 't':
        power = 4;
        break;
      default:
        return std::nullopt;
    }
    unit.remove_prefix(1);
    int base;
    // With the prefix letter gone, what is left picks the base: "2K" and "2KiB" give 2048, "2KB"
    // gives 2000, and "2Kb" is refused because the case counts here.
    if (unit.empty() || unit == "iB") {
      base = 1024;
    } else if (unit == "B") {
      base = 1000;
    } else {
      return std::nullopt;
    }
    for (int i = 0; i < power; ++i) multiplier *= base;
  }
  return Scale(*d, multiplier, kMax);
}

std::optional<std::chrono::milliseconds> ParseDuration(std::string_view text) {
  const std::optional<Decimal> d = ReadDecimal(text);
  if (!d) return std::nullopt;
  std::int64_t perUnit;
  if (d->unit == "ms") {
    perUnit = 1;
  } else if (d->unit.empty() || d->unit == "s") {
    perUnit = 1000;
  } else if (d->unit == "m" || d->unit == "min") {
    perUnit = 60 * 1000;
  } else if (d->unit == "h") {
    perUnit = 3600 * 1000;
  } else if (d->unit == "d") {
    perUnit = 86400 * 1000;
  } else {
    return std::nullopt;
  }
  constexpr std::int64_t kYear = std::int64_t{366} * 86400 * 1000;
  const std::optional<std::int64_t> ms = Scale(*d, perUnit, kYear);
  // Zero gets through Scale and is refused here; "0.5ms" has already failed there as not whole.
  if (!ms || *ms < 1) return std::nullopt;
  return std::chrono::milliseconds(*ms);
}

std::string FormatBytes(std::int64_t bytes) {
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  char out[32];
  if (bytes < 1024) {
    std::snprintf(out, sizeof out, "%" PRId64 " B", bytes);
    return out;
  }
  double value = static_cast<double>(bytes) / 1024.0;
  int unit = 0;
  // The bound on unit stops at the last entry of kUnits; INT64_MAX prints as "8.0 EiB".
  while (value >= 1024.0 && unit < 5) {
    value /= 1024.0;
    ++unit;
  }
  std::snprintf(out, sizeof out, "%.1f %s", value, kUnits[unit]);
  return out;
}

std::string FormatRate(std::int64_t bytes, double seconds) {
  // Written as a negation so that a NaN is caught along with zero and negative times.
  if (!(seconds > 0.0)) return "-";
  const double perSecond = static_cast<double>(bytes) / seconds;
  // kMax as a double rounds up to 2^63, so a value that passes this test fits the cast below.
  if (perSecond >= static_cast<double>(kMax)) return "-";
  return FormatBytes(static_cast<std::int64_t>(perSecond)) + "/s";
}

std::string FormatDuration(double seconds) {
  char out[48];
  if (seconds < 60.0) {
    std::snprintf(out, sizeof out, "%.2f s", seconds);
  } else if (seconds < 3600.0) {
    const int minutes = static_cast<int>(seconds / 60.0);
    std::snprintf(out, sizeof out, "%d min %.1f s", minutes, seconds - minutes * 60.0);
  } else {
    // Whole minutes only, the seconds are dropped: 7384 s is 123 min, printed as "2 h 03 min".
    const auto total = static_cast<long long>(seconds / 60.0);
    std::snprintf(out, sizeof out, "%lld h %02lld min", total / 60, total % 60);
  }
  return out;
}

}  // namespace mmfwrite
