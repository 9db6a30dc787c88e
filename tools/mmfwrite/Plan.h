// How big mmfwrite's segments get and in which growth steps.
//
// The writer grows a segment in whole steps and starts the next one when
// less than one allocation granule is left and one more step would pass the
// limit. A segment that receives whole blocks therefore ends at the largest
// multiple of the step that the limit holds; one that receives uneven
// pieces ends less than a granule before it. The plan picks the step so
// that whole steps fill a segment up to the limit, and says what size
// results when the user's own step or limit does not allow that.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mmfwrite {

// The largest default step: bigger steps only make the first growth of
// each segment slower, without saving anything measurable.
inline constexpr std::int64_t kLargestDefaultStep = std::int64_t{16} << 20;

struct SegmentPlan {
  std::int64_t step = 0;              // growth step handed to the writer
  std::int64_t segmentSize = 0;       // size of a segment filled in whole blocks
  std::vector<std::string> warnings;  // one line each, without a prefix
};

// Plans the segments for a size limit and, if the user gave one, a growth
// step. Returns an error message naming the argument for a limit the writer
// cannot serve: one below two granules (every read would start a segment)
// or below the step.
// REQUIRES: limit > 0, granularity > 0, *step > 0.
std::optional<std::string> PlanSegments(std::int64_t limit, std::optional<std::int64_t> step,
                                        std::int64_t granularity, SegmentPlan* plan);

}  // namespace mmfwrite
