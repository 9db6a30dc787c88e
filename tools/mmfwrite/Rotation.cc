#include "Rotation.h"

#include <ctime>
#include <utility>

namespace mmfwrite {

namespace {

constexpr std::int64_t kDay = 24 * 60 * 60;

struct Local {
  long offset;          // seconds east of UTC
  std::int64_t second;  // seconds since local midnight
};

Local LocalAt(std::int64_t t) {
  const auto clock = static_cast<std::time_t>(t);
  std::tm tm{};
  if (localtime_r(&clock, &tm) == nullptr) return Local{0, ((t % kDay) + kDay) % kDay};
  return Local{tm.tm_gmtoff, std::int64_t{tm.tm_hour} * 3600 + tm.tm_min * 60 + tm.tm_sec};
}

}  // namespace

WallTime NextClockBoundary(WallTime after, std::chrono::seconds period) {
  // The zone may have changed since the last call (TZ set anew).
  tzset();
  const std::int64_t p = period.count();
  std::int64_t t = std::chrono::floor<std::chrono::seconds>(after.time_since_epoch()).count();
  // Within a stretch of one UTC offset the local clock runs with the real
  // one: the next multiple (or midnight) is that many seconds on. A change
  // of the offset before it starts a new stretch at the instant of the
  // change, found by bisection; two changes a day apart are never closer.
  for (int stretch = 0; stretch < 4; ++stretch) {
    const Local here = LocalAt(t);
    const std::int64_t toMultiple = p - here.second % p;
    const std::int64_t toMidnight = kDay - here.second;
    const std::int64_t candidate = t + (toMultiple < toMidnight ? toMultiple : toMidnight);
    if (LocalAt(candidate).offset == here.offset) {
      return WallTime(std::chrono::seconds(candidate));
    }
    std::int64_t low = t;           // offset as here
    std::int64_t high = candidate;  // offset changed
    while (high - low > 1) {
      const std::int64_t mid = low + (high - low) / 2;
      (LocalAt(mid).offset == here.offset ? low : high) = mid;
    }
    const Local changed = LocalAt(high);
    if (changed.second % p == 0) return WallTime(std::chrono::seconds(high));
    t = high;
  }
  // Not reached with real zones: offsets do not change four times a day.
  return WallTime(std::chrono::seconds(t + p));
}

RotationSchedule::RotationSchedule(std::chrono::milliseconds period, bool aligned, Steady steady,
                                   Wall wall)
    : period_(period), aligned_(aligned), steady_(std::move(steady)), wall_(std::move(wall)) {}

void RotationSchedule::Tick() {
  if (aligned_) {
    wallNow_ = wall_();
  } else {
    steadyNow_ = steady_();
  }
}

void RotationSchedule::Started() {
  if (aligned_) {
    boundary_ =
        NextClockBoundary(wallNow_, std::chrono::duration_cast<std::chrono::seconds>(period_));
  } else {
    firstByte_ = steadyNow_;
  }
}

bool RotationSchedule::Due() const {
  if (aligned_) return wallNow_ >= boundary_;
  return steadyNow_ - firstByte_ >= period_;
}

}  // namespace mmfwrite
