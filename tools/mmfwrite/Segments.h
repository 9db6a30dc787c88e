// Which segment files a recording produces.
//
// The writer does not say which segment it is writing; mmfwrite follows the
// writer's naming and rollover rules on the byte counts it appends, so that
// it can show the current segment while recording, list the segments at the
// end and say where a failure happened. The tracker repeats those rules on
// numbers only and touches no file.
#pragma once

#include <cstdint>
#include <string>

namespace mmfwrite {

// Name of segment `index` (0-based) of one open: the stem, the index when
// greater than 0, a full stop and the extension; with enumerateExtension,
// the stem, a full stop, the extension and the index, always.
std::string SegmentName(const std::string& stem, const std::string& extension,
                        bool enumerateExtension, std::int64_t index);

// Effective growth step for a step argument: cut down to a whole multiple
// of the granularity, never below one granule.
// REQUIRES: granularity > 0.
std::int64_t EffectiveStep(std::int64_t step, std::int64_t granularity);

class SegmentTracker {
 public:
  // The state right after an open: segment 0 created and one growth step
  // long, nothing written.
  // REQUIRES: granularity > 0.
  SegmentTracker(std::int64_t maximumFileSize, std::int64_t step, std::int64_t granularity);

  // Follows one successful append of `bytes` bytes.
  void Advance(std::int64_t bytes);

  // Segments created so far (at least 1).
  std::int64_t count() const { return count_; }
  // Index of the segment that holds the last byte written (0 before any).
  std::int64_t current() const { return count_ - 1; }
  // Index of the segment that the next appended byte goes to: the current
  // one, or the next when the writer rolls over first.
  std::int64_t NextByteSegment() const;
  // Bytes in the current segment.
  std::int64_t position() const { return position_; }

 private:
  // Prepares the current segment for `remaining` more bytes, rolling over
  // or growing it as the writer does before each piece.
  void EnsureSpace(std::int64_t remaining);

  std::int64_t maximum_;
  std::int64_t step_;         // positive multiple of granularity_
  std::int64_t granularity_;  // > 0
  std::int64_t count_ = 1;
  std::int64_t length_;        // allocated length of the current segment
  std::int64_t position_ = 0;  // in [0, length_]
};

}  // namespace mmfwrite
