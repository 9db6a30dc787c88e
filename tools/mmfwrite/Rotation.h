// When mmfwrite starts the next segment on a schedule of its own
// (--rotate-every, and --rotate-align for the wall clock's boundaries).
#pragma once

#include <chrono>
#include <functional>

namespace mmfwrite {

using WallTime = std::chrono::system_clock::time_point;

// Longest period that --rotate-align accepts: the boundaries are counted
// from each local midnight.
inline constexpr std::chrono::seconds kLongestAlignedPeriod = std::chrono::hours(24);

// The first instant after `after` at which the local wall clock (the TZ
// environment variable, else the system's zone) reads a whole multiple of
// `period` since midnight: 00:00, 00:10, 00:20, ... for 10 minutes. A period
// that does not divide a day leaves a shorter last interval before
// midnight. Where the clock jumps (a change to or from summer time) the
// instant of the jump is a boundary when the clock reads a multiple there;
// a wall time the jump skips is not waited for. Whole seconds.
// REQUIRES: 1 s <= period <= kLongestAlignedPeriod.
WallTime NextClockBoundary(WallTime after, std::chrono::seconds period);

// The schedule of one recording. Unaligned, a segment ends once it has
// held data for the period (measured on the monotonic clock); aligned, it
// ends at the first block at or after the clock boundary that follows its
// first byte, so that each segment holds the bytes of one interval of the
// clock and none starts empty. The clocks are the system's unless a test
// hands in its own.
class RotationSchedule {
 public:
  using Steady = std::function<std::chrono::steady_clock::time_point()>;
  using Wall = std::function<WallTime()>;

  // REQUIRES: period > 0; aligned: a whole number of seconds up to
  // kLongestAlignedPeriod.
  RotationSchedule(std::chrono::milliseconds period, bool aligned,
                   Steady steady = std::chrono::steady_clock::now,
                   Wall wall = std::chrono::system_clock::now);

  // Reads the clocks once for the block about to be appended.
  void Tick();
  // The block of the last Tick was the first of the current segment.
  void Started();
  // Whether the current segment, which holds data since Started, ends
  // before the block of the last Tick.
  bool Due() const;
  // Aligned: the boundary the current segment ends at.
  WallTime boundary() const { return boundary_; }

 private:
  std::chrono::milliseconds period_;
  bool aligned_;
  Steady steady_;
  Wall wall_;
  std::chrono::steady_clock::time_point steadyNow_{};
  WallTime wallNow_{};
  std::chrono::steady_clock::time_point firstByte_{};
  WallTime boundary_{};
};

}  // namespace mmfwrite
