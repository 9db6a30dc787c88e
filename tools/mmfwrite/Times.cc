/*
 * Turns text into signed 64-bit nanoseconds since the epoch and back, with no state kept between
 * calls. ParseTime picks a form from the first character and leaves the rest to the calendar
 * parser. The small readers share a cursor that moves past what they accept, so a caller can tell
 * at the end whether text is left over. Both absolute forms finish in ToNs, which checks the range
 * before it multiplies. FormatTime goes the other way and rounds down, so times before 1970 come
 * out right.
 */
#include "Times.h"

#include <chrono>
#include <cstdio>

#include "Format.h"

namespace mmfwrite {

namespace {

constexpr std::int64_t kNsPerSecond = 1000000000;
// Seconds whose nanoseconds a signed 64-bit count holds, with room for a
// fraction and a zone offset.
constexpr std::int64_t kLargestSeconds = INT64_MAX / kNsPerSecond - 1;

// Reads exactly `n` decimal digits at *at.
bool Digits(std::string_view text, std::size_t* at, std::size_t n, std::int64_t* out) {
  // The subtraction is unsigned, so *at must not be past the end of the text. On failure neither
  // *at nor *out changes.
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

// A mismatch leaves the cursor where it was, so callers can try one character after another.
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
    // A tenth digit is refused, not dropped; this also keeps scale from reaching 0. For ".25",
    // scale is 100000000 and then 10000000, giving 250000000 ns.
    if (++digits > 9) return false;
    scale /= 10;
    *ns += (text[*at] - '0') * scale;
    ++*at;
  }
  // A full stop with no digit after it is an error.
  return digits > 0;
}

std::optional<std::int64_t> ToNs(std::int64_t seconds, std::int64_t ns) {
  // The limit is 9223372035 seconds, one below the largest whole quotient, so adding a fraction of
  // up to 999999999 ns cannot overflow.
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
    // Minutes may be absent only when the text ends right after the hours: "+01" passes, "+01:"
    // does not.
    if ((colon || at < t.size()) && !Digits(t, &at, 2, &om)) return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    // Subtracted below to reach UTC: 10:00+01:00 has offset 3600 and becomes 09:00Z.
    offset = (oh * 60 + om) * 60 * (east ? 1 : -1);
  }
  if (at != t.size()) return std::nullopt;
  // The date of the proleptic Gregorian calendar, checked and counted by
  // the standard library's calendar. A leap second (:60) is taken as the
  // second after :59.
  const std::chrono::year_month_day date{std::chrono::year{static_cast<int>(year)},
                                         std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  // Must come before the conversion to days, which needs a valid month.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  const std::int64_t days = std::chrono::sys_days{date}.time_since_epoch().count();
  return ToNs(days * 86400 + hour * 3600 + minute * 60 + second - offset, ns);
}

}  // namespace

std::optional<std::int64_t> ParseTime(std::string_view text, std::int64_t now) {
  if (text == "now") return now;
  if (text.size() > 1 && text[0] == '-') {
    const std::optional<std::chrono::milliseconds> back = ParseDuration(text.substr(1));
    if (!back) return std::nullopt;
    const std::int64_t ns = back->count() * 1000000;
    // Tests for underflow without doing the subtraction that could overflow.
    if (now < INT64_MIN + ns) return std::nullopt;
    return now - ns;
  }
  if (text.size() > 1 && text[0] == '@') {
    std::size_t at = 1;
    std::int64_t seconds = 0;
    std::size_t digits = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      // Checked before each multiplication, so the product still fits; ToNs makes the exact range
      // check afterwards.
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
  // Division truncates toward zero, so a negative time needs a borrow: -1 ns gives 0 s and -1,
  // which becomes -1 s and 999999999, shown as 23:59:59.999999999 on 1969-12-31.
  if (fraction < 0) {
    fraction += kNsPerSecond;
    --seconds;
  }
  const auto day = std::chrono::floor<std::chrono::days>(
      std::chrono::sys_seconds{std::chrono::seconds{seconds}});
  const std::chrono::year_month_day date{day};
  // Since the day was floored, this lies in 0 to 86399 for negative times too.
  const std::int64_t rest = seconds - std::chrono::sys_seconds{day}.time_since_epoch().count();
  const auto year = static_cast<long long>(static_cast<int>(date.year()));
  const auto month = static_cast<long long>(static_cast<unsigned>(date.month()));
  const auto mday = static_cast<long long>(static_cast<unsigned>(date.day()));
  char text[64];
  int n = std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld", year, month,
                        mday, static_cast<long long>(rest / 3600),
                        static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60));
  if (digits > 0) {
    if (digits > 9) digits = 9;
    std::int64_t shown = fraction;
    // Drops the digits not asked for: 123456789 with 3 digits becomes 123. The zero padding below
    // keeps 5 ms as ".005".
    for (int i = digits; i < 9; ++i) shown /= 10;
    n += std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), ".%0*lld", digits,
                       static_cast<long long>(shown));
  }
  return std::string(text, static_cast<std::size_t>(n)) + "Z";
}

}  // namespace mmfwrite
