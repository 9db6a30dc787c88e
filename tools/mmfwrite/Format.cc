#include "Format.h"

#include <cinttypes>
#include <cstdio>
#include <limits>

namespace mmfwrite {

std::optional<std::int64_t> ParseSize(std::string_view text) {
  int shift = 0;
  if (!text.empty()) {
    switch (text.back()) {
      case 'K':
      case 'k':
        shift = 10;
        break;
      case 'M':
      case 'm':
        shift = 20;
        break;
      case 'G':
      case 'g':
        shift = 30;
        break;
      case 'T':
      case 't':
        shift = 40;
        break;
      default:
        break;
    }
    if (shift != 0) text.remove_suffix(1);
  }
  if (text.empty()) return std::nullopt;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (value > (kMax >> shift)) return std::nullopt;
  return value << shift;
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
  while (value >= 1024.0 && unit < 5) {
    value /= 1024.0;
    ++unit;
  }
  std::snprintf(out, sizeof out, "%.1f %s", value, kUnits[unit]);
  return out;
}

std::string FormatRate(std::int64_t bytes, double seconds) {
  if (!(seconds > 0.0)) return "-";
  const double perSecond = static_cast<double>(bytes) / seconds;
  if (perSecond >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) {
    return "-";
  }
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
    const auto total = static_cast<long long>(seconds / 60.0);
    std::snprintf(out, sizeof out, "%lld h %02lld min", total / 60, total % 60);
  }
  return out;
}

}  // namespace mmfwrite
