/*
 * Converts between text and signed nanoseconds since the Unix epoch. ParseTime handles now, a '-'
 * duration and '@' seconds itself and hands all other text to ParseCalendar. The small readers
 * share a cursor that they move past what they accept, and a calendar or '@' time is valid only if
 * the cursor ends at the end of the text. FormatTime goes the other way, always in UTC.
 */
#include "Times.h"

#include <cstdio>

#include "Format.h"

namespace mmfwrite {

namespace {

constexpr std::int64_t kNsPerSecond = 1000000000;
// Seconds whose nanoseconds a signed 64-bit count holds, with room for a
// fraction and a zone offset.
constexpr std::int64_t kLargestSeconds = INT64_MAX / kNsPerSecond - 1;

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
std::int64_t DaysFromCivil(std::int64_t y, std::int64_t m, std::int64_t d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  y -= m <= 2 ? 1 : 0;
  // Rounds down for negative years too: -1 gives era -1, not 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // Day of the March-based year: 1 March gives 0, 1 April (153 + 2) / 5 = 31.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days. For 1970-01-01, era 4 and doe 135080 make 719468, so the result is
  // 0.
  return era * 146097 + doe - 719468;
}

bool IsLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

std::int64_t DaysIn(std::int64_t y, std::int64_t m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Needs m in 1 to 12; ParseCalendar tests the month before it calls this.
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Reads exactly `n` decimal digits at *at.
bool Digits(std::string_view text, std::size_t* at, std::size_t n, std::int64_t* out) {
  // The cursor never passes the end, so this unsigned subtraction cannot wrap.
  if (text.size() - *at < n) return false;
  std::int64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = text[*at + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *at += n;
  *out = v;
  return true;
}

bool Take(std::string_view text, std::size_t* at, char c) {
  if (*at < text.size() && text[*at] == c) {
    ++*at;
    return true;
  }
  return false;
}

// A fraction after the full stop at *at, if any: up to 9 digits, as ns.
bool Fraction(std::string_view text, std::size_t* at, std::int64_t* ns) {
  *ns = 0;
  if (!Take(text, at, '.')) return true;
  std::size_t digits = 0;
  std::int64_t scale = kNsPerSecond;
  while (*at < text.size() && text[*at] >= '0' && text[*at] <= '9') {
    if (++digits > 9) return false;
    // Each digit is worth a tenth of the one before: ".25" adds 200000000, then 50000000.
    scale /= 10;
    *ns += (text[*at] - '0') * scale;
    ++*at;
  }
  // A full stop with no digit after it is refused.
  return digits > 0;
}

std::optional<std::int64_t> ToNs(std::int64_t seconds, std::int64_t ns) {
  // Checked before multiplying, since signed overflow is undefined; the limit leaves room for ns,
  // which is below one second.
  if (seconds < -kLargestSeconds || seconds > kLargestSeconds) return std::nullopt;
  return seconds * kNsPerSecond + ns;
}

std::optional<std::int64_t> ParseCalendar(std::string_view t) {
  std::size_t at = 0;
  std::int64_t year, month, day, hour, minute, second = 0, ns = 0;
  if (!Digits(t, &at, 4, &year) || !Take(t, &at, '-') || !Digits(t, &at, 2, &month) ||
      !Take(t, &at, '-') || !Digits(t, &at, 2, &day)) {
    return std::nullopt;
  }
  if (!Take(t, &at, 'T') && !Take(t, &at, 't') && !Take(t, &at, ' ')) return std::nullopt;
  if (!Digits(t, &at, 2, &hour) || !Take(t, &at, ':') || !Digits(t, &at, 2, &minute)) {
    return std::nullopt;
  }
  if (Take(t, &at, ':') && (!Digits(t, &at, 2, &second) || !Fraction(t, &at, &ns))) {
    return std::nullopt;
  }
  // The zone: Z, or an offset east of UTC.
  std::int64_t offset = 0;
  if (!Take(t, &at, 'Z') && !Take(t, &at, 'z')) {
    const bool east = Take(t, &at, '+');
    if (!east && !Take(t, &at, '-')) return std::nullopt;
    std::int64_t oh, om = 0;
    if (!Digits(t, &at, 2, &oh)) return std::nullopt;
    const bool colon = Take(t, &at, ':');
    // Minutes may be missing only when the text ends right after the hours: "+01" passes, "+01:"
    // does not.
    if ((colon || at < t.size()) && !Digits(t, &at, 2, &om)) return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    // Subtracted below: 10:00+01:00 has offset 3600 and becomes 09:00 UTC.
    offset = (oh * 60 + om) * 60 * (east ? 1 : -1);
  }
  if (at != t.size()) return std::nullopt;
  // A leap second (:60) is taken as the second after :59.
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(year, month) || hour > 23 || minute > 59 ||
      second > 60) {
    return std::nullopt;
  }
  const std::int64_t seconds =
      DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  return ToNs(seconds, ns);
}

}  // namespace

std::optional<std::int64_t> ParseTime(std::string_view text, std::int64_t now) {
  if (text == "now") return now;
  if (text.size() > 1 && text[0] == '-') {
    const std::optional<std::chrono::milliseconds> back = ParseDuration(text.substr(1));
    if (!back) return std::nullopt;
    const std::int64_t ns = back->count() * 1000000;
    // Tested first, because the subtraction itself must not overflow.
    if (now < INT64_MIN + ns) return std::nullopt;
    return now - ns;
  }
  if (text.size() > 1 && text[0] == '@') {
    std::size_t at = 1;
    std::int64_t seconds = 0;
    std::size_t digits = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      // Stops long digit strings before the multiplication can overflow; ToNs applies the exact
      // limit.
      if (seconds > kLargestSeconds) return std::nullopt;
      seconds = seconds * 10 + (text[at++] - '0');
      ++digits;
    }
    std::int64_t ns = 0;
    if (digits == 0 || !Fraction(text, &at, &ns) || at != text.size()) return std::nullopt;
    return ToNs(seconds, ns);
  }
  return ParseCalendar(text);
}

std::string FormatTime(std::int64_t ns, int digits) {
  std::int64_t seconds = ns / kNsPerSecond;
  std::int64_t fraction = ns % kNsPerSecond;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 ns becomes second -1
  // with fraction 999999999, and below day -1 with rest 86399.
  if (fraction < 0) {
    fraction += kNsPerSecond;
    --seconds;
  }
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // The civil date of a day count (the inverse of DaysFromCivil).
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. The last term matters only on day 146096,
  // which would otherwise give year 400 instead of 399.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March, so 0 is March and 10 is January; the next line gives January and
  // February their calendar year back.
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char text[64];
  int n = std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld",
                        static_cast<long long>(year), static_cast<long long>(month),
                        static_cast<long long>(day), static_cast<long long>(rest / 3600),
                        static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60));
  if (digits > 0) {
    if (digits > 9) digits = 9;
    std::int64_t shown = fraction;
    // Drops digits without rounding: 123456789 with 3 digits becomes 123. The zero padding below
    // keeps 5 as ".005".
    for (int i = digits; i < 9; ++i) shown /= 10;
    n += std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), ".%0*lld", digits,
                       static_cast<long long>(shown));
  }
  return std::string(text, static_cast<std::size_t>(n)) + "Z";
}

}  // namespace mmfwrite
