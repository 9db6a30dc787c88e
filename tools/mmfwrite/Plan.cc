/*
 * Works out the growth step and resulting segment size for a size limit, either choosing a step
 * that divides the limit's whole granules or fitting the size to the step given. A returned string
 * is an error and leaves segmentSize at 0; a mere adjustment becomes a warning and planning still
 * succeeds.
 */
#include "Plan.h"

#include "Format.h"
#include "MemMappedFileIO/MemMapFileIO.h"

namespace mmfwrite {

namespace {

std::string Bytes(std::int64_t n) {
  return std::to_string(n) + " bytes" + (n >= 1024 ? " (" + FormatBytes(n) + ")" : "");
}

}  // namespace

std::optional<std::string> PlanSegments(std::int64_t limit, std::optional<std::int64_t> step,
                                        std::int64_t granularity, SegmentPlan* plan) {
  *plan = SegmentPlan{};
  if (limit < 2 * granularity) {
    return "--max-size: " + Bytes(limit) + " is less than two allocation granules of " +
           std::to_string(granularity) +
           " bytes: the writer would start a new segment for almost every read";
  }
  // Segments grow in whole granules, so no segment passes this.
  const std::int64_t usable = limit / granularity * granularity;
  if (!step) {
    // The limit itself when that is small; otherwise the largest whole
    // number of granules up to the largest default that divides the
    // usable part of the limit.
    std::int64_t granules = usable / granularity;
    if (usable > kLargestDefaultStep) {
      std::int64_t best = 1;
      // Counting down makes the first hit the largest divisor. With 64 KiB granules, a 100 MiB
      // limit has 1600 of them; the search starts at 256 and stops at 200, a 12.5 MiB step that
      // fills the segment in 8. If nothing divides, the step is one granule.
      for (std::int64_t m = kLargestDefaultStep / granularity; m > 1; --m) {
        if (granules % m == 0) {
          best = m;
          break;
        }
      }
      granules = best;
    }
    plan->step = granules * granularity;
    plan->segmentSize = usable;
    if (usable != limit) {
      plan->warnings.push_back(
          "--max-size " + Bytes(limit) + " is not a whole number of allocation granules (" +
          std::to_string(granularity) + " bytes): segments will be " + Bytes(usable));
    }
    return std::nullopt;
  }

  plan->step = MemMappedFileIO::MemMapFileIO::GrowthStepFor(*step, granularity);
  if (plan->step != *step) {
    plan->warnings.push_back("--step " + Bytes(*step) +
                             " is rounded to whole allocation granules: " + Bytes(plan->step));
  }
  if (limit < plan->step) {
    return "--max-size: " + Bytes(limit) + " is less than the growth step of " + Bytes(plan->step) +
           " (--step, in whole granules of " + std::to_string(granularity) + " bytes)";
  }
  // The check above ensures that at least one step fits. A 10 MiB limit with a 4 MiB step gives 8
  // MiB segments and the first warning below.
  plan->segmentSize = limit / plan->step * plan->step;
  if (plan->segmentSize != usable) {
    plan->warnings.push_back("--step " + Bytes(plan->step) + " does not divide --max-size " +
                             Bytes(limit) + ": segments will be " + Bytes(plan->segmentSize));
  } else if (usable != limit) {
    plan->warnings.push_back(
        "--max-size " + Bytes(limit) + " is not a whole number of allocation granules (" +
        std::to_string(granularity) + " bytes): segments will be " + Bytes(usable));
  }
  return std::nullopt;
}

}  // namespace mmfwrite
