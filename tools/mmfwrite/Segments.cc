/*
 * Names segment files and works out, from byte counts alone, when a recording grows a segment or
 * moves to the next. Advance splits an append into pieces that stay within one granule and calls
 * EnsureSpace before each; NextByteSegment predicts a rollover without changing state.
 */
#include "Segments.h"

namespace mmfwrite {

std::string SegmentName(const std::string& stem, const std::string& extension,
                        bool enumerateExtension, std::int64_t index) {
  const std::string counter = std::to_string(index);
  if (enumerateExtension) return stem + "." + extension + counter;
  return stem + (index > 0 ? counter : std::string()) + "." + extension;
}

std::int64_t EffectiveStep(std::int64_t step, std::int64_t granularity) {
  std::int64_t steps = step / granularity;
  if (steps <= 0) steps = 1;
  return steps * granularity;
}

SegmentTracker::SegmentTracker(std::int64_t maximumFileSize, std::int64_t step,
                               std::int64_t granularity)
    : maximum_(maximumFileSize),
      step_(EffectiveStep(step, granularity)),
      granularity_(granularity),
      length_(step_) {}

void SegmentTracker::EnsureSpace(std::int64_t remaining) {
  if (length_ >= position_ + granularity_) return;
  if (maximum_ < length_ + step_) {
    ++count_;
    length_ = 0;
    position_ = 0;
  }
  const std::int64_t need = position_ - length_ + remaining;
  // A negative need means the rest fits the allocated length; the division then gives 0, but the
  // nonzero remainder still adds one step. Only an exact fit, need 0, adds none.
  std::int64_t steps = need / step_;
  if (need - steps * step_ != 0) ++steps;
  length_ += steps * step_;
}

void SegmentTracker::Advance(std::int64_t bytes) {
  std::int64_t remaining = bytes;
  while (remaining > 0) {
    EnsureSpace(remaining);
    // Pieces never cross a granule boundary.
    const std::int64_t offset = position_ % granularity_;
    std::int64_t piece = granularity_ - offset;
    if (piece > remaining) piece = remaining;
    position_ += piece;
    remaining -= piece;
  }
}

std::int64_t SegmentTracker::NextByteSegment() const {
  // The same two conditions as in EnsureSpace; they must change together. count_ is the index the
  // next segment will get.
  if (length_ < position_ + granularity_ && maximum_ < length_ + step_) {
    return count_;
  }
  return current();
}

}  // namespace mmfwrite
