// The live line mmfwrite draws on a terminal.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace mmfwrite {

// How often the line is drawn again, and the longest wait for input
// between two looks at the signals and the watchdog.
inline constexpr auto kProgressInterval = std::chrono::milliseconds(250);

// The live line on a terminal: bytes, rate over the last second or so,
// share done and time left when the total is known, current segment,
// segments so far.
class Progress {
 public:
  using Clock = std::chrono::steady_clock;

  Progress(bool enabled, Clock::time_point start, std::optional<std::int64_t> total);

  bool enabled() const { return enabled_; }

  // Draws the line again, at most every kProgressInterval.
  void Update(Clock::time_point now, std::int64_t bytes, const std::string& segment,
              std::int64_t segments);

  // Removes the line before other output.
  void Clear();

 private:
  const bool enabled_;
  const Clock::time_point start_;
  const std::optional<std::int64_t> total_;
  Clock::time_point windowStart_;
  std::int64_t windowBytes_ = 0;
  Clock::time_point lastDraw_;
  std::size_t columns_ = 80;
  bool drawn_ = false;
};

// The seconds of `d`.
double Seconds(std::chrono::steady_clock::duration d);

}  // namespace mmfwrite
